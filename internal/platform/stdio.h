// Byte streams over file descriptors, for the protocol on standard input and
// output: a read that blocks until data or end of input, and a write that
// writes every byte as given (no line-ending translation) before returning.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace tarvex::platform {

// Reads up to n bytes into buf; 0 means end of input.
using Reader = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;
// Writes all of the bytes.
using Writer = std::function<base::Status(std::string_view bytes)>;

// Writes all of the bytes at once if the output can take them without
// waiting, and says whether it did; false means nothing was written.
using PromptWriter = std::function<base::Result<bool>(std::string_view bytes)>;

Reader FdReader(int fd);
Writer FdWriter(int fd);
Reader StdinReader();
Writer StdoutWriter();

// For a pipe that only this process writes to: a message of at most
// PIPE_BUF bytes goes out when its reader has taken everything before it
// (an empty pipe has room for it, and takes it whole). Any other output, and
// any output on Windows, says false every time.
PromptWriter FdPromptWriter(int fd);
PromptWriter StdoutPromptWriter();

}  // namespace tarvex::platform
