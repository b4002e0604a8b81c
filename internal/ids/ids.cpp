#include "internal/ids/ids.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/random.h"

namespace tarvex::ids {

std::string New(std::string_view prefix) {
  unsigned char bytes[16];
  int err = 0;
  if (!platform::FillRandom(bytes, sizeof bytes, &err)) {
    std::string msg = "generate " + std::string(prefix) + " id: " + std::strerror(err) + "\n";
    std::fputs(msg.c_str(), stderr);
    std::_Exit(2);
  }
  static const char* hex = "0123456789abcdef";
  std::string id(prefix);
  id += '_';
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

}  // namespace tarvex::ids
