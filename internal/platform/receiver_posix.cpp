#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/platform/receiver.h"

namespace tarvex::platform {

// The key is a name in the abstract socket namespace (Linux): a socket
// listening on it holds it, and the kernel frees the name when the socket's
// last holder ends. A waiter connects to it and sees the connection hang up
// when the holder goes; the connection also tells the holder's process.
struct Receiver::Impl {
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  int listener = -1;  // while held
  int wake[2] = {-1, -1};
  std::atomic<bool> held{false};
  std::atomic<long> holder{0};
  std::function<void()> on_taken;
  std::thread waiter;

  ~Impl() {
    if (waiter.joinable()) {
      char c = 0;
      (void)!write(wake[1], &c, 1);
      waiter.join();
    }
    for (int fd : {listener, wake[0], wake[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // Listens on the name; false when another socket has it.
  bool TryTake() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0 || listen(fd, 64) != 0) {
      close(fd);
      return false;
    }
    listener = fd;
    held = true;
    holder = 0;
    return true;
  }

  // A connection to the holder, or -1 when there is none to connect to.
  // A holder of another user cannot be trusted to let go: it counts as none.
  int ConnectToHolder() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
      close(fd);
      return -1;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      return -1;
    }
    holder = cred.pid;
    return fd;
  }

  // On the waiter: until the key is taken or Stop. True when taken.
  bool Wait() {
    for (;;) {
      if (TryTake()) return true;
      int fd = ConnectToHolder();
      if (fd < 0) {
        // Gone between the two steps, or a stranger's: take it over as
        // far as this process is concerned.
        if (TryTake()) return true;
        held = true;
        holder = 0;
        return true;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n;
      do {
        n = poll(fds, 2, -1);
      } while (n < 0 && errno == EINTR);
      close(fd);
      if (n < 0 || fds[1].revents != 0) return false;
    }
  }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Receiver::~Receiver() = default;

base::Result<std::unique_ptr<Receiver>> Receiver::Open(const std::string& key, std::function<void()> on_taken) {
  auto impl = std::make_unique<Impl>();
  // FNV-1a of the key and the user: a short name of fixed length.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key + "\n" + std::to_string(getuid())) h = (h ^ c) * 1099511628211ULL;
  char name[64];
  const int len = std::snprintf(name, sizeof name, "tarvex-local/receiver/%016llx", static_cast<unsigned long long>(h));
  impl->addr.sun_family = AF_UNIX;
  std::memcpy(impl->addr.sun_path + 1, name, static_cast<std::size_t>(len));  // sun_path[0] stays 0: abstract
  impl->addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(len));
  if (pipe2(impl->wake, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  if (!impl->TryTake()) {
    int fd = impl->ConnectToHolder();
    if (fd < 0) {
      // The holder ended in between (or is a stranger's): take it, or at
      // least defer to nobody.
      if (!impl->TryTake()) impl->held = true;
    } else {
      close(fd);
      impl->on_taken = std::move(on_taken);
      Impl* raw = impl.get();
      impl->waiter = std::thread([raw] {
        if (raw->Wait() && raw->on_taken) raw->on_taken();
      });
    }
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

bool Receiver::Held() const { return impl_->held; }
long Receiver::HolderPid() const { return impl_->holder; }

}  // namespace tarvex::platform
