#include "internal/platform/random.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <cerrno>

namespace tarvex::platform {

bool FillRandom(unsigned char* buf, std::size_t n, int* err) {
  NTSTATUS st = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  *err = EIO;
  return BCRYPT_SUCCESS(st);
}

}  // namespace tarvex::platform
