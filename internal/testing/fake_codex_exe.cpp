// The Windows stand-in for the Codex CLI that FakeCodex copies into its
// folder as codex.exe: it records what it was given and answers as the
// folder's files tell it, like the shell script used on Linux.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "internal/platform/win32.h"
#include "internal/testing/fake_codex.h"

namespace {

namespace win32 = tarvex::platform::win32;

std::string Dir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  return win32::Narrow(path.substr(0, path.find_last_of(L"\\/")));
}

std::string Read(const std::string& path, bool* found = nullptr) {
  std::ifstream in(std::filesystem::path(win32::Widen(path)), std::ios::binary);
  if (found) *found = in.good();
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream(std::filesystem::path(win32::Widen(path)),
                std::ios::binary | (append ? std::ios::app : std::ios::trunc))
      << text;
}

void WriteAll(HANDLE h, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    DWORD wrote = 0;
    if (!WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &wrote, nullptr)) return;
    rest.remove_prefix(wrote);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string d = Dir();
  std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  Write(d + "\\pid", pid);
  // Counted before it says it started: a test may end it right then.
  Write(d + "\\runs", "run\n", true);
  if (HANDLE started =
          OpenEventW(EVENT_MODIFY_STATE, FALSE, win32::Widen(tarvex::testing::FakeCodex::StartEventName(d)).c_str())) {
    Write(d + "\\started", pid);
    SetEvent(started);
    CloseHandle(started);
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args += win32::Narrow(argv[i]) + "\n";
  Write(d + "\\args", args);
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  Write(d + "\\cwd", win32::Narrow(std::wstring_view(cwd, n)) + "\n");
  std::string input;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) input.append(buf, got);
  Write(d + "\\stdin", input);
  std::string env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) env += win32::Narrow(e) + "\n";
    FreeEnvironmentStringsW(block);
  }
  Write(d + "\\env", env);
  bool found = false;
  std::string sleep = Read(d + "\\sleep", &found);
  if (found) Sleep(static_cast<DWORD>(std::stod(sleep) * 1000));
  // The last message goes to the file after -o, as Codex writes it.
  std::string last = Read(d + "\\last_message", &found);
  for (int i = 1; found && i + 1 < argc; ++i) {
    if (std::wstring_view(argv[i]) == L"-o") Write(win32::Narrow(argv[i + 1]), last);
  }
  WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), Read(d + "\\answer"));
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), Read(d + "\\stderr"));
  std::string status = Read(d + "\\status", &found);
  return found ? std::stoi(status) : 0;
}
