// One run of the Codex command-line agent: the prompt on standard input,
// "exec [--sandbox workspace-write] -" as arguments, a time limit, and the
// first output_limit bytes of each output stream kept. The answer is what
// Codex printed on standard output, trimmed.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/formats/logger.h"

namespace tarvex::codexrunner {

struct Runner {
  std::string command;          // blank: "codex"
  std::string workdir;          // empty: our own working directory
  base::Duration timeout{};     // zero or less: 30 minutes
  std::int64_t output_limit{};  // zero or less: 1 MiB per stream
  bool full_auto = false;       // unattended: --sandbox workspace-write

  // Runs Codex once. Fails with "context deadline exceeded" after the time
  // limit, "context canceled" when ctx ends, or "<failure>: <trimmed stderr>".
  // Invalid UTF-8 in the answer or the error becomes U+FFFD.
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
