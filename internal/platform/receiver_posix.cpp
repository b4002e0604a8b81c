#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/console.h"
#include "internal/platform/receiver.h"

namespace tarvex::platform {

using namespace std::chrono_literals;

// The key is a lock file in a folder only this user can enter, locked with
// POSIX record locks, which the kernel drops when the process ends and which
// a fork does not inherit. The file stays empty: the locks are on bytes past
// its end, one byte a term. The holder of the highest locked byte is the
// receiver; a waiter that finds it stopped takes the next byte, and a
// holder that finds a higher byte locked by another process has lost the
// key. A waiter watches the holder's end through a pidfd (no polling), and
// once a second reads whether it is stopped. The holder serves its account
// of announced and taken work on an abstract socket named after it, which a
// waiter trusts only when its peer is the holder itself.

namespace {

// How often a waiter looks whether the holder is stopped.
constexpr base::Duration kCheckEvery = 1s;
// How long before its end a holder's account may have stopped without its
// waiters missing anything.
constexpr base::Duration kEndMargin = 1s;
// Waiters one holder serves at most.
constexpr std::size_t kMaxWaiters = 32;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset(int f = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A stopped process runs again: every receiver of the process looks at once
// whether it still holds its key.
constexpr int kContSlots = 8;
std::atomic<int> g_cont_fds[kContSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};

void OnContinue(int) {
  const int saved = errno;
  for (auto& slot : g_cont_fds) {
    const int fd = slot.load();
    char c = 'c';
    if (fd >= 0) (void)!write(fd, &c, 1);
  }
  errno = saved;
}

void WatchContinue(int fd) {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnContinue;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &sa, nullptr);
  });
  for (auto& slot : g_cont_fds) {
    int none = -1;
    if (slot.compare_exchange_strong(none, fd)) return;
  }
}

void UnwatchContinue(int fd) {
  for (auto& slot : g_cont_fds) {
    int mine = fd;
    slot.compare_exchange_strong(mine, -1);
  }
}

// Whether the folder open as `fd` is a folder of this user's that nobody
// else may enter.
bool Private(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// Opens (making it if need be) `path` as a private folder of this user's.
base::Result<Fd> OpenPrivate(const std::string& path) {
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    (void)mkdir(path.substr(0, slash).c_str(), 0700);  // ~/.cache may not be there yet
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Errno("mkdir " + path));
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return base::Fail(Errno("open " + path));
  if (!Private(dir.Get())) return base::Fail(path + " is not a folder that only this user can enter");
  return dir;
}

}  // namespace

namespace {

// Where the lock files may live, best first: the user's runtime folder (its
// own, 0700, gone at logout), one of the user's own under the temporary
// folder, and one under the home folder for when another user has taken
// that name.
std::vector<std::string> FolderCandidates() {
  std::vector<std::string> out;
  if (auto run = Getenv("XDG_RUNTIME_DIR"); run && !run->empty() && (*run)[0] == '/') {
    Fd base(open(run->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.Valid() && Private(base.Get())) out.push_back(*run + "/tarvex-local");
  }
  std::string tmp = Getenv("TMPDIR").value_or("");
  if (tmp.empty() || tmp[0] != '/') tmp = "/tmp";
  out.push_back(tmp + "/tarvex-local-" + std::to_string(getuid()));
  if (auto home = Getenv("HOME"); home && !home->empty() && (*home)[0] == '/') {
    out.push_back(*home + "/.cache/tarvex-local");
  }
  return out;
}

// The first candidate that is, or can be made, a private folder.
base::Result<Fd> OpenFolder(std::string* chosen) {
  std::optional<base::Error> first;
  for (const auto& path : FolderCandidates()) {
    auto dir = OpenPrivate(path);
    if (dir) {
      *chosen = path;
      return dir;
    }
    if (!first) first = dir.error();
  }
  return base::Fail(first ? *first : base::Error("no folder for the lock files"));
}

}  // namespace

std::string ReceiverFolder() {
  std::string chosen;
  return OpenFolder(&chosen) ? chosen : "";
}

struct Receiver::Impl {
  struct Lock {
    long term = 0;
    long pid = 0;
  };

