#include "internal/codexrunner/runner.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "internal/formats/json.h"
#include "internal/formats/text.h"
#include "internal/platform/console.h"
#include "internal/platform/process.h"
#include "internal/platform/random.h"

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

namespace {

// What Codex's --json event stream said.
struct Events {
  bool stream = false;  // standard output was such a stream
  std::string thread_id;
  std::string last_message;
  bool completed = false;
  std::string failure;  // turn.failed's message
  std::optional<Usage> usage;
};

std::uint64_t Count(const formats::json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return 0;
  const double d = it->get<double>();  // the decoder reads numbers as doubles
  return d > 0 && d < 1.8e19 ? static_cast<std::uint64_t>(d) : 0;
}

std::string Text(const formats::json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

void TakeEvent(const formats::json::Value& ev, Events* out) {
  const std::string type = Text(ev, "type");
  if (type == "thread.started" && out->thread_id.empty()) {
    out->thread_id = Text(ev, "thread_id");
  } else if (type == "item.completed") {
    auto item = ev.find("item");
    if (item != ev.end() && item->is_object() && Text(*item, "type") == "agent_message") {
      out->last_message = Text(*item, "text");
    }
  } else if (type == "turn.completed") {
    out->completed = true;
    if (auto usage = ev.find("usage"); usage != ev.end() && usage->is_object()) {
      out->usage = Usage{Count(*usage, "input_tokens"), Count(*usage, "output_tokens")};
    }
  } else if (type == "turn.failed") {
    if (auto error = ev.find("error"); error != ev.end() && error->is_object()) out->failure = Text(*error, "message");
    if (out->failure.empty()) out->failure = "the turn failed";
  }
}

// The events of standard output; not a stream when its first line is not
// a JSON object with a "type".
Events ParseEvents(const std::string& output) {
  Events out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line = formats::TrimSpace(std::string_view(output).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto ev = formats::json::Decode(line);
    const bool event = ev && ev->is_object() && ev->contains("type") && (*ev)["type"].is_string();
    if (!event) {
      if (!out.stream) return Events{};
      continue;  // a line cut at the output limit, say
    }
    out.stream = true;
    TakeEvent(*ev, &out);
  }
  return out;
}

// A folder only this user can read, for the answer and the schema; removed
// with it.
struct PrivateDir {
  std::filesystem::path path;
  PrivateDir() {
    unsigned char bytes[8];
    int err = 0;
    if (!platform::FillRandom(bytes, sizeof bytes, &err)) return;
    std::string name = "tarvex-codex-";
    for (unsigned char b : bytes) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec) / name;
    if (ec || !std::filesystem::create_directory(p, ec) || ec) return;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
    path = p;
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
};

std::string ReadFile(const std::filesystem::path& p, std::size_t limit) {
  std::ifstream in(p, std::ios::binary);
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

bool WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

std::string ShortCause(const std::string& text) {
  std::string_view rest = formats::TrimSpace(text);
  const std::size_t nl = rest.find_last_of('\n');
  std::string_view line = formats::TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
  if (line.size() > kMaxCause) line = formats::CutIncompleteTail(line.substr(0, kMaxCause));
  return formats::ToValidUtf8(line);
}

Outcome Runner::Execute(const Context& ctx, const Request& request) const {
  const std::string program = Program(command);
  auto [run_ctx, release] = Context::WithTimeout(ctx, timeout > Duration::zero() ? timeout : Duration(30min));

  std::int64_t limit = output_limit > 0 ? output_limit : kDefaultOutputLimit;
  LimitedBuffer out(limit), err(limit);
  platform::ProcessSpec spec;
  spec.command = program;
  spec.args = {"exec"};
  PrivateDir dir;
  std::filesystem::path answer_file;
  if (event_stream) {
    // Nothing to approve: the program runs Codex unattended, and so its
    // standard error stays quiet on success.
    spec.args.insert(spec.args.end(), {"--json", "-c", "approval_policy=\"never\""});
  }
  // Codex's unattended mode: it may write inside the work directory, and
  // runs commands in its sandbox without asking.
  if (full_auto) spec.args.insert(spec.args.end(), {"--sandbox", "workspace-write"});
  if (event_stream && !dir.path.empty()) {
    answer_file = dir.path / "answer.txt";
    spec.args.insert(spec.args.end(), {"-o", answer_file.string()});
    if (!request.output_schema.empty() && WriteFile(dir.path / "schema.json", request.output_schema)) {
      spec.args.insert(spec.args.end(), {"--output-schema", (dir.path / "schema.json").string()});
    }
  }
  // Options before "resume" apply to the resumed thread too.
  if (event_stream && !request.resume_thread.empty())
    spec.args.insert(spec.args.end(), {"resume", request.resume_thread});
  spec.args.push_back("-");
  spec.dir = workdir;
  // The room's secret stays with this program; Codex has no use for it.
  // Nor the server URL, when it carries a password or a token.
  std::vector<std::string> secret = {"TARVEX_JOIN_TOKEN"};
  if (auto server = platform::Getenv("TARVEX_SERVER"); server && formats::URLHasSecrets(*server)) {
    secret.push_back("TARVEX_SERVER");
  }
  spec.env = platform::EnvironWithout(secret);
  spec.input = request.prompt;
  // A write past the limit fails; the buffer keeps what fitted, and the cut
  // is what the limit is for.
  spec.on_stdout = [&out](std::string_view b) { (void)out.Write(b); };
  spec.on_stderr = [&err](std::string_view b) { (void)err.Write(b); };

  Outcome outcome;
  auto st = platform::RunProcess(run_ctx, spec);
  outcome.error_output = formats::ToValidUtf8(err.String());
  const Events events = event_stream ? ParseEvents(out.String()) : Events{};
  outcome.thread_id = events.thread_id;
  outcome.usage = events.usage;
  const bool asked = event_stream && !request.resume_thread.empty();
  if (auto done = run_ctx.Err(); done && (!st || !events.completed)) {
    outcome.status = Fail(*done);
    return outcome;
  }
  if (asked && (events.thread_id.empty() ? !st : events.thread_id != request.resume_thread)) {
    outcome.resume_refused = true;
  }
  // Everything Codex says goes to the room, which takes only valid UTF-8: a
  // stray byte becomes U+FFFD rather than losing the whole answer.
  const std::string cause = !events.failure.empty() ? ShortCause(events.failure) : ShortCause(outcome.error_output);
  if (!st) {
    outcome.status = Fail(Error::Wrap(formats::ToValidUtf8(st.error().message() + ": " + cause), st.error()));
    return outcome;
  }
  if (events.stream && !events.completed) {
    outcome.status = Fail(events.failure.empty() ? std::string("Codex ended without finishing its turn") : cause);
    return outcome;
  }
  std::string answer;
  if (events.stream) {
    if (!answer_file.empty()) answer = ReadFile(answer_file, static_cast<std::size_t>(limit));
    if (formats::TrimSpace(answer).empty()) answer = events.last_message;
  } else {
    answer = out.String();
  }
  outcome.answer = formats::ToValidUtf8(formats::TrimSpace(answer));
  return outcome;
}

Result<std::string> Runner::Run(const Context& ctx, const std::string& prompt) const {
  Outcome outcome = Execute(ctx, Request{.prompt = prompt});
  if (!outcome.status) return Fail(outcome.status.error());
  return outcome.answer;
}

}  // namespace tarvex::codexrunner
