#include "internal/transport/websocket/proxy.h"

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url.hpp>

#include "internal/formats/text.h"
#include "internal/platform/console.h"

namespace tarvex::websocket {

namespace asio = boost::asio;
using base::Fail;
using base::Result;

namespace {

bool IsLoopback(const std::string& host) {
  if (formats::ToLower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

std::string EnvFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = platform::Getenv(name);
    if (v && !v->empty()) return *v;
  }
  return "";
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool NoProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  std::string h = formats::ToLower(host);
  boost::system::error_code ec;
  auto host_ip = asio::ip::make_address(h, ec);
  bool host_is_ip = !ec;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string entry = formats::ToLower(std::string(formats::TrimSpace(
        std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos && host_is_ip) {
      boost::system::error_code nec;
      if (host_ip.is_v4()) {
        auto net = asio::ip::make_network_v4(entry, nec);
        if (!nec && asio::ip::make_network_v4(host_ip.to_v4(), net.prefix_length()).network() == net.network()) {
          return true;
        }
      } else {
        auto net = asio::ip::make_network_v6(entry, nec);
        if (!nec && asio::ip::make_network_v6(host_ip.to_v6(), net.prefix_length()).network() == net.network()) {
          return true;
        }
      }
      continue;
    }
    std::string ehost = entry, eport;
    if (auto colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon) {  // host:port (not a bare IPv6)
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    } else if (entry.front() == '[') {
      auto close = entry.find(']');
      ehost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    }
    if (!eport.empty() && eport != port) continue;
    boost::system::error_code eec;
    auto eip = asio::ip::make_address(ehost, eec);
    if (!eec) {
      if (host_is_ip && eip == host_ip) return true;
      continue;
    }
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    bool match_host = ehost.front() != '.';
    std::string suffix = match_host ? "." + ehost : ehost;
    if ((h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) ||
        (match_host && h == ehost)) {
      return true;
    }
  }
  return false;
}

Result<Proxy> ParseProxy(std::string text) {
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->encoded_host().empty()) return Fail("invalid proxy address");
  if (formats::ToLower(std::string(parsed->scheme())) != "http") {
    return Fail("proxy scheme " + formats::Quote(std::string(parsed->scheme())) + " is not supported");
  }
  Proxy p;
  p.host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                               : std::string(parsed->host_address());
  p.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    p.authorization = "Basic " + Base64(std::string(parsed->user()) + ":" + std::string(parsed->password()));
  }
  return p;
}

ProxyEnv ProxyEnvFromProcess() {
  return ProxyEnv{EnvFirst("HTTP_PROXY", "http_proxy"), EnvFirst("HTTPS_PROXY", "https_proxy"),
                  EnvFirst("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const ProxyEnv& env, const std::string& scheme, const std::string& host, const std::string& port) {
  if (IsLoopback(host)) return "";
  const std::string& proxy = scheme == "wss" ? env.https_proxy : env.http_proxy;
  if (proxy.empty() || NoProxyMatches(env.no_proxy, host, port)) return "";
  return proxy;
}

std::string ConnectRequest(const Proxy& proxy, const std::string& host, const std::string& port) {
  const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) out += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  return out + "\r\n";
}

}  // namespace tarvex::websocket
