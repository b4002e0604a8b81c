// Claude Code's permission prompts relayed to the room, and the answers of
// the room's approvers back. A prompt becomes one room message that names
// the tool, what it would do and its input, and asks the approvers by name to
// answer "yes abcde" or "no abcde"; an approver's answer for a prompt still
// open becomes the notifications/claude/channel/permission Claude Code waits
// for, and is acknowledged in the room. Anything else in that form (another
// member's answer, an unknown or answered id, an answer after the prompt
// expired) is only logged. While the room is away a prompt is not relayed,
// and the terminal's own prompt decides.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/sync.h"
#include "internal/localbridge/room.h"

namespace tarvex::channelstdio {

class PermissionRelay : public std::enable_shared_from_this<PermissionRelay> {
 public:
  // Prompts open at once; a newer one expires the oldest.
  static constexpr std::size_t kMaxOpen = 32;

  // Takes one notification line for Claude Code.
  using Notify = std::function<void(std::string line)>;

  PermissionRelay(localbridge::RoomOps& room, std::vector<std::string> approvers, base::Duration ttl, Notify notify);

  // The params of a notifications/claude/channel/permission_request.
  void Request(std::string_view params);
  // A message posted in the room. Any thread.
  void Message(const velmora::v1::RoomMessage& message);

 private:
  struct Open {
    std::string id;
    std::string tool;
    base::TimePoint expires;
  };
  // The open prompt `id`, taken; none when unknown, answered or expired
  // (then `*expired` says which).
  std::optional<Open> Take(const std::string& id, bool* expired);
  void Post(const std::string& text);

  localbridge::RoomOps& room_;
  const std::vector<std::string> approvers_;
  const base::Duration ttl_;
  Notify notify_;
  std::mutex mu_;  // guards open_
  std::deque<Open> open_;
};

// A verdict: the whole message is "y", "yes", "n" or "no" and a prompt's id
// (five letters, a to z without l), in any case, with spaces around. The
// behavior ("allow" or "deny") and the id, lower-cased.
struct Verdict {
  std::string behavior;
  std::string id;
};
std::optional<Verdict> ParseVerdict(std::string_view text);

// The notification line that answers prompt `id`.
std::string PermissionLine(const std::string& id, const std::string& behavior);

}  // namespace tarvex::channelstdio
