// Plain TCP sockets on the loopback interface, for tests and fuzz targets
// that play a server by hand (often one that breaks the rules on purpose).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::testing {

// A socket: a descriptor on Linux, a SOCKET on Windows.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A socket listening on 127.0.0.1 at a port the system picks, closed when
// the listener ends.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // ws://127.0.0.1:<port><path>
  std::string URL(const std::string& path = "/v1/connect") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits for the next connection; kNoSocket once Shutdown ran, or on error.
  Socket Accept() const;
  // Whether a connection waits to be accepted within `timeout`.
  bool WaitPending(std::chrono::milliseconds timeout) const;
  // Ends an Accept that is waiting, and every later one.
  void Shutdown() const;

 private:
  Socket fd_ = kNoSocket;
  int port_ = 0;
};

// A connection to 127.0.0.1:`port`, or kNoSocket.
Socket ConnectLoopback(int port);
// As read(2) and write(2): the count, 0 at the end, negative on error.
long ReadSocket(Socket s, char* buf, std::size_t n);
long WriteSocket(Socket s, const char* buf, std::size_t n);
// Ends both directions; a read or write waiting on it returns.
void ShutdownSocket(Socket s);
void CloseSocket(Socket s);
// Waits until one of `sockets` can be read (or has ended); its index, or -1
// after `timeout` or on error.
int WaitReadable(const std::vector<Socket>& sockets, std::chrono::milliseconds timeout);

inline bool LoopbackListener::WaitPending(std::chrono::milliseconds timeout) const {
  return WaitReadable({fd_}, timeout) == 0;
}

}  // namespace tarvex::testing
