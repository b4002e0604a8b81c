#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "internal/platform/interrupts.h"
#include "internal/platform/signals.h"

namespace tarvex::platform {

namespace {

// The relay: a signal handler writes one byte to a pipe; a thread reading the
// pipe delivers the interrupt. The thread sleeps in read() while idle.
int relayFds[2] = {-1, -1};

void OnSignal(int) {
  char b = 1;
  [[maybe_unused]] ssize_t n = write(relayFds[1], &b, 1);
}

}  // namespace

void interrupts::Start() {
  if (pipe2(relayFds, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([] {
    char buf[16];
    for (;;) {
      if (read(relayFds[0], buf, sizeof buf) > 0) Deliver();
    }
  }).detach();
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tarvex::platform
