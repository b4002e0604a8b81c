// Identifiers: a prefix, "_" and 32 lower-case hexadecimal digits encoding 16
// bytes from the operating system's secure random source.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::ids {

// A new identifier such as "msg_0123456789abcdef0123456789abcdef". A failure
// of the random source ends the process.
std::string New(std::string_view prefix);

}  // namespace tarvex::ids
