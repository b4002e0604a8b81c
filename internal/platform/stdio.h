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

Reader FdReader(int fd);
Writer FdWriter(int fd);
Reader StdinReader();
Writer StdoutWriter();

}  // namespace tarvex::platform
