#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/platform/stdio.h"

namespace tarvex::platform {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

Reader FdReader(int fd) {
  return [fd](char* buf, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
    }
  };
}

Writer FdWriter(int fd) {
  return [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        // A description someone else made non-blocking (one socket for
        // both streams, say): wait until it takes more, as a blocking
        // write would.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return Fail(std::string("write: ") + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return Ok();
  };
}

Reader StdinReader() { return FdReader(STDIN_FILENO); }
Writer StdoutWriter() { return FdWriter(STDOUT_FILENO); }

}  // namespace tarvex::platform
