#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "internal/platform/receiver.h"
#include "internal/platform/win32.h"

namespace tarvex::platform {

// The key is a named mutex of the session: its owner holds the key, and the
// system hands it to a waiter (as abandoned) when the owner ends. A waiter
// takes it on a thread of its own, which keeps it until the end.
struct Receiver::Impl {
  win32::Handle mutex;
  win32::Handle stop;
  std::atomic<bool> held{false};
  std::function<void()> on_taken;
  std::thread waiter;

  ~Impl() {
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
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    impl->held = true;
  } else {
    impl->on_taken = std::move(on_taken);
    Impl* raw = impl.get();
    impl->waiter = std::thread([raw] { raw->Wait(); });
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

bool Receiver::Held() const { return impl_->held; }
long Receiver::HolderPid() const { return 0; }

}  // namespace tarvex::platform
