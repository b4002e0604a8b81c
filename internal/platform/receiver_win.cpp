#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "internal/platform/receiver.h"
#include "internal/platform/win32.h"

namespace tarvex::platform {

// The key is a named mutex of the session: its owner holds the key, and the
// system hands it to a waiter (as abandoned) when the owner ends. A waiter
// takes it on a thread of its own, which keeps it until the end. The
// holder's process ID is in a small named memory section beside it, which
// the system removes with the last process that has it open.
struct Receiver::Impl {
  win32::Handle mutex;
  win32::Handle stop;
  win32::Handle section;
  volatile LONG* holder = nullptr;  // in the section's view, or null
  std::atomic<bool> held{false};
  std::function<void()> on_taken;
  std::thread waiter;

  ~Impl() {
    if (holder != nullptr) {
      if (held) InterlockedCompareExchange(holder, 0, static_cast<LONG>(GetCurrentProcessId()));
      UnmapViewOfFile(const_cast<LONG*>(holder));
    }
    if (waiter.joinable()) {
      SetEvent(stop.Get());
      waiter.join();
    } else if (held) {
      ReleaseMutex(mutex.Get());  // taken at creation, by this thread
    }
  }

  void Wait() {
    HANDLE both[2] = {mutex.Get(), stop.Get()};
    const DWORD got = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED_0) return;
    held = true;
    if (holder != nullptr) InterlockedExchange(holder, static_cast<LONG>(GetCurrentProcessId()));
    if (on_taken) on_taken();
    // A mutex belongs to the thread that took it: this one keeps it.
    WaitForSingleObject(stop.Get(), INFINITE);
    ReleaseMutex(mutex.Get());
  }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Receiver::~Receiver() = default;

base::Result<std::unique_ptr<Receiver>> Receiver::Open(const std::string& key, std::function<void()> on_taken) {
  auto impl = std::make_unique<Impl>();
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
  char name[96];
  std::snprintf(name, sizeof name, "Local\\tarvex-local-receiver-%016llx", static_cast<unsigned long long>(h));
  impl->stop = win32::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->stop) return base::Fail("CreateEvent: " + win32::ErrorText(GetLastError()));
  // Owned by the creator at once; a second opener gets the same mutex, not
  // owned.
  SetLastError(ERROR_SUCCESS);
  impl->mutex = win32::Handle(CreateMutexW(nullptr, TRUE, win32::Widen(name).c_str()));
  if (!impl->mutex) return base::Fail("CreateMutex: " + win32::ErrorText(GetLastError()));
  const bool first = GetLastError() != ERROR_ALREADY_EXISTS;
  impl->section = win32::Handle(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG),
                                                   win32::Widen(std::string(name) + "-holder").c_str()));
  if (impl->section) {
    impl->holder = static_cast<volatile LONG*>(MapViewOfFile(impl->section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
  }
  if (first) {
    impl->held = true;
    if (impl->holder != nullptr) InterlockedExchange(impl->holder, static_cast<LONG>(GetCurrentProcessId()));
  } else {
    impl->on_taken = std::move(on_taken);
    Impl* raw = impl.get();
    impl->waiter = std::thread([raw] { raw->Wait(); });
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

bool Receiver::Held() const { return impl_->held; }
long Receiver::HolderPid() const {
  if (impl_->held || impl_->holder == nullptr) return 0;
  return InterlockedCompareExchange(impl_->holder, 0, 0);
}

}  // namespace tarvex::platform