  Fd file;           // the lock file
  std::string name;  // the key's short name: its hash
  int wake[2] = {-1, -1};
  Callbacks callbacks;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> held{false};
  std::atomic<long> term{0};       // held: the byte this process has locked
  std::atomic<long> holder{0};     // waiting: the holder's pid
  std::atomic<long> informed{-1};  // waiting: what the account says, once its hello came
  long floor = 0;                  // the thread's: terms below it are taken over

  // A waiter's connection. Whoever tells sends to it at once, from its own
  // thread, so that a waiter has heard of a piece of work before the agent
  // does; a send that fails marks it for the role's thread to drop.
  struct Waiter {
    Fd fd;
    std::atomic<bool> bad{false};
  };
  using Waiters = std::vector<std::shared_ptr<Waiter>>;

  // The holder's: what it told, for waiters that come later, and whom it
  // tells.
  std::mutex tell_mu;            // guards the four below
  std::deque<std::string> told;  // announced, not taken
  std::deque<std::string> took;  // taken
  std::shared_ptr<const Waiters> served = std::make_shared<const Waiters>();
  std::string joining;  // told while a waiter is being given the account
  bool has_joining = false;
  Fd listener;
  Waiters waiters;  // the thread's own

  ~Impl() {
    UnwatchContinue(wake[1]);
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }

  void Wake() {
    char c = 'w';
    (void)!write(wake[1], &c, 1);
  }

  // The highest byte from `from` on locked by another process.
  std::optional<Lock> Highest(long from) const {
    std::optional<Lock> top;
    for (;;) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = from;
      fl.l_len = 0;  // to the end of all bytes
      if (fcntl(file.Get(), F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return top;
      top = Lock{static_cast<long>(fl.l_start), static_cast<long>(fl.l_pid)};
      from = static_cast<long>(fl.l_start) + 1;
    }
  }

  bool LockByte(long t, short type) const {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = t;
    fl.l_len = 1;
    return fcntl(file.Get(), F_SETLK, &fl) == 0;
  }

  // Takes term `t`: locks its byte, unless another process has a higher
  // one by then.
  bool Take(long t) {
    if (!LockByte(t, F_WRLCK)) return false;
    if (Highest(t + 1)) {
      LockByte(t, F_UNLCK);
      return false;
    }
    floor = t;
    term = t;
    holder = 0;
    held = true;
    return true;
  }

  // The holder that took over from this one, if one did: another process
  // holding a byte from this one's own on. This one's own byte held by
  // another means it is no longer this one's, however it went.
  std::optional<Lock> Successor() const {
    if (!held) return std::nullopt;
    return Highest(term);
  }

  // The holder's account, on an abstract socket named after the key and the
  // holder.
  sockaddr_un NoticeAddress(long pid, socklen_t* len) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    char text[96];
    const int n = std::snprintf(text, sizeof text, "tarvex-local/notices/%s/%ld", name.c_str(), pid);
    std::memcpy(addr.sun_path + 1, text, static_cast<std::size_t>(n));  // sun_path[0] stays 0: abstract
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
    return addr;
  }

  void Listen() {
    socklen_t len = 0;
    const sockaddr_un addr = NoticeAddress(getpid(), &len);
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Taken by someone else's socket: waiters then have no account.
    if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || listen(fd.Get(), 16) != 0)
      return;
    listener = std::move(fd);
  }

  // Whether the peer of a Unix socket is this user's process `pid` (any
  // process of this user's when 0).
  static bool PeerIs(int fd, long pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid() &&
           (pid == 0 || cred.pid == pid);
  }

  static bool SendAll(int fd, const std::string& text) {
    return text.empty() ||
           send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(text.size());
  }

