// One run of the Codex command-line agent for one ChannelEvent: the prompt on
// standard input, "exec [--full-auto] -" as arguments, a time limit, and the
// first OutputLimit bytes of each output stream kept. The answer is what
// Codex printed on standard output, trimmed.
#pragma once

#include <cstdint>
#include <string>

#include "internal/localbridge/runtime.h"

namespace tarvex::codexrunner {

using localbridge::ChannelEvent;
using base::Context;
using base::Duration;
using base::Result;

struct Runner {
  std::string Command;         // blank: "codex"
  std::string Workdir;         // empty: our own working directory
  Duration Timeout{};          // zero or less: 30 minutes
  std::int64_t OutputLimit{};  // zero or less: 1 MiB per stream
  bool FullAuto = false;

  // Runs Codex once. Fails with "context deadline exceeded" after the time
  // limit, "context canceled" when ctx ends, or "<failure>: <trimmed stderr>".
  // Invalid UTF-8 in the answer or the error becomes U+FFFD.
  Result<std::string> Run(const Context& ctx, const ChannelEvent& event) const;
};

// The prompt for an event: preamble, the instruction for its "event_type",
// then its content.
std::string promptFor(const ChannelEvent& event);

// The verdict on the first line of a review answer.
struct Decision {
  bool approved = false;
  bool decided = false;
};
Decision ReviewDecision(const std::string& answer);

// Keeps the first `limit` bytes written to it and drops the rest silently.
class limitedBuffer {
 public:
  explicit limitedBuffer(std::int64_t limit) : limit_(limit) {}
  Result<std::size_t> Write(std::string_view bytes);
  // The kept bytes; when the limit cut a character short, without that
  // partial character.
  std::string String() const;

 private:
  std::string buffer_;
  std::int64_t limit_;
  bool truncated_ = false;
};

}  // namespace tarvex::codexrunner
