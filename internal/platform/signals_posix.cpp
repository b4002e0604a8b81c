#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "internal/platform/interrupts.h"
#include "internal/platform/signals.h"

namespace tarvex::platform {

namespace {

// The relay: a signal handler writes the signal's number to a pipe; a thread
// reading the pipe delivers the interrupt. The thread sleeps in read() while
// idle. A signal that arrives while no token watches has its default effect.
int relay_fds[2] = {-1, -1};

// Interrupt, termination, and the terminal going away.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int sig) {
  char b = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = write(relay_fds[1], &b, 1);
}

void Relay() {
  char buf[16];
  for (;;) {
    ssize_t n = read(relay_fds[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      if (interrupts::Deliver()) continue;
      signal(buf[i], SIG_DFL);
      raise(buf[i]);
    }
  }
}

}  // namespace

void interrupts::Start() {
  if (pipe2(relay_fds, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
  std::thread(Relay).detach();
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tarvex::platform
