#include "internal/codexrunner/runner.h"

#include <filesystem>
#include <system_error>

#include "internal/formats/text.h"
#include "internal/platform/process.h"

namespace tarvex::codexrunner {

using base::Context;
using base::Duration;
using base::Result;

using namespace std::chrono_literals;
using base::Error;
using base::Fail;

namespace {

constexpr std::int64_t kDefaultOutputLimit = 1 << 20;

}  // namespace

Result<std::size_t> LimitedBuffer::Write(std::string_view bytes) {
  if (limit_ <= 0) return Fail("buffer limit must be positive");
  std::int64_t room = limit_ - static_cast<std::int64_t>(buffer_.size());
  if (room > 0) buffer_.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, bytes.size()))));
  if (static_cast<std::int64_t>(bytes.size()) > std::max<std::int64_t>(room, 0)) truncated_ = true;
  return bytes.size();
}

std::string LimitedBuffer::String() const {
  return truncated_ ? std::string(formats::CutIncompleteTail(buffer_)) : buffer_;
}

namespace {

std::string Program(const std::string& command) {
  std::string program(formats::TrimSpace(command));
  return program.empty() ? "codex" : program;
}

// Whether `dir` or a folder above it holds a Git repository (.git is a
// folder, or a file in a worktree or submodule).
bool InsideGitRepository(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto p = std::filesystem::absolute(dir, ec); !ec && !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p / ".git", ec)) return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

}  // namespace

void Runner::WarnIfUnready(formats::Logger& logger) const {
  namespace fs = std::filesystem;
  const fs::path dir = workdir.empty() ? fs::path(".") : fs::path(workdir);
  const std::string program = Program(command);
  auto found = platform::LookPath(program);
  std::error_code ec;
  if (!found) {
    logger.Warn("Codex command not found", {formats::Attr("command", program), formats::Attr("error", found.error())});
  } else if (fs::path path(*found); !fs::exists(path.is_absolute() ? path : dir / path, ec)) {
    // A path is used as given, relative to the work directory.
    logger.Warn("Codex command not found", {formats::Attr("command", program), formats::Attr("error", "no such file")});
  }
  if (!InsideGitRepository(dir)) {
    logger.Warn("Codex work directory is not inside a Git repository; Codex refuses to run there",
                {formats::Attr("workdir", fs::absolute(dir, ec).string())});
  }
}

Result<std::string> Runner::Run(const Context& ctx, const std::string& prompt) const {
  const std::string program = Program(command);
  auto [run_ctx, release] = Context::WithTimeout(ctx, timeout > Duration::zero() ? timeout : Duration(30min));

  std::int64_t limit = output_limit > 0 ? output_limit : kDefaultOutputLimit;
  LimitedBuffer out(limit), err(limit);
  platform::ProcessSpec spec;
  spec.command = program;
  spec.args = {"exec"};
  // Codex's unattended mode: it may write inside the work directory, and
  // runs commands in its sandbox without asking.
  if (full_auto) spec.args.insert(spec.args.end(), {"--sandbox", "workspace-write"});
  spec.args.push_back("-");
  spec.dir = workdir;
  // The room's secret stays with this program; Codex has no use for it.
  spec.env = platform::EnvironWithout({"TARVEX_JOIN_TOKEN"});
  spec.input = prompt;
  // A write past the limit fails; the buffer keeps what fitted, and the cut
  // is what the limit is for.
  spec.on_stdout = [&out](std::string_view b) { (void)out.Write(b); };
  spec.on_stderr = [&err](std::string_view b) { (void)err.Write(b); };

  // Everything Codex prints goes to the room, which takes only valid UTF-8:
  // a stray byte becomes U+FFFD rather than losing the whole answer.
  auto st = platform::RunProcess(run_ctx, spec);
  if (!st) {
    if (auto done = run_ctx.Err()) return Fail(*done);
    std::string message = st.error().message() + ": " + std::string(formats::TrimSpace(err.String()));
    return Fail(Error::Wrap(formats::ToValidUtf8(message), st.error()));
  }
  return formats::ToValidUtf8(formats::TrimSpace(out.String()));
}

}  // namespace tarvex::codexrunner
