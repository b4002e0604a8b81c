#include "internal/platform/stdio.h"

#include <gtest/gtest.h>

#include "internal/platform/signals.h"
#include "internal/platform/stderr.h"

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#endif

namespace tarvex::platform {
namespace {

#ifndef _WIN32
// This test program also floods its standard error: with
// TARVEX_STDERR_FLOOD set it writes far more log lines than the log's
// buffer and a pipe hold, says so on standard output, waits for a line on
// standard input, then writes one more and ends.
const bool kIsFlood = [] {
  if (std::getenv("TARVEX_STDERR_FLOOD") == nullptr) return false;
  for (int i = 0; i < 20000; ++i) WriteStderr("flood line " + std::to_string(i) + " " + std::string(100, 'x') + "\n");
  (void)!write(1, "flooded\n", 8);
  char c;
  (void)!read(0, &c, 1);
  WriteStderr("last line\n");
  FlushStderr(base::After(std::chrono::seconds(5)));
  _exit(0);
}();

// A host that stops reading standard error costs lines, never a wait, and
// hears how many once it reads again.
TEST(StderrTest, AnUnreadLogDropsAndCountsLines) {
  int out[2], in[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    setenv("TARVEX_STDERR_FLOOD", "1", 1);
    execl("/proc/self/exe", "stdio_test", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  close(err[1]);
  char buf[65536];
  std::string said;
  while (said.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the flood does not end";
    ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    said.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(said, "flooded\n");
  (void)!write(in[1], "\n", 1);
  std::string log;
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(log.find("flood line 0 "), std::string::npos);
  const auto dropped = log.find("level=WARN msg=\"log lines dropped\" count=");
  ASSERT_NE(dropped, std::string::npos);
  EXPECT_LT(dropped, log.find("last line\n"));
  for (int fd : {out[0], in[1], err[0]}) close(fd);
}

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

std::string Drain(int fd) {
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// A prompt write goes out only where it can't wait: a pipe emptied by its
// reader and a message it takes whole.
TEST(StdioTest, APromptWriteGoesOutOnlyIntoAnEmptyPipe) {
  struct Case {
    const char* name;
    std::string before;  // left unread in the pipe
    std::string message;
    bool written;
  };
  const Case cases[] = {
      {"empty pipe, one line", "", "{\"id\":1}\n", true},
      {"a message of PIPE_BUF bytes", "", std::string(PIPE_BUF, 'p'), true},
      {"unread bytes before it", "x", "{\"id\":1}\n", false},
      {"longer than PIPE_BUF", "", std::string(PIPE_BUF + 1, 'p'), false},
      {"nothing to write", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(write(p[1], c.before.data(), c.before.size()), static_cast<ssize_t>(c.before.size()));
    auto wrote = FdPromptWriter(p[1])(c.message);
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_EQ(*wrote, c.written);
    EXPECT_EQ(Drain(p[0]), c.before + (c.written ? c.message : ""));
    close(p[0]);
    close(p[1]);
  }
}

TEST(StdioTest, APromptWriteSaysNoToAnythingButAPipe) {
  char path[] = "/tmp/tarvex-prompt-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unlink(path);
  auto wrote = FdPromptWriter(fd)("line\n");
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
  close(fd);
}

TEST(StdioTest, APromptWriteToAPipeNobodyReadsFails) {
  IgnoreBrokenPipe();
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  auto wrote = FdPromptWriter(p[1])("line\n");
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().message().find("write: "), std::string::npos);
  close(p[1]);
}
#endif

}  // namespace
}  // namespace tarvex::platform
