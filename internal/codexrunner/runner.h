// One run of the Codex command-line agent: the prompt on standard input, a
// time limit, and the first output_limit bytes of each output stream kept.
// With the event stream on, Codex runs as "exec --json -c
// approval_policy="never" [--sandbox workspace-write] -o FILE
// [--output-schema FILE] [resume THREAD] -": the answer is its last message
// (the -o file, else the last agent_message event), success needs its
// turn.completed event, and the stream tells the thread and its token use.
// A command whose output is not such a stream, or with the stream off
// ("exec [--sandbox workspace-write] -"), answers with its standard output,
// trimmed. A failure's message is one short cause, never Codex's whole
// standard error (its transcript: commands it ran and their output).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/formats/logger.h"

namespace tarvex::codexrunner {

// What one run asks of Codex.
struct Request {
  std::string prompt;
  std::string resume_thread;  // continue this thread (event stream only)
  std::string output_schema;  // the answer's JSON Schema (event stream only)
};

// A thread's running token totals, as Codex reports them.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

struct Outcome {
  base::Status status = base::Ok();  // a failure's message is its short cause
  std::string answer;
  std::string thread_id;  // the thread the run used, when the stream tells
  std::optional<Usage> usage;
  // A thread was asked for and Codex could not continue it (an unknown id,
  // another Codex home) or started another.
  bool resume_refused = false;
  std::string error_output;  // standard error, bounded, for the log
};

// A cause as the room is told it: the last non-empty line, trimmed, at most
// kMaxCause bytes.
inline constexpr std::size_t kMaxCause = 300;
std::string ShortCause(const std::string& text);

struct Runner {
  std::string command;          // blank: "codex"
  std::string workdir;          // empty: our own working directory
  base::Duration timeout{};     // zero or less: 30 minutes
  std::int64_t output_limit{};  // zero or less: 1 MiB per stream
  bool full_auto = false;       // unattended: --sandbox workspace-write
  bool event_stream = false;    // --json and the rest, above

  // Runs Codex once as the request says.
  Outcome Execute(const base::Context& ctx, const Request& request) const;

  // Runs Codex once with the prompt alone. Fails with "context deadline
  // exceeded" after the time limit, "context canceled" when ctx ends, or
  // "<failure>: <cause>", the cause being the turn's failure or the last
  // line of standard error. Invalid UTF-8 in the answer or the error
  // becomes U+FFFD.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& prompt) const;

  // Logs a warning for each thing that would make every run fail, found
  // without running Codex: the command cannot be found, or the work
  // directory is not inside a Git repository (Codex refuses to work there).
  void WarnIfUnready(formats::Logger& logger) const;
};

// Keeps the first `limit` bytes written to it and drops the rest silently.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(std::int64_t limit) : limit_(limit) {}
  base::Result<std::size_t> Write(std::string_view bytes);
  // The kept bytes; when the limit cut a character short, without that
  // partial character.
  std::string String() const;

 private:
  std::string buffer_;
  std::int64_t limit_;
  bool truncated_ = false;
};

}  // namespace tarvex::codexrunner
