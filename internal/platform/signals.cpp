#include "internal/platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex::platform {

namespace {

// The relay: a signal handler writes one byte to a pipe; a thread reading the
// pipe cancels every watching token. The thread sleeps in read() while idle.
struct Relay {
  std::mutex mu;
  std::vector<std::pair<int, Context::CancelFunc>> watchers;
  int next = 0;
  int fds[2] = {-1, -1};
  bool started = false;
};

Relay& TheRelay() {
  static Relay* relay = new Relay();  // lives for the whole process
  return *relay;
}

void OnSignal(int) {
  char b = 1;
  [[maybe_unused]] ssize_t n = write(TheRelay().fds[1], &b, 1);
}

void StartRelay(Relay& r) {
  if (r.started) return;
  r.started = true;
  if (pipe2(r.fds, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([&r] {
    char buf[16];
    for (;;) {
      ssize_t n = read(r.fds[0], buf, sizeof buf);
      if (n <= 0) continue;
      std::vector<Context::CancelFunc> fns;
      {
        std::lock_guard<std::mutex> lock(r.mu);
        for (auto& w : r.watchers) fns.push_back(w.second);
      }
      for (auto& fn : fns) fn();
    }
  }).detach();
}

}  // namespace

std::pair<Context, Context::CancelFunc> NotifyContext(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  Relay& r = TheRelay();
  int id;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    StartRelay(r);
    id = r.next++;
    r.watchers.emplace_back(id, cancel);
  }
  Context::CancelFunc release = [id, cancel] {
    Relay& relay = TheRelay();
    {
      std::lock_guard<std::mutex> lock(relay.mu);
      std::erase_if(relay.watchers, [id](const auto& w) { return w.first == id; });
    }
    cancel();
  };
  return {ctx, release};
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tarvex::platform
