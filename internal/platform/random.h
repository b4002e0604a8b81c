// The operating system's secure random source.
#pragma once

#include <cstddef>

namespace tarvex::platform {

// Fills `buf` with `n` random bytes. False on failure, with *err set to an
// errno value.
bool FillRandom(unsigned char* buf, std::size_t n, int* err);

}  // namespace tarvex::platform
