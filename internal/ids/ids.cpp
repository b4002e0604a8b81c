#include "internal/ids/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvex::ids {

namespace {

bool FillRandom(unsigned char* buf, std::size_t n, int* err) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::string New(std::string_view prefix) {
  unsigned char bytes[16];
  int err = 0;
  if (!FillRandom(bytes, sizeof bytes, &err)) {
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