  void Accept() {
    for (;;) {
      Fd fd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.Valid()) return;
      if (!PeerIs(fd.Get(), 0) || waiters.size() >= kMaxWaiters) continue;
      // A hello first: until it comes, the waiter knows nothing. What is
      // told while the account so far goes out follows it, then the waiter
      // hears the rest as it is told.
      std::string all = "H\n";
      {
        std::lock_guard<std::mutex> lock(tell_mu);
        for (const auto& k : told) all += "A " + k + "\n";
        for (const auto& k : took) all += "T " + k + "\n";
        has_joining = true;
        joining.clear();
      }
      const bool sent = SendAll(fd.Get(), all);
      std::string late;
      auto waiter = std::make_shared<Waiter>();
      waiter->fd = std::move(fd);
      if (sent) waiters.push_back(waiter);
      {
        std::lock_guard<std::mutex> lock(tell_mu);
        late.swap(joining);
        has_joining = false;
        served = std::make_shared<const Waiters>(waiters);
      }
      if (sent && !SendAll(waiter->fd.Get(), late)) waiter->bad = true;
    }
  }

  // Drops the waiters that have gone or could not keep up (they take over
  // without the holder's account then), and tells the others whom to send
  // to.
  void Prune(const std::vector<int>& gone) {
    const std::size_t before = waiters.size();
    std::erase_if(waiters, [&](const std::shared_ptr<Waiter>& w) {
      return w->bad || std::find(gone.begin(), gone.end(), w->fd.Get()) != gone.end();
    });
    if (waiters.size() == before) return;
    std::lock_guard<std::mutex> lock(tell_mu);
    served = std::make_shared<const Waiters>(waiters);
  }

  void Drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }

  // Holding: serves the account until the end or until another process has
  // taken over. False at the end.
  bool Serve() {
    for (;;) {
      if (auto next = Successor()) return Lose(*next), true;
      std::vector<pollfd> fds = {{wake[0], POLLIN, 0}};
      if (listener.Valid()) fds.push_back({listener.Get(), POLLIN, 0});
      for (const auto& w : waiters) fds.push_back({w->fd.Get(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
      if (stop) return false;
      if (fds[0].revents != 0) Drain(wake[0]);
      if (listener.Valid() && (fds[1].revents & POLLIN) != 0) Accept();
      // A waiter says nothing; readable means it has gone.
      const std::size_t first = listener.Valid() ? 2 : 1;
      std::vector<int> gone;
      for (std::size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents != 0) gone.push_back(fds[i].fd);
      }
      Prune(gone);
    }
  }

  // Another process holds a higher term, or this one's own: this one waits
  // in its turn.
  void Lose(const Lock& next) {
    // Not held from here on, before the byte goes: whoever asks meanwhile
    // must not take the byte's absence for a holder without a successor.
    holder = next.pid;
    held = false;
    LockByte(term, F_UNLCK);
    waiters.clear();
    {
      std::lock_guard<std::mutex> lock(tell_mu);
      told.clear();
      took.clear();
      served = std::make_shared<const Waiters>();
    }
    floor = next.term;
    if (callbacks.lost) callbacks.lost(next.pid);
  }

  // The state letter of a process ('T' stopped, 't' stopped by a tracer),
  // or 0.
  static char StateOf(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return 0;
    char buf[512];
    const ssize_t n = read(fd.Get(), buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* close = std::strrchr(buf, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : 0;
  }

  static bool Stopped(long pid) {
    const char state = StateOf(pid);
    return state == 'T' || state == 't';
  }

  // The holder's account as it comes, line by line.
  struct Account {
    Fd fd;
    std::string partial;
    Handover handover;
    base::TimePoint ended = base::TimePoint::max();  // when the account ended
    std::atomic<long>* informed = nullptr;

    void Remember(std::unordered_set<std::string>& set, std::deque<std::string>& order, const std::string& k) {
      if (!set.insert(k).second) return;
      order.push_back(k);
      if (order.size() > kHandoverKeys) {
        set.erase(order.front());
        order.pop_front();
      }
    }
    std::deque<std::string> announced_order, taken_order;

    void Read() {
      if (!fd.Valid()) return;
      char buf[4096];
      for (;;) {
        const ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
          // The holder ended (told by its pidfd about now), or dropped
          // this waiter: what came is what it told.
          if (!partial.empty()) handover.known = false;
          ended = base::Clock::now();
          fd.Reset();
          return;
        }
        partial.append(buf, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
          const std::string line = partial.substr(0, eol);
          partial.erase(0, eol + 1);
          if (line == "H") handover.known = true;
          if (line.size() < 3 || line[1] != ' ') continue;
          const std::string k = line.substr(2);
          if (line[0] == 'A') Remember(handover.announced, announced_order, k);
          if (line[0] == 'T') {
            handover.announced.erase(k);
            Remember(handover.taken, taken_order, k);
          }
        }
        if (handover.known) *informed = static_cast<long>(handover.announced.size());
      }
    }
  };

  Account Connect(const Lock& top) {
    Account a;
    informed = -1;
    a.informed = &informed;
    socklen_t len = 0;
    const sockaddr_un addr = NoticeAddress(top.pid, &len);
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Never waits: a full backlog fails at once.
    if (!fd.Valid() || connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return a;
    if (!PeerIs(fd.Get(), top.pid)) return a;
    a.fd = std::move(fd);
    return a;
  }

  // Waiting: until this process holds the key (true) or the end (false).
  bool Wait() {
    for (int fruitless = 0;; ++fruitless) {
      // Looking again at once is for a holder that changed in between; a
      // system that keeps refusing (no locks, no pidfds) is looked at again
      // after a pause.
      if (fruitless > 1) Pause();
      if (stop) return false;
      std::optional<Lock> top = Highest(floor);
      if (!top) {
        if (Take(floor)) return Taken(Handover{}), true;
        continue;
      }
      floor = top->term;
      holder = top->pid;
      const base::TimePoint began = base::Clock::now();
      std::optional<Handover> handover = Watch(*top);
      if (base::Clock::now() - began > std::chrono::milliseconds(100)) fruitless = 0;  // it watched a while
      if (!handover) continue;
      if (Take(handover->holder_ended ? top->term : top->term + 1)) return Taken(std::move(*handover)), true;
      fruitless = 0;
    }
  }

  // Waits a moment, or until the end.
  void Pause() {
    pollfd p{wake[0], POLLIN, 0};
    (void)poll(&p, 1, 100);
    if (p.revents != 0) Drain(wake[0]);
  }

  void Taken(Handover handover) {
    if (callbacks.taken) callbacks.taken(std::move(handover));
  }

  // Watches one holder: the account it gives, while it ends or stays
  // stopped past the grace. Nothing when it should be looked for again (or
  // at the end).
  std::optional<Handover> Watch(const Lock& top) {
    Fd pidfd(top.pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(top.pid), 0)) : -1);
    // Gone already; where the system gives no pidfd, its lock tells.
    if (top.pid > 0 && !pidfd.Valid() && errno == ESRCH) return std::nullopt;
    const bool by_lock = !pidfd.Valid();
    // The pid is the holder's only if it still holds the lock now.
    if (auto again = Highest(floor); !again || again->pid != top.pid || again->term != top.term) return std::nullopt;
    Account account = Connect(top);
    base::TimePoint stopped_since = base::TimePoint::max();  // max: running
    base::TimePoint running = base::Clock::now();
    bool told_informed = false;
    for (;;) {
      pollfd fds[3] = {{wake[0], POLLIN, 0}, {pidfd.Get(), POLLIN, 0}, {account.fd.Get(), POLLIN, 0}};
      const int n =
          poll(fds, 3, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kCheckEvery).count()));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (stop) return std::nullopt;
      if (fds[0].revents != 0) Drain(wake[0]);
      if (fds[2].revents != 0) {
        account.Read();
        if (account.handover.known && !told_informed) {
          told_informed = true;
          if (callbacks.informed) callbacks.informed(top.pid);
        }
      }
      // The holder's end: its pidfd, or, as it ends, its account and its lock
      // gone (the kernel lets go of both before it says the process ended).
      const bool dropped = fds[2].revents != 0 && !account.fd.Valid();
      std::optional<Lock> now_top;
      if (dropped || n == 0 || by_lock) now_top = Highest(floor);
      const bool gone = (dropped || n == 0 || by_lock) && !now_top;
      if (fds[1].revents != 0 || gone) {
        account.Read();
        // An account that ended well before its holder left things out.
        if (account.ended != base::TimePoint::max() && base::Clock::now() - account.ended > kEndMargin) {
          account.handover.known = false;
        }
        account.handover.holder_ended = true;
        account.handover.since = base::Clock::now();
        return std::move(account.handover);
      }
      // A holder that lost the key to another while it was stopped lets go
      // of its byte when it runs again, and drops its waiters: they look for
      // the new one (also once a second, for a holder without an account).
      if (now_top && (now_top->pid != top.pid || now_top->term != top.term)) return std::nullopt;
      if (n != 0 || top.pid <= 0) continue;
      if (!Stopped(top.pid)) {
        stopped_since = base::TimePoint::max();
        running = base::Clock::now();
        continue;
      }
      const base::TimePoint now = base::Clock::now();
      if (stopped_since == base::TimePoint::max()) stopped_since = now;
      if (now - stopped_since >= kStoppedGrace) {
        account.handover.since = running;
        return std::move(account.handover);
      }
    }
  }

  void Run() {
    for (;;) {
      if (held ? !Serve() : !Wait()) return;
    }
  }
};

