#include "internal/ids/ids.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvex::ids {

namespace {

#ifdef _WIN32
bool FillRandom(unsigned char* buf, std::size_t n, int* err) {
  NTSTATUS st = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  *err = EIO;
  return BCRYPT_SUCCESS(st);
}
#else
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
#endif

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
