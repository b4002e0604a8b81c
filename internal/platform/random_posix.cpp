/*
 * Fills the buffer through getrandom, asking again for whatever a short read leaves.
 */
#include <sys/random.h>

#include <cerrno>

#include "internal/platform/random.h"

namespace tarvex::platform {

bool FillRandom(unsigned char* buf, std::size_t n, int* err) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call; `got` is unchanged, so the same range is retried.
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace tarvex::platform
