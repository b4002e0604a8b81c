#include "internal/testing/os.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <signal.h>

#include <cstdlib>
#endif

namespace tarvex::testing {

#ifdef _WIN32
void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }
bool ProcessAlive(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}
#else
void SetEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }
bool ProcessAlive(int pid) { return kill(pid, 0) == 0; }
#endif

}  // namespace tarvex::testing
