// The least an MCP server must do to answer `initialize`: start with the same
// shared libraries as tarvex-local, read one line from standard input, parse
// it as JSON and write one response line of the same size. The benchmark's
// baseline for start-up.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "velmora/v1/velmora.pb.h"

int main() {
  // Touch each library so that none is left unloaded.
  velmora::v1::Envelope env;
  const SSL_METHOD* (*volatile tls)() = &TLS_client_method;
  if (tls == nullptr || OpenSSL_version_num() == 0 || !boost::urls::parse_uri("ws://x/").has_value()) return 1;
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  auto request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded()) return 1;
  nlohmann::json result = {
      {"protocolVersion", "2025-11-25"},
      {"capabilities",
       {{"experimental", {{"claude/channel", nlohmann::json::object()}}}, {"tools", nlohmann::json::object()}}},
      {"serverInfo", {{"name", "tarvex"}, {"version", "0.1.0"}}},
      {"instructions", std::string(480, 'x')}};
  std::string out = nlohmann::json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return env.ByteSizeLong() == 0 ? 0 : 1;
}
