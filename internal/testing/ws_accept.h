// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key, for tests that
// play a WebSocket server by hand.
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

}  // namespace tarvex::testing
