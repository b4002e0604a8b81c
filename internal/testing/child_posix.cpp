/*
 * Runs a child process with its three standard streams on pipes and lets a test drive it from one
 * thread. Output is not read in the background: Drain moves what is available into two buffers,
 * and ReadLine, Wait, WaitStderr and Stderr call it while they look for what they need. Reading
 * one stream therefore also collects the other, unless StopReading has excluded it. The exit
 * status is stored once the child is reaped, and later calls rely on it to leave the process id
 * alone.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/platform/process.h"
#include "internal/testing/child.h"

namespace tarvex::testing {

using Clock = std::chrono::steady_clock;

// Failure is not reported here; it shows as pid() staying at -1.
Child::Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
             const std::vector<std::string>& drop_env) {
  // Writing to a child that has ended would otherwise kill the test process; now write fails and
  // Write returns false. The setting applies to the whole process.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing else of the test's: a listening socket of a fake room, say,
  // would keep its port taken for as long as the child runs.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The strings must all be in place before their pointers are taken, since growing the vector
  // could move them. The same holds for env_store.
  std::vector<std::string> arg_store{path};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = platform::EnvironWithout(drop_env);
  // Additions go after the inherited entries. To replace a variable, name it in drop_env too, or
  // the list holds it twice.
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here: while we held a writing end, its output would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  fcntl(out_, F_SETFL, O_NONBLOCK);
  fcntl(err_, F_SETFL, O_NONBLOCK);
  // A pidfd can be polled together with the pipes, so Wait needs no SIGCHLD handler.
  if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  // After reaping, the id may belong to another process, so a stored status rules out the kill.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_, pidfd_}) {
    if (fd >= 0) close(fd);
  }
}

bool Child::Write(const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = write(in_, rest.data(), rest.size());
    // A pipe may take part of the data, so the loop goes on with the rest until all is written or
    // an error occurs.
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Drain(int timeout_ms) {
  // poll skips negative descriptors, which covers both ignored and already closed streams. One
  // call does a single round, reading at most 64 KiB per stream.
  pollfd fds[2] = {{ignore_out_ ? -1 : out_, POLLIN, 0}, {ignore_err_ ? -1 : err_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buf[65536];
  for (auto& f : fds) {
    if (f.revents == 0 || f.fd < 0) continue;
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n > 0) (f.fd == out_ ? out_buf_ : err_buf_).append(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      // End of that stream: stop polling it.
      if (f.fd == out_) {
        close(out_);
        out_ = -1;
      } else {
        close(err_);
        err_ = -1;
      }
    }
  }
}

bool Child::WaitUnread(bool err, std::chrono::milliseconds timeout) {
  pollfd p{err ? err_ : out_, POLLIN, 0};
  // A hang-up counts as well, so this can be true at end of file. Bytes already in our buffers are
  // not considered.
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before waiting, so a line already collected is returned even with a
    // zero timeout. Trailing text without a line feed is never returned.
    if (auto nl = out_buf_.find('\n', out_pos_); nl != std::string::npos) {
      std::string line = out_buf_.substr(out_pos_, nl - out_pos_);
      out_pos_ = nl + 1;
      // Lines are taken from the front; the buffer is compacted now and then
      // rather than moved for every line.
      if (out_pos_ * 2 > out_buf_.size()) {
        // With 100 bytes buffered, this happens once more than 50 are consumed, so fewer bytes are
        // moved than have been read.
        out_buf_.erase(0, out_pos_);
        out_pos_ = 0;
      }
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || (out_ < 0 && err_ < 0)) return std::nullopt;
    Drain(static_cast<int>(left));
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!status_) {
    // The pidfd becomes readable when the child ends; output is drained
    // meanwhile so the child never blocks on a full pipe.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{pidfd_, POLLIN, 0};
    // Asked without waiting and before the deadline check, so a child that has already ended is
    // reported even when no time is left.
    if (poll(&p, 1, 0) == 1) {
      int st = 0;
      waitpid(pid_, &st, 0);
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (left <= 0) return std::nullopt;
    pollfd fds[3] = {{pidfd_, POLLIN, 0}, {ignore_out_ ? -1 : out_, POLLIN, 0}, {ignore_err_ ? -1 : err_, POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(left)) > 0 && (fds[1].revents || fds[2].revents)) Drain(0);
  }
  // Output can remain in the pipes after the exit, so reading goes on to end of file. A grandchild
  // may hold them open, hence the cap of 50 rounds of up to 100 ms, about 5 seconds beyond the
  // timeout.
  for (int i = 0; i < 50 && ((out_ >= 0 && !ignore_out_) || (err_ >= 0 && !ignore_err_)); ++i) Drain(100);
  return status_;
}

bool Child::WaitStderr(const std::string& needle, int count, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    int n = 0;
    // The count covers everything since the start, so waiting for a further occurrence needs a
    // higher count. Overlaps count too: "aa" is found twice in "aaa".
    for (auto p = err_buf_.find(needle); p != std::string::npos; p = err_buf_.find(needle, p + 1)) ++n;
    if (n >= count) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || err_ < 0) return false;
    Drain(static_cast<int>(left));
  }
}

std::string Child::Stderr() {
  Drain(0);
  return err_buf_;
}

}  // namespace tarvex::testing
