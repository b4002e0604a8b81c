// A Loop is the thread that does the program's network work. Connections made
// on it read, write and time out there; so do the functions posted to it and
// its timers. They run one at a time, in the order they were posted, and must
// not wait. No library type appears in this header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace tarvex::ioloop {

class Loop {
 public:
  // Starts the thread. A function that fails with an exception is reported
  // to `fault` (on the loop's thread) and the loop goes on.
  static std::shared_ptr<Loop> New(std::function<void(const std::string&)> fault = nullptr);

  // Ends the thread, once what was posted and the network operations still
  // on their way (their sockets closed by then) have run. May run on the
  // loop's own thread (the last owner let go there): the thread then ends on
  // its own.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `fn` on the loop's thread. Does not wait.
  void Post(std::function<void()> fn);
  // Whether the caller is the loop's thread.
  bool InLoop() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Loop(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A one-shot timer on a Loop. Its calls may come from any thread; the
// function runs on the loop's thread, unless Cancel or a later At came
// first. Destroying the timer cancels it.
class Timer {
 public:
  explicit Timer(const std::shared_ptr<Loop>& loop);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fn` at `when`, in place of what was set before.
  void At(base::TimePoint when, std::function<void()> fn);
  void Cancel();

  struct State;

 private:
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvex::ioloop

namespace tarvex::ioloop {

// Reads a descriptor the program does not own (standard input) on a Loop, a
// chunk at a time, for as long as the reader lives. Only a pipe or a socket
// that no standard output shares can be read so (reading makes it
// non-blocking); elsewhere (a file, a terminal, one socket for input and
// output, Windows) Open gives null and the caller reads on a thread of its
// own.
class DescriptorReader {
 public:
  // Takes each chunk read, on the loop's thread; returns false to stop
  // reading until Resume. An exception it throws ends the input as a read
  // error would.
  using Data = std::function<bool(std::string_view chunk)>;
  // The end of the input (no error) or why reading failed; called once.
  using End = std::function<void(base::Status)>;

  static std::unique_ptr<DescriptorReader> Open(std::shared_ptr<Loop> loop, int fd);
  // Stops reading and gives the descriptor back as it was found.
  ~DescriptorReader();
  DescriptorReader(const DescriptorReader&) = delete;
  DescriptorReader& operator=(const DescriptorReader&) = delete;

  void Start(Data data, End end);
  // Reads on after `data` said stop. Any thread.
  void Resume();

  struct State;

 private:
  DescriptorReader(std::shared_ptr<Loop> loop, std::shared_ptr<State> state);
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvex::ioloop
