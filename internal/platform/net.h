// Socket and certificate settings that differ between operating systems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::platform {

// Turns on TCP keep-alive for a connected socket: the first probe after
// `idle_secs` without traffic, then every `interval_secs`, `probes` in all
// (where the system lets the count be set). Data left unacknowledged for as
// long fails the connection too (Linux), since keep-alive waits while data
// is in flight.
void SetTcpKeepAlive(std::uintptr_t socket, int idle_secs, int interval_secs, int probes);

// Whether a listening socket should ask for SO_REUSEADDR: on POSIX it lets
// a server listen again at once on a port whose old connections linger; on
// Windows it would let a second server take a port in use, so it is not.
bool ListenReusesAddress();

// Keeps a socket out of every child process (close-on-exec).
void SetNoInherit(std::uintptr_t socket);

// The trusted root certificates (DER) of a system certificate store that
// OpenSSL does not read itself: the "ROOT" store on Windows; none elsewhere,
// where OpenSSL's default verify paths are the system's.
std::vector<std::string> SystemRootCertificates();

}  // namespace tarvex::platform
