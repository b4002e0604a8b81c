// For tests that play a WebSocket server by hand: the answer to an upgrade
// request.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace tarvex::testing {

inline std::string WebSocketAccept(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len))));
  return out;
}

// The 101 response to the request head `head` (up to its empty line), with
// `extra_headers` ("Name: value\r\n" lines) added.
inline std::string UpgradeResponse(const std::string& head, const std::string& extra_headers = "") {
  const std::string field = "Sec-WebSocket-Key: ";
  auto at = head.find(field) + field.size();
  std::string key = head.substr(at, head.find("\r\n", at) - at);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WebSocketAccept(key) + "\r\n" + extra_headers + "\r\n";
}

}  // namespace tarvex::testing
