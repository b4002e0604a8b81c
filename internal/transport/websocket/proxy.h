// The choice of an HTTP proxy for a room connection, as the usual proxy
// variables direct it: HTTP_PROXY for ws, HTTPS_PROXY for wss (upper case
// first, then lower case), never for a loopback host, and not for hosts that
// NO_PROXY names (by name or domain suffix, "*.", a leading dot, an address,
// a CIDR range, an optional port, or "*" for all). Pure functions over the
// variables' values.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tarvex::websocket {

struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};

// The variables' values in this process.
ProxyEnv ProxyEnvFromProcess();

// The proxy URL to use for a connection, or "" for a direct connection.
std::string ProxyFor(const ProxyEnv& env, const std::string& scheme, const std::string& host, const std::string& port);

// True when `no_proxy` exempts host:port from the proxy.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port);

// A proxy to tunnel through with CONNECT.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." from the URL's user information
};

// Reads a proxy URL; a bare host[:port] means http. Only http proxies.
base::Result<Proxy> ParseProxy(std::string text);

// The CONNECT request for a tunnel to host:port, through its blank line.
std::string ConnectRequest(const Proxy& proxy, const std::string& host, const std::string& port);

}  // namespace tarvex::websocket