Receiver::Receiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Receiver::Start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([impl = impl_] { impl->Run(); });
}

Receiver::~Receiver() {
  impl_->stop = true;
  impl_->Wake();
  if (!impl_->thread.joinable()) return;
  // Let go of from its own callback, the thread ends by itself, and the
  // rest with it.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

base::Result<std::unique_ptr<Receiver>> Receiver::Open(const std::string& key, Callbacks callbacks) {
  auto impl = std::make_shared<Impl>();
  // FNV-1a of the key: a short name of fixed length.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  impl->name = name;
  std::string folder;
  auto dir = OpenFolder(&folder);
  if (!dir) return base::Fail(dir.error());
  impl->file = Fd(openat(dir->Get(), (impl->name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!impl->file.Valid()) return base::Fail(Errno("open " + folder + "/" + impl->name + ".lock"));
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(Errno("pipe"));
  impl->callbacks = std::move(callbacks);
  // The account's socket is there before the key is held, so that a waiter
  // finds it as soon as it sees the lock.
  impl->Listen();
  // Settled at once where it can be: taken, or the holder named.
  if (auto top = impl->Highest(0)) {
    impl->floor = top->term;
    impl->holder = top->pid;
  } else {
    impl->Take(0);
  }
  WatchContinue(impl->wake[1]);
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

bool Receiver::Held() const {
  if (!impl_->held) return false;
  if (impl_->Highest(impl_->term)) {
    impl_->Wake();  // its thread says so
    return false;
  }
  // Its thread may have let go in between (the byte is then free, and no
  // higher one need be seen yet): held only if still so.
  return impl_->held;
}

long Receiver::HolderPid() const {
  if (impl_->held) {
    if (auto next = impl_->Highest(impl_->term)) return next->pid;
    if (impl_->held) return 0;
  }
  return impl_->holder;
}

long Receiver::Informed() const { return impl_->held ? -1 : impl_->informed.load(); }

void Receiver::Tell(bool taken, const std::string& key) {
  if (!impl_->held || key.empty() || key.find_first_of(" \n") != std::string::npos) return;
  const std::string line = (taken ? "T " : "A ") + key + "\n";
  std::shared_ptr<const Impl::Waiters> to;
  {
    std::lock_guard<std::mutex> lock(impl_->tell_mu);
    std::deque<std::string>& list = taken ? impl_->took : impl_->told;
    if (taken) std::erase(impl_->told, key);
    list.push_back(key);
    if (list.size() > kHandoverKeys) list.pop_front();
    // A waiter that comes later gets the lists above whole.
    if (impl_->has_joining) impl_->joining += line;
    to = impl_->served;
  }
  // Sent before the caller goes on to tell its agent: a line this short goes
  // into a socket whole or not at all.
  bool dropped = false;
  for (const auto& w : *to) {
    if (!w->bad && !Impl::SendAll(w->fd.Get(), line)) dropped = w->bad = true;
  }
  if (dropped) impl_->Wake();
}

}  // namespace tarvex::platform
