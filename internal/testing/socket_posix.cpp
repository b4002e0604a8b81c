/*
 * Implements the loopback sockets with POSIX calls, reporting failure as kNoSocket or a negative
 * value. A listener is already listening when its constructor returns, so a client can connect
 * before Accept is called. Shutdown leaves the descriptor open and the destructor closes it, so
 * threads using the listener must be finished by then.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/testing/socket.h"

namespace tarvex::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int Fd(Socket s) { return static_cast<int>(s); }

}  // namespace

LoopbackListener::LoopbackListener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the system choose; getsockname then overwrites `a` with the real port.
  // If a step fails, fd_ stays kNoSocket and port_ stays 0.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ != kNoSocket) close(Fd(fd_));
}

Socket LoopbackListener::Accept() const {
  int fd = accept4(Fd(fd_), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

// On Linux this wakes a thread blocked in accept, which closing the descriptor would not reliably
// do.
void LoopbackListener::Shutdown() const { shutdown(Fd(fd_), SHUT_RDWR); }

Socket ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return kNoSocket;
}

long ReadSocket(Socket s, char* buf, std::size_t n) { return read(Fd(s), buf, n); }

long WriteSocket(Socket s, const char* buf, std::size_t n) { return write(Fd(s), buf, n); }

void ShutdownSocket(Socket s) { shutdown(Fd(s), SHUT_RDWR); }

void CloseSocket(Socket s) { close(Fd(s)); }

int WaitReadable(const std::vector<Socket>& sockets, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (Socket s : sockets) fds.push_back(pollfd{Fd(s), POLLIN, 0});
  // A result of 0 is a timeout and a negative one an error; both become -1. A negative timeout
  // waits without limit.
  if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Hang-ups and errors are reported even though only POLLIN was asked for, so an ended
    // connection counts as readable. If sockets 1 and 2 are both ready, the answer is 1.
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tarvex::testing
