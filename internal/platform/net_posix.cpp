/*
 * Sets TCP keepalive timing and close-on-exec on sockets, and supplies the POSIX answers for
 * address reuse and root certificates, where the list is empty.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "internal/platform/net.h"

namespace tarvex::platform {

void SetTcpKeepAlive(std::uintptr_t socket, int idle_secs, int interval_secs, int probes) {
  int fd = static_cast<int>(socket);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_secs, sizeof interval_secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Unacknowledged data gives up after the same span as a silent idle peer: idle 30, interval 10
  // and 3 probes give 60 s, so 60000 ms.
  unsigned int user_timeout_ms = static_cast<unsigned int>(idle_secs + interval_secs * probes) * 1000u;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

bool ListenReusesAddress() { return true; }

void SetNoInherit(std::uintptr_t socket) {
  int fd = static_cast<int>(socket);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::vector<std::string> SystemRootCertificates() { return {}; }

}  // namespace tarvex::platform
