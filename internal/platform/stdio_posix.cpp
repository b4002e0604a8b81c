#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

PromptWriter FdPromptWriter(int fd) {
  struct stat st {};
  const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  return [fd, pipe](std::string_view bytes) -> Result<bool> {
    if (!pipe || bytes.empty() || bytes.size() > PIPE_BUF) return false;
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread != 0) return false;
    for (;;) {
      ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w == static_cast<ssize_t>(bytes.size())) return true;
      if (w >= 0) return Fail("write: a pipe took part of a message it had room for");
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + std::strerror(errno));
    }
  };
}

Reader StdinReader() { return FdReader(STDIN_FILENO); }
Writer StdoutWriter() { return FdWriter(STDOUT_FILENO); }
PromptWriter StdoutPromptWriter() { return FdPromptWriter(STDOUT_FILENO); }

}  // namespace tarvex::platform
