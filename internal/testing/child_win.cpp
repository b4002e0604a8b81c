/*
 * Runs a child process with its standard streams on pipes and lets a test talk to it under
 * timeouts. The constructor starts the process and two reader threads, which append to the buffers
 * under the mutex; ReadLine, Wait and WaitStderr sleep until the buffers or the end flags satisfy
 * them. Standard input and the exit status are used without the lock, so one thread at a time must
 * drive a Child.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/platform/process.h"
#include "internal/platform/win32.h"
#include "internal/testing/child.h"

namespace tarvex::testing {

namespace win32 = platform::win32;

// Two threads read the child's output into buffers; the waits below sleep on
// a condition variable until a thread adds something or a stream ends.
struct Child::Impl {
  win32::Spawned child;
  win32::Handle in, out, err;
  std::mutex mu;
  std::condition_variable changed;
  std::string out_buf, err_buf;
  bool out_open = true, err_open = true;
  // Empty until Wait has seen the process exit; Signal and the destructor take an empty value to
  // mean it may still run.
  std::optional<int> status;
  std::thread out_reader, err_reader;

  void Read(HANDLE h, std::string& buf, bool& open) {
    char chunk[65536];
    DWORD got = 0;
    // ReadFile blocks outside the lock, so waiting threads can look at the buffers meanwhile. It
    // fails once the last write end of the pipe is closed, which ends the loop.
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr)) {
      std::lock_guard<std::mutex> lock(mu);
      buf.append(chunk, got);
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu);
    open = false;
    changed.notify_all();
  }
};

Child::Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
             const std::vector<std::string>& drop_env)
    : impl_(std::make_unique<Impl>()) {
  auto in = win32::MakePipe(0);
  auto out = win32::MakePipe(1);
  auto err = win32::MakePipe(1);
  if (!in || !out || !err) return;
  std::vector<std::string> env = platform::EnvironWithout(drop_env);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto started = win32::Spawn(path, args, env, "", in->read.Get(), out->write.Get(), err->write.Get());
  // The parent must give up its copies of the child's ends: while it held a write end, the readers
  // would not see the output end.
  in->read.Reset();
  out->write.Reset();
  err->write.Reset();
  impl_->in = std::move(in->write);
  impl_->out = std::move(out->read);
  impl_->err = std::move(err->read);
  if (started) {
    impl_->child = std::move(*started);
    pid_ = static_cast<int>(GetProcessId(impl_->child.process.Get()));
  } else {
    impl_->in.Reset();  // the readers see the end at once
  }
  Impl* impl = impl_.get();
  impl_->out_reader = std::thread([impl] { impl->Read(impl->out.Get(), impl->out_buf, impl->out_open); });
  impl_->err_reader = std::thread([impl] { impl->Read(impl->err.Get(), impl->err_buf, impl->err_open); });
}

Child::~Child() {
  if (impl_->child.process && !impl_->status) win32::Kill(impl_->child);
  impl_->in.Reset();
  // The job's end closes the output pipes, which ends the readers.
  impl_->child.job.Reset();
  impl_->out_reader.join();
  impl_->err_reader.join();
}

bool Child::Write(const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    DWORD wrote = 0;
    if (!impl_->in || !WriteFile(impl_->in.Get(), rest.data(), static_cast<DWORD>(rest.size()), &wrote, nullptr)) {
      return false;
    }
    rest.remove_prefix(wrote);
  }
  return true;
}

void Child::CloseStdin() { impl_->in.Reset(); }

// Takes one line off out_buf, without its newline. With "a\nb" buffered it returns "a"; once the
// stream has ended, the next call returns nothing and "b" stays in the buffer.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  std::size_t nl = std::string::npos;
  impl_->changed.wait_for(lock, timeout, [&] {
    nl = impl_->out_buf.find('\n');
    return nl != std::string::npos || !impl_->out_open;
  });
  if (nl == std::string::npos) return std::nullopt;
  std::string line = impl_->out_buf.substr(0, nl);
  impl_->out_buf.erase(0, nl + 1);
  return line;
}

void Child::Signal(int) {
  // The event goes to a process group, named by its leader's id, so the child has to lead its own
  // group. The signal number is ignored.
  if (pid_ > 0 && !impl_->status) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (!impl_->child.process) return std::nullopt;
  if (!impl_->status) {
    // A negative timeout becomes 0, a mere poll; cast as it is, -1 would turn into INFINITE.
    auto ms = static_cast<DWORD>(std::max<long long>(0, timeout.count()));
    if (WaitForSingleObject(impl_->child.process.Get(), ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(impl_->child.process.Get(), &code);
    impl_->status = static_cast<int>(code);
  }
  // The rest of the output, once the streams end.
  std::unique_lock<std::mutex> lock(impl_->mu);
  // A descendant may still hold the pipes after the exit, so this wait is capped at five seconds
  // and the status is returned either way.
  impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !impl_->out_open && !impl_->err_open; });
  return impl_->status;
}

bool Child::WaitStderr(const std::string& needle, int count, std::chrono::milliseconds timeout) {
  auto seen = [&] {
    int n = 0;
    // Searching on from p + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto p = impl_->err_buf.find(needle); p != std::string::npos; p = impl_->err_buf.find(needle, p + 1)) ++n;
    return n >= count;
  };
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->changed.wait_for(lock, timeout, [&] { return seen() || !impl_->err_open; });
  return seen();
}

std::string Child::Stderr() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->err_buf;
}

}  // namespace tarvex::testing
