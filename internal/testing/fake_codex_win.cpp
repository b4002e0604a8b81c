/*
 * Puts a copy of the fake executable in a fresh temporary folder and learns of its start through a
 * named event. ExpectStart creates the event before the run; the run finds it by a name derived
 * from the folder, writes its id and sets the event, and WaitStarted then reads that id.
 */
#include <filesystem>
#include <random>

#include "internal/platform/win32.h"
#include "internal/testing/fake_codex.h"

namespace tarvex::testing {

namespace win32 = platform::win32;

FakeCodex::FakeCodex() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  std::filesystem::path dir;
  // create_directory returns false for a folder that exists, so a taken number is drawn again.
  do {
    dir = base / ("fake-codex-" + std::to_string(rd()));
  } while (!std::filesystem::create_directory(dir));
  dir_ = dir.string();
  path_ = (dir / "codex.exe").string();
  std::filesystem::copy_file(TARVEX_FAKE_CODEX_EXE, path_);
}

void FakeCodex::ExpectStart() {
  if (start_event_ != nullptr) CloseHandle(start_event_);
  std::filesystem::remove(dir_ + "/started");
  // Manual reset and not yet signaled: a run that starts before WaitStarted is called is still
  // noticed.
  start_event_ = CreateEventW(nullptr, TRUE, FALSE, win32::Widen(StartEventName(dir_)).c_str());
}

std::string FakeCodex::WaitStarted(std::chrono::milliseconds timeout) {
  if (start_event_ == nullptr) return "";
  bool started = WaitForSingleObject(start_event_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  // Closing the only handle removes the event, so later runs do not signal.
  CloseHandle(start_event_);
  start_event_ = nullptr;
  if (!started) return "";
  std::string pid = Get("started");
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
  return pid;
}

FakeCodex::~FakeCodex() {
  if (start_event_ != nullptr) CloseHandle(start_event_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tarvex::testing
