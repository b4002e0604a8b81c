/*
 * Implements the same loopback sockets on Winsock. Both the listener and ConnectLoopback get their
 * sockets from NewSocket, which starts Winsock first, so callers need no setup of their own.
 * Handles travel as the signed Socket type and are cast back for each call.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/testing/socket.h"

namespace tarvex::testing {

namespace {

// Winsock must be started before the first socket; the sockets' users may
// run before any library has done so.
bool StartWinsock() {
  // A local static is initialised once even when threads race here, and a failed start is
  // remembered rather than tried again.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

// SOCKET is an unsigned integer as wide as a pointer, so the cast to Socket and back loses
// nothing.
SOCKET Handle(Socket s) { return static_cast<SOCKET>(s); }

Socket NewSocket() {
  if (!StartWinsock()) return kNoSocket;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

}  // namespace

LoopbackListener::LoopbackListener() {
  Socket s = NewSocket();
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  // The order matters: each call needs the one before it, and getsockname replaces port 0 in `a`
  // with the port the system chose.
  if (s == kNoSocket || bind(Handle(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(Handle(s), 16) != 0 ||
      getsockname(Handle(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s != kNoSocket) closesocket(Handle(s));
    return;
  }
  fd_ = s;
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ != kNoSocket) closesocket(Handle(fd_));
}

Socket LoopbackListener::Accept() const {
  SOCKET s = accept(Handle(fd_), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

void LoopbackListener::Shutdown() const { shutdown(Handle(fd_), SD_BOTH); }

Socket ConnectLoopback(int port) {
  Socket s = NewSocket();
  sockaddr_in a = Loopback(port);
  if (s != kNoSocket && connect(Handle(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s != kNoSocket) closesocket(Handle(s));
  return kNoSocket;
}

// Winsock takes the length as an int, so `n` must fit in one. Zero means the peer closed its side,
// and SOCKET_ERROR is -1, which matches the header's negative result.
long ReadSocket(Socket s, char* buf, std::size_t n) { return recv(Handle(s), buf, static_cast<int>(n), 0); }

long WriteSocket(Socket s, const char* buf, std::size_t n) { return send(Handle(s), buf, static_cast<int>(n), 0); }

void ShutdownSocket(Socket s) { shutdown(Handle(s), SD_BOTH); }

// A SOCKET is not a C runtime descriptor, so it needs closesocket rather than close.
void CloseSocket(Socket s) { closesocket(Handle(s)); }

int WaitReadable(const std::vector<Socket>& sockets, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  for (Socket s : sockets) fds.push_back(WSAPOLLFD{Handle(s), POLLIN, 0});
  if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(timeout.count())) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Any reported event counts, including a hang-up or error, and the lowest ready index wins.
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tarvex::testing
