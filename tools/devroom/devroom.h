// The development room: in-memory rooms served over the room protocol, and a
// line console that acts as the human member "You" of one of them. The
// console names agents as people do, by display name (any case) or principal
// ID; fed from a script rather than typed, it waits for the agents a command
// names to join, and at the end lets the work in flight settle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/testing/fake_room.h"
#include "internal/testing/room_model.h"

namespace tarvex::devroom {

namespace v1 = ::velmora::v1;

// The principal ID of the console's human member.
extern const char* const kHuman;
extern const char* const kHelp;

// The principal ID of the one member of `room` that `who` names: a principal
// ID, or a display name compared without regard to case. An unknown or
// ambiguous name is an error whose message is one line listing the members
// present.
base::Result<std::string> ResolveMember(const v1::RoomSnapshot& room, const std::string& who);

// Opens the listening socket, playing `script` on every connection from the
// first one on. The error message is one line a person can act on (a port in
// use names the port and --port).
base::Result<std::unique_ptr<testing::FakeRoom>> Listen(const std::string& host, const std::string& port,
                                                        testing::FakeRoom::Script script);

class DevRoom {
 public:
  struct Options {
    std::string token;
    std::string room = "demo";
    // Commands wait for the agents they name (input from a script).
    bool wait_for_agents = false;
    std::chrono::milliseconds join_wait{30000};
  };
  explicit DevRoom(Options options);

  // What the server plays on every connection.
  testing::FakeRoom::Script Script();

  // Runs one console line; false to stop.
  bool Console(const std::string& line);
  // Waits until no task of the console's room is being worked or reviewed
  // by a member present (a task with reviewers is done once approved), or
  // `limit` passes; true when settled.
  bool Settle(std::chrono::milliseconds limit);
  // True while a task of the console's room is being worked or reviewed by
  // a member present.
  bool Busy();
  // Ends every wait at once (an interrupt).
  void Interrupt();

  void Print(const std::string& text);

 private:
  struct Session {
    std::string principal, name, room;
    bool hello = false;
  };

  testing::RoomModel& Room(const std::string& id);
  std::string NameOf(const std::string& room, const std::string& principal);
  void Broadcast(const std::string& room, const v1::RoomEvent& ev);
  void LogTask(const std::string& room, const v1::TaskEvent& change, const std::string& what);
  void LogMessage(const std::string& room, const v1::RoomMessage& m);
  base::Result<v1::TaskEvent> Command(const std::string& room, const std::string& actor, const v1::TaskCommand& cmd);
  void OnEnvelope(testing::RoomConn& c, const v1::Envelope& env);
  // OnEnvelope's steps: a hello, a join, and what a member of a room may send.
  void Hello(testing::RoomConn& c, const v1::Envelope& env, Session s);
  void Join(testing::RoomConn& c, const v1::Envelope& env, const Session& s);
  void InRoom(testing::RoomConn& c, const v1::Envelope& env, const Session& s);
  void OnClose(testing::RoomConn& c);
  // Resolves `who` in the console's room, first waiting for it to join when
  // commands wait for agents.
  base::Result<std::string> Resolve(const std::string& who);
  bool InFlight(const v1::RoomSnapshot& snap) const;
  // A message naming an online agent that the agent has not answered yet.
  bool MentionUnanswered(const v1::RoomSnapshot& snap) const;
  // Notes an agent's post made while it had no work of its own in hand:
  // such a post answers the mentions before it.
  void NotePost(const std::string& room, const std::string& principal, const v1::RoomMessage& posted);
  // Wakes the console's waits after the room changed.
  void Changed();
  // The console's commands.
  void Task(const std::string& rest);
  void Say(const std::string& text);
  void Change(const std::string& verb, v1::TaskCommandType type, const std::string& rest);
  void PrintMembers();
  void PrintTasks();
  // The command a console verb for a task change stands for.
  static std::optional<v1::TaskCommandType> TaskVerb(const std::string& verb);

  Options options_;
  mutable std::mutex mu_;  // sessions_, rooms_ and answered_
  std::map<const void*, std::pair<testing::RoomConn, Session>> sessions_;
  std::map<std::string, std::string> answered_;  // agent -> its last post made with no work in hand
  std::map<std::string, std::unique_ptr<testing::RoomModel>> rooms_;
  std::mutex print_mu_;
  std::mutex wait_mu_;  // changes_ and interrupted_
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  bool interrupted_ = false;
};

}  // namespace tarvex::devroom
