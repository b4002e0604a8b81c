#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "internal/platform/stdio.h"

namespace tarvex::platform {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// The C runtime's descriptors in binary mode: no CR-LF translation and no
// Ctrl-Z end of file, so the bytes are exactly the protocol's.
Reader FdReader(int fd) {
  _setmode(fd, _O_BINARY);
  return [fd](char* buf, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      int r = _read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
      if (r >= 0) return static_cast<std::size_t>(r);
      // A pipe whose writer has gone reads as its end.
      if (errno == EPIPE) return std::size_t{0};
      if (errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
    }
  };
}

Writer FdWriter(int fd) {
  _setmode(fd, _O_BINARY);
  return [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      int w = _write(fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(std::string("write: ") + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return Ok();
  };
}

// Windows says nothing cheaply of a pipe's room: every message goes the
// waiting way.
PromptWriter FdPromptWriter(int) {
  return [](std::string_view) -> Result<bool> { return false; };
}

Reader StdinReader() { return FdReader(0); }
Writer StdoutWriter() { return FdWriter(1); }
PromptWriter StdoutPromptWriter() { return FdPromptWriter(1); }

}  // namespace tarvex::platform
