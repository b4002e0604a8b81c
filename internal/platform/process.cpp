/*
 * Runs a child program to its end, feeding its input and handing its output to callbacks as it
 * arrives. RunProcess resolves the command, spawns it as leader of its own process group, then
 * serves everything from one poll loop on the calling thread: the three pipes, a pidfd that
 * reports the exit, and a wake pipe written on cancellation. Unless poll fails, the loop ends once
 * the child is reaped and both output pipes have reached end of file.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/platform/text.h"

extern char** environ;

namespace tarvex::platform {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // Self-move is harmless: release() empties fd_ first, so reset() closes nothing and stores the
  // same number back.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // `f` must not be the descriptor already held, which would be closed and then kept.
  void reset(int f = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = f;
  }

 private:
  // -1 means none; 0 is a valid descriptor, hence the >= 0 tests.
  int fd_ = -1;
};

// The regular-file test matters because directories usually pass X_OK too.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: {
      const char* d = strsignal(sig);
      return d ? ToLower(d) : "signal " + std::to_string(sig);
    }
  }
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec keeps our ends out of the child: holding the write end of its own input, it
  // would never see end of file there.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

std::vector<std::string> EnvironWithout(const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Without a '=' find gives npos, so the whole entry counts as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    bool skip = false;
    for (const auto& d : drop) skip = skip || name == d;
    if (!skip) env.emplace_back(entry);
  }
  return env;
}

Result<std::string> LookPath(const std::string& command) {
  if (command.find('/') != std::string::npos) return command;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command;
    if (IsExecutable(candidate)) return candidate;
    // The last entry has no colon after it, so it is tried before the loop ends: "/a:/b" tests /a,
    // drops three characters, then tests /b.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail("exec: " + Quote(command) + ": executable file not found in $PATH");
}

Status RunProcess(const Context& ctx, const ProcessSpec& spec) {
  // A child that stops reading its input must not end this process.
  signal(SIGPIPE, SIG_IGN);
  auto path = LookPath(spec.command);
  if (!path) return Fail(path.error());
  auto in = MakePipe();
  auto out = MakePipe();
  auto err = MakePipe();
  if (!in || !out || !err) return Fail("pipe: cannot create");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 lose close-on-exec, so they alone of these pipe descriptors
  // survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  // The directory changes before the exec, so a relative command with a slash is resolved from
  // spec.dir.
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive an exec; without this reset the child would
  // inherit our ignored SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child's pid the group id, which kill(-pid) relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv and envp point into these stores, so neither may change until the spawn returns.
  std::vector<std::string> argStore;
  argStore.push_back(spec.command);
  for (const auto& a : spec.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = spec.env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Fail("fork/exec " + *path + ": " + std::strerror(rc));
  // While we held the output write ends, our reads would never see end of file.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  auto wake = MakePipe();
  if (!wake || pidfd.get() < 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Fail("process: cannot watch child");
  }
  // Non-blocking, so a cancelling thread cannot stall here; a full pipe already holds a wake-up.
  fcntl(wake->write.get(), F_SETFL, O_NONBLOCK);
  // A blocking write of large input could deadlock with a child that is itself blocked on full
  // output.
  fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
  int wakeFd = wake->write.get();
  auto reg = ctx.OnCancel([wakeFd] {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &b, 1);
  });

  std::string_view pending = spec.input;
  // With no input, closing at once gives the child end of file.
  if (pending.empty()) in->write.reset();
  bool exited = false;
  bool killed = false;
  int status = 0;
  char buf[65536];
  auto killGroup = [&] {
    if (!killed) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
    }
  };
  while (!exited || out->read.get() >= 0 || err->read.get() >= 0) {
    pollfd fds[5];
    int n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(in->write.get(), POLLOUT);
    add(out->read.get(), POLLIN);
    add(err->read.get(), POLLIN);
    add(exited ? -1 : pidfd.get(), POLLIN);
    // The wake byte is never read, so after the kill this pipe must leave the set or poll would
    // return at once every time.
    add(killed ? -1 : wake->read.get(), POLLIN);
    int timeout = -1;
    if (!killed) {
      if (ctx.Done()) {
        killGroup();
        continue;
      }
      if (auto dl = ctx.Deadline()) {
        // Rounding up turns 0.4 ms into 1 ms rather than a busy loop of zero timeouts. A passed
        // deadline clamps to 0, since a negative timeout would wait forever.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      }
    }
    int r = poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n && r > 0; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in->write.get()) {
        ssize_t w = write(fd, pending.data(), std::min<std::size_t>(pending.size(), sizeof buf));
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        // With SIGPIPE ignored, a closed reader shows up as a write error and the rest of the
        // input is dropped. EAGAIN just waits for the next round.
        if ((w < 0 && errno != EAGAIN) || pending.empty()) in->write.reset();
      } else if (fd == out->read.get() || fd == err->read.get()) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          auto& sink = fd == out->read.get() ? spec.onStdout : spec.onStderr;
          if (sink) sink(std::string_view(buf, static_cast<std::size_t>(got)));
        } else if (got == 0 || errno != EAGAIN) {
          (fd == out->read.get() ? out->read : err->read).reset();
        }
      } else if (fd == pidfd.get()) {
        // The pidfd is readable only after the exit, so this does not block.
        waitpid(pid, &status, 0);
        exited = true;
        // Unsent input is dropped. The input pipe precedes the pidfd in `fds`, so its turn this
        // round is already over.
        in->write.reset();
      } else if (fd == wake->read.get()) {
        killGroup();
      }
    }
  }
  // Reached unreaped only when poll failed; otherwise the initial status of 0 would read as a
  // successful exit.
  if (!exited) waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail("signal: " + SignalName(WTERMSIG(status)));
  return Fail("process ended abnormally");
}

}  // namespace tarvex::platform
