#include "internal/platform/console.h"
#include "internal/platform/win32.h"

// After windows.h, which shellapi.h needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace tarvex::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::optional<std::string> Getenv(const std::string& name) {
  std::wstring wname = win32::Widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win32::Narrow(value);
}

std::optional<std::string> TakeEnv(const std::string& name) {
  std::optional<std::string> value = Getenv(name);
  if (value) SetEnvironmentVariableW(win32::Widen(name).c_str(), nullptr);
  return value;
}

void HideArgument(const std::string&) {}

void ProtectMemory() {}

void ReturnFreedMemory() {}

void TrimHeap() {}

void PrepareStdio() {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

bool StdinIsTerminal() { return _isatty(0) != 0; }

}  // namespace tarvex::platform
