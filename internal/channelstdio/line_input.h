// LineInput splits the program's standard input into lines and hands them,
// one at a time and in order, to a consumer on the I/O loop's thread. A pipe
// or a socket is read on the loop itself; anything else (a file, a terminal,
// an input that shares its description with an output, Windows) on a thread
// of its own that passes what it reads to the loop. A consumer that cannot
// take a line now says so; reading then waits until it calls Resume, with
// that line kept. A line over kMaxLine bytes is not kept: the consumer gets a
// mark in its place, and the lines after it as usual.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/stdio.h"
#include "internal/transport/ioloop/loop.h"

namespace tarvex::channelstdio {

struct Line {
  std::string text;       // with its line feed, if it had one
  bool too_long = false;  // then `text` is empty
};

class LineInput {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{8} << 20;

  // Takes a line on the loop's thread; false to stop reading until Resume.
  // The line stays the consumer's to take when it returns true.
  using Take = std::function<bool(Line& line)>;
  // The end of the input (no error) or why reading failed; on the loop's
  // thread, once, after the last line was taken.
  using End = std::function<void(base::Status)>;

  // Reads descriptor `fd` on `loop` where it can, else `reader` on a thread.
  LineInput(const ioloop::Loop& loop, int fd, platform::Reader reader);
  // Stops reading. A thread still in a read that only the writer can end is
  // left to end with the process.
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // Called on the loop's thread once every line of one read has been taken
  // (not after a Take that said stop).
  using Taken = std::function<void()>;

  // Call once.
  void Start(Take take, End end, Taken taken = nullptr);
  // Reading goes on after Take said stop. Any thread.
  void Resume();

  struct State;

 private:
  ioloop::Loop loop_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvex::channelstdio
