/*
 * Keeps a short list of open prompts and matches room messages against it. Request records a
 * prompt before it asks the room for its members, so an answer cannot come ahead of its entry; the
 * message itself is posted from the snapshot's callback. Message goes the other way: it parses the
 * text, checks the sender, takes the entry out, and only then notifies Claude Code and posts the
 * acknowledgement. The list is guarded by a mutex that is not held while the room or notify_ is
 * called.
 */
#include "internal/channelstdio/permissions.h"

#include <algorithm>

#include "internal/formats/json.h"
#include "internal/formats/text.h"
#include "internal/platform/stderr.h"

namespace tarvex::channelstdio {

namespace json = formats::json;
namespace v1 = ::velmora::v1;
using formats::Attr;

namespace {

// Does not fold case: ParseVerdict lower-cases what a person typed before asking, while Request
// passes the id as it came, so "ABCDE" is refused there.
bool IsRequestID(std::string_view id) {
  return id.size() == 5 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z' && c != 'l'; });
}

// A missing field and one that is not a string both come back empty, so Request needs only one
// test for either.
std::string Field(const json::Value& params, const char* name) {
  auto it = params.find(name);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<Verdict> ParseVerdict(std::string_view text) {
  std::string_view t = formats::TrimSpace(text);
  const std::size_t gap = t.find_first_of(" \t\r\n\f\v");
  if (gap == std::string_view::npos) return std::nullopt;
  const std::string word = formats::ToLower(std::string(t.substr(0, gap)));
  // All that follows the first gap is taken as the id: "yes abcde thanks" leaves "abcde thanks",
  // twelve characters, which IsRequestID refuses.
  const std::string id = formats::ToLower(std::string(formats::TrimSpace(t.substr(gap))));
  if (!IsRequestID(id)) return std::nullopt;
  if (word == "y" || word == "yes") return Verdict{"allow", id};
  if (word == "n" || word == "no") return Verdict{"deny", id};
  return std::nullopt;
}

std::string PermissionLine(const std::string& id, const std::string& behavior) {
  const std::string params = json::ObjectWriter().AddString("behavior", behavior).AddString("request_id", id).Finish();
  return json::ObjectWriter()
             .AddString("jsonrpc", "2.0")
             .AddString("method", "notifications/claude/channel/permission")
             .AddEncoded("params", params)
             .Finish() +
         "\n";
}

PermissionRelay::PermissionRelay(localbridge::RoomOps& room, std::vector<std::string> approvers, base::Duration ttl,
                                 Notify notify)
    : room_(room), approvers_(std::move(approvers)), ttl_(ttl), notify_(std::move(notify)) {}

void PermissionRelay::Request(std::string_view params) {
  auto v = json::Decode(params);
  if (!v || !v->is_object()) return;
  const std::string id = Field(*v, "request_id");
  const std::string tool = Field(*v, "tool_name");
  if (!IsRequestID(id) || tool.empty()) {
    platform::StderrLogger()->Info("Tarvex permission prompt ignored: not in the expected form");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(Open{id, tool, base::After(ttl_)});
    // One entry went in, so dropping one keeps the bound: the 33rd prompt pushes out the first. A
    // later answer to a dropped prompt is logged as having no such prompt open, not as expired.
    if (open_.size() > kMaxOpen) open_.pop_front();
  }
  const std::string description = Field(*v, "description");
  const std::string preview = Field(*v, "input_preview");
  // The approvers by the names the room shows, as people mention them.
  room_.StartSnapshot(base::Context::Background(),
                      [self = shared_from_this(), id, tool, description, preview](base::Result<v1::RoomSnapshot> snap) {
                        std::string names;
                        const std::string agent = self->room_.GetStatus().principal_id;
                        for (const std::string& who : self->approvers_) {
                          if (who == agent) continue;  // it cannot approve
                          std::string name = who;
                          // Without a snapshot, or for an approver who is not among the members or
                          // has no display name, the principal id is mentioned instead.
                          if (snap) {
                            for (const auto& m : snap->members()) {
                              if (m.principal_id() == who && !m.display_name().empty()) name = m.display_name();
                            }
                          }
                          names += (names.empty() ? "@" : " @") + name;
                        }
                        self->Post("Claude Code asks to use " + tool + (description.empty() ? "" : ": " + description) +
                                   "\nInput: " + preview + "\n" + names + ": answer \"yes " + id +
                                   "\" to allow it or \"no " + id + "\" to deny it.");
                      });
}

void PermissionRelay::Post(const std::string& text) {
  room_.StartPostMessage(base::Context::Background(), text, [](base::Status st) {
    if (!st) {
      // The terminal's own prompt still decides.
      platform::StderrLogger()->Warn("Tarvex permission message not posted", {Attr("error", st.error())});
    }
  });
}

// Finds and removes under one lock, so two answers arriving on different threads cannot both get
// the same entry. An expired entry is removed as well, so a second late answer finds nothing.
// `*expired` is written only when the id was found: the caller must set it to false first.
std::optional<PermissionRelay::Open> PermissionRelay::Take(const std::string& id, bool* expired) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.id == id; });
  if (it == open_.end()) return std::nullopt;
  Open found = *it;
  open_.erase(it);
  *expired = base::Clock::now() >= found.expires;
  if (*expired) return std::nullopt;
  return found;
}

void PermissionRelay::Message(const v1::RoomMessage& message) {
  auto verdict = ParseVerdict(message.text());
  // Ordinary talk comes through here too, so a message that is no verdict is passed over without a
  // log line.
  if (!verdict) return;
  const std::string& sender = message.sender_principal_id();
  auto log = platform::StderrLogger();
  // The agent never answers its own prompts, whatever the list says: what
  // it posts is what the room's text made it post.
  const bool self = sender == room_.GetStatus().principal_id;
  if (self || std::find(approvers_.begin(), approvers_.end(), sender) == approvers_.end()) {
    log->Info("Tarvex permission answer ignored: not an approver",
              {Attr("sender_id", sender), Attr("request_id", verdict->id)});
    return;
  }
  bool expired = false;
  // Comes after the sender check because Take uses the prompt up: another member's answer must not
  // reach it, or the approver's own would find nothing open.
  auto open = Take(verdict->id, &expired);
  if (!open) {
    log->Info(expired ? "Tarvex permission answer ignored: the prompt expired"
                      : "Tarvex permission answer ignored: no such prompt open",
              {Attr("sender_id", sender), Attr("request_id", verdict->id)});
    return;
  }
  // Claude Code is told first, so the decision stands even if the acknowledgement below cannot be
  // posted.
  notify_(PermissionLine(open->id, verdict->behavior));
  log->Info("Tarvex permission answered",
            {Attr("sender_id", sender), Attr("request_id", open->id), Attr("behavior", verdict->behavior)});
  Post(std::string(verdict->behavior == "allow" ? "Allowed" : "Denied") + " " + open->tool + " (" + open->id + ").");
}

}  // namespace tarvex::channelstdio
