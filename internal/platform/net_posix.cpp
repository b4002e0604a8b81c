#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "internal/platform/net.h"

namespace tarvex::platform {

void SetTcpKeepAlive(std::uintptr_t socket, int idleSecs, int intervalSecs, int probes) {
  int fd = static_cast<int>(socket);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSecs, sizeof idleSecs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSecs, sizeof intervalSecs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::vector<std::string> SystemRootCertificates() { return {}; }

}  // namespace tarvex::platform
