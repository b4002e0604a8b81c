#include "internal/platform/stdio.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#endif

namespace tarvex::platform {
namespace {

#ifndef _WIN32
// Standard output may be a description someone else made non-blocking (one
// socket for input and output): a full buffer is waited out, not an error.
TEST(StdioTest, AWriteToANonBlockingDescriptionWaitsForRoom) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
  std::size_t filled = 0;
  const std::string chunk(64 << 10, 'f');
  for (ssize_t n; (n = write(sv[0], chunk.data(), chunk.size())) > 0;) filled += static_cast<std::size_t>(n);
  const std::string more(1 << 20, 'm');
  base::Status st = base::Fail("not run");
  std::thread writer([&] { st = FdWriter(sv[0])(more); });
  std::size_t got = 0;
  std::vector<char> buf(64 << 10);
  while (got < filled + more.size()) {
    pollfd p{sv[1], POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;  // the writer gave up
    ssize_t n = read(sv[1], buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, filled + more.size());
  close(sv[0]);
  close(sv[1]);
}
#endif

}  // namespace
}  // namespace tarvex::platform
