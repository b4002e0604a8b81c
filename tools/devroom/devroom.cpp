// tarvex-devroom: a small room server for trying tarvex-local on one machine
// and for end-to-end tests. It serves the room protocol on a loopback
// WebSocket with in-memory rooms, checks the join token, and offers a line
// console on standard input that acts as a human member of the room.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/ids/ids.h"
#include "internal/formats/flags.h"
#include "internal/platform/signals.h"
#include "internal/formats/text.h"
#include "internal/testing/fake_room.h"
#include "internal/testing/room_model.h"

namespace tarvex::devroom {

namespace v1 = ::velmora::v1;
using testing::RoomConn;
using testing::RoomModel;

const char* kHuman = "human-1";

const char* kHelp =
    "Commands (you are the human member \"You\" of the console's room):\n"
    "  say <text>                          post a message (mention agents with @Name)\n"
    "  task <agent> [--review <a,b>] <goal> create a task assigned to an agent\n"
    "  approve <task-id> [summary]         approve the review of a task\n"
    "  changes <task-id> [summary]         request changes on a task\n"
    "  start|complete|block|cancel <task-id> move a task yourself\n"
    "  members                             list the room's members\n"
    "  tasks                               list the room's tasks\n"
    "  help                                this text\n"
    "  quit                                stop the room (so does end of input)\n"
    "Agents are named by display name or principal ID.\n";

class DevRoom {
 public:
  DevRoom(std::string token, std::string room) : token_(std::move(token)), console_room_(std::move(room)) {
    Room(console_room_);
  }

  testing::FakeRoom::Script Script() {
    testing::FakeRoom::Script s;
    s.on_envelope = [this](RoomConn& c, const v1::Envelope& env) { OnEnvelope(c, env); };
    s.on_close = [this](RoomConn& c) { OnClose(c); };
    return s;
  }

  // Runs one console line; false to stop.
  bool Console(const std::string& line);

  void Print(const std::string& text) {
    std::lock_guard<std::mutex> lock(print_mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  struct Session {
    std::string principal, name, room;
    bool hello = false;
  };

  RoomModel& Room(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = rooms_[id];
    if (!slot) {
      slot = std::make_unique<RoomModel>(id);
      slot->SetMember(kHuman, v1::SUBJECT_TYPE_HUMAN, "You", true);
    }
    return *slot;
  }

  std::string NameOf(const std::string& room, const std::string& principal) {
    const v1::RoomSnapshot snap = Room(room).Snapshot();
    for (const auto& m : snap.members()) {
      if (m.principal_id() == principal) return m.display_name().empty() ? principal : m.display_name();
    }
    return principal;
  }

  void Broadcast(const std::string& room, const v1::RoomEvent& ev) {
    auto env = testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_EVENT, ev);
    std::vector<RoomConn> targets;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [key, entry] : sessions_) {
        if (entry.second.room == room) targets.push_back(entry.first);
      }
    }
    for (auto& c : targets) c.Send(env);
  }

  void LogTask(const std::string& room, const v1::TaskEvent& change, const std::string& what) {
    const v1::Task& t = change.task();
    std::string line = "[" + room + "] " + t.task_id() + " " + what + " by " + NameOf(room, change.actor_principal_id()) +
                       ": " + protocol::TaskStatusName(t.status()) + ", " +
                       protocol::ReviewStatusName(t.review_status()) + ", version " + std::to_string(t.version()) + "\n";
    Print(line);
  }

  void LogMessage(const std::string& room, const v1::RoomMessage& m) {
    std::string text = m.text();
    for (std::size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 5)) text.replace(p, 1, "\n    ");
    Print("[" + room + "] " + NameOf(room, m.sender_principal_id()) + ": " + text + "\n");
  }

  // Applies a task command for `actor` and tells the room.
  base::Result<v1::TaskEvent> Command(const std::string& room, const std::string& actor, const v1::TaskCommand& cmd) {
    auto change = Room(room).Apply(actor, cmd);
    if (!change) return change;
    std::string what = cmd.type() == v1::TASK_COMMAND_TYPE_CREATE
                           ? "created for " + NameOf(room, change->task().assignee_agent_id()) + " (\"" +
                                 change->task().goal() + "\")"
                           : formats::ToLower(protocol::CommandTypeName(cmd.type()).substr(18));
    LogTask(room, *change, what);
    Broadcast(room, Room(room).TaskChangedEvent(*change));
    return change;
  }

  void OnEnvelope(RoomConn& c, const v1::Envelope& env);
  void OnClose(RoomConn& c);
  std::string Resolve(const std::string& who);

  std::string token_, console_room_;
  std::mutex mu_;  // sessions_ and rooms_
  std::map<const void*, std::pair<RoomConn, Session>> sessions_;
  std::map<std::string, std::unique_ptr<RoomModel>> rooms_;
  std::mutex print_mu_;
};

void DevRoom::OnEnvelope(RoomConn& c, const v1::Envelope& env) {
  Session s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(c.Key());
    if (it != sessions_.end()) s = it->second.second;
  }
  if (env.kind() == v1::ENVELOPE_KIND_HELLO_REQUEST) {
    v1::HelloRequest hello;
    hello.ParseFromString(env.payload());
    if (hello.join_token() != token_) {
      Print("refused " + (hello.display_name().empty() ? std::string("a client") : hello.display_name()) +
            ": invalid join token\n");
      c.Send(testing::ErrorReply(env, "unauthorized", "invalid join token"));
      return;
    }
    s.hello = true;
    s.name = hello.display_name();
    s.principal = "agent-" + (hello.instance_id().empty() ? ids::New("anon") : hello.instance_id());
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.insert_or_assign(c.Key(), std::make_pair(c, s));
    }
    v1::HelloResponse res;
    res.mutable_principal()->set_principal_id(s.principal);
    res.mutable_principal()->set_subject_type(v1::SUBJECT_TYPE_AGENT);
    res.mutable_principal()->set_display_name(s.name);
    res.set_connection_id(ids::New("conn"));
    res.set_protocol_major(1);
    c.Send(testing::ReplyTo(env, v1::ENVELOPE_KIND_HELLO_RESPONSE, res));
    return;
  }
  if (!s.hello) {
    c.Send(testing::ErrorReply(env, "unauthenticated", "say hello first"));
    return;
  }
  if (env.kind() == v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST) {
    v1::JoinRoomRequest req;
    req.ParseFromString(env.payload());
    if (req.room_id().empty()) {
      c.Send(testing::ErrorReply(env, "invalid_argument", "room_id is required"));
      return;
    }
    RoomModel& room = Room(req.room_id());
    room.SetMember(s.principal, v1::SUBJECT_TYPE_AGENT, s.name, true);
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.at(c.Key()).second.room = req.room_id();
    }
    Print("[" + req.room_id() + "] " + s.name + " joined as " + s.principal + "\n");
    c.Send(testing::ReplyTo(env, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, room.Snapshot()));
    return;
  }
  if (s.room.empty()) {
    c.Send(testing::ErrorReply(env, "failed_precondition", "join a room first"));
    return;
  }
  switch (env.kind()) {
    case v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST:
      c.Send(testing::ReplyTo(env, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, Room(s.room).Snapshot()));
      return;
    case v1::ENVELOPE_KIND_ROOM_MESSAGE: {
      v1::RoomMessage m;
      m.ParseFromString(env.payload());
      auto posted = Room(s.room).Post(s.principal, m.text());
      LogMessage(s.room, posted);
      Broadcast(s.room, Room(s.room).MessageEvent(posted));
      return;
    }
    case v1::ENVELOPE_KIND_TASK_COMMAND: {
      v1::TaskCommand cmd;
      cmd.ParseFromString(env.payload());
      auto change = Command(s.room, s.principal, cmd);
      if (!change) {
        std::string msg = change.error().message();
        auto colon = msg.find(": ");
        c.Send(testing::ErrorReply(env, msg.substr(0, colon), colon == std::string::npos ? "" : msg.substr(colon + 2)));
        return;
      }
      c.Send(testing::ReplyTo(env, v1::ENVELOPE_KIND_TASK_EVENT, *change));
      return;
    }
    default:
      if (!env.correlation_id().empty() || env.kind() == v1::ENVELOPE_KIND_ACK) return;
      c.Send(testing::ErrorReply(env, "unimplemented", "unsupported envelope " + protocol::KindName(env.kind())));
  }
}

void DevRoom::OnClose(RoomConn& c) {
  Session s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(c.Key());
    if (it == sessions_.end()) return;
    s = it->second.second;
    sessions_.erase(it);
  }
  if (s.room.empty()) return;
  Room(s.room).SetMember(s.principal, v1::SUBJECT_TYPE_AGENT, s.name, false);
  Print("[" + s.room + "] " + s.name + " left\n");
}

std::string DevRoom::Resolve(const std::string& who) {
  const v1::RoomSnapshot snap = Room(console_room_).Snapshot();
  for (const auto& m : snap.members()) {
    if (m.principal_id() == who || formats::EqualFold(m.display_name(), who)) return m.principal_id();
  }
  return who;
}

bool DevRoom::Console(const std::string& raw) {
  std::string line(formats::TrimSpace(raw));
  if (line.empty()) return true;
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in, rest);
  rest = std::string(formats::TrimSpace(rest));
  const std::string& room = console_room_;
  auto fail = [&](const std::string& why) { Print("error: " + why + "\n"); };

  if (verb == "quit" || verb == "exit") return false;
  if (verb == "help") {
    Print(kHelp);
  } else if (verb == "say") {
    if (rest.empty()) return fail("say needs a text"), true;
    auto posted = Room(room).Post(kHuman, rest);
    LogMessage(room, posted);
    Broadcast(room, Room(room).MessageEvent(posted));
  } else if (verb == "task") {
    std::istringstream args(rest);
    std::string agent, word, reviewers, goal;
    args >> agent;
    std::getline(args, goal);
    goal = std::string(formats::TrimSpace(goal));
    if (goal.rfind("--review ", 0) == 0) {
      std::istringstream g(goal.substr(9));
      g >> reviewers;
      std::getline(g, goal);
      goal = std::string(formats::TrimSpace(goal));
    }
    if (agent.empty() || goal.empty()) return fail("usage: task <agent> [--review <a,b>] <goal>"), true;
    v1::TaskCommand cmd;
    cmd.set_type(v1::TASK_COMMAND_TYPE_CREATE);
    cmd.mutable_task()->set_goal(goal);
    cmd.mutable_task()->set_assignee_agent_id(Resolve(agent));
    std::stringstream rs(reviewers);
    for (std::string r; std::getline(rs, r, ',');) {
      if (!r.empty()) cmd.mutable_task()->add_reviewer_agent_ids(Resolve(r));
    }
    if (auto r = Command(room, kHuman, cmd); !r) fail(r.error().message());
  } else if (verb == "approve" || verb == "changes" || verb == "start" || verb == "complete" || verb == "block" ||
             verb == "cancel") {
    std::istringstream args(rest);
    std::string id, summary;
    args >> id;
    std::getline(args, summary);
    if (id.empty()) return fail("usage: " + verb + " <task-id> [summary]"), true;
    v1::TaskCommand cmd;
    cmd.set_task_id(id);
    cmd.set_review_summary(std::string(formats::TrimSpace(summary)));
    cmd.set_type(verb == "approve"    ? v1::TASK_COMMAND_TYPE_APPROVE_REVIEW
                 : verb == "changes"  ? v1::TASK_COMMAND_TYPE_REQUEST_CHANGES
                 : verb == "start"    ? v1::TASK_COMMAND_TYPE_START
                 : verb == "complete" ? v1::TASK_COMMAND_TYPE_COMPLETE
                 : verb == "block"    ? v1::TASK_COMMAND_TYPE_BLOCK
                                      : v1::TASK_COMMAND_TYPE_CANCEL);
    if (auto r = Command(room, kHuman, cmd); !r) fail(r.error().message());
  } else if (verb == "members") {
    std::string out;
    const v1::RoomSnapshot snap = Room(room).Snapshot();
    for (const auto& m : snap.members()) {
      out += "  " + m.principal_id() + "  " + m.display_name() + "  " + protocol::SubjectTypeName(m.subject_type()) +
             (m.online() ? "  online\n" : "  offline\n");
    }
    Print(out);
  } else if (verb == "tasks") {
    std::string out;
    const v1::RoomSnapshot snap = Room(room).Snapshot();
    for (const auto& t : snap.tasks()) {
      out += "  " + t.task_id() + "  " + protocol::TaskStatusName(t.status()) + "  " +
             protocol::ReviewStatusName(t.review_status()) + "  v" + std::to_string(t.version()) + "  assignee " +
             NameOf(room, t.assignee_agent_id()) + "  \"" + t.goal() + "\"\n";
    }
    Print(out.empty() ? "  no tasks\n" : out);
  } else {
    fail("unknown command " + formats::Quote(verb) + "; try help");
  }
  return true;
}

int Main(int argc, char** argv) {
  protocol::SilenceLibraryLogs();
  platform::IgnoreBrokenPipe();
  formats::FlagSet flags("tarvex-devroom", [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stderr); });
  const std::string* listen = flags.String("host", "127.0.0.1", "address to listen on (loopback only)");
  const std::string* port = flags.String("port", "19050", "port to listen on (0 picks a free one)");
  const std::string* room = flags.String("room", "demo", "the room the console acts in");
  const char* env_token = std::getenv("TARVEX_JOIN_TOKEN");
  const std::string* token =
      flags.String("join-token", env_token && *env_token ? env_token : "dev-token",
                   "join token agents must present (default: TARVEX_JOIN_TOKEN, else dev-token)");
  flags.HideDefault("join-token");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = flags.Parse(args); !st) {
    if (st.error().Is(formats::ErrHelp())) {
      std::fputs(kHelp, stderr);
      return 0;
    }
    return 2;
  }
  std::string host = *listen;
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    std::fputs("tarvex-devroom: only loopback addresses are served\n", stderr);
    return 2;
  }
  DevRoom dev(*token, *room);
  std::unique_ptr<testing::FakeRoom> server;
  try {
    testing::FakeRoom::Options opts;
    opts.host = host == "localhost" ? "127.0.0.1" : host;
    opts.port = std::stoi(*port);
    server = std::make_unique<testing::FakeRoom>(opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvex-devroom: cannot listen on %s:%s: %s\n", host.c_str(), port->c_str(), e.what());
    return 1;
  }
  server->Serve(dev.Script());
  dev.Print("tarvex-devroom listening on " + server->URL() + ", console room " + formats::Quote(*room) +
            "; type help for commands\n");

  // Standard input feeds the console; a signal or end of input stops the room.
  auto [ctx, release] = platform::NotifyContext(base::Context::Background());
#ifdef _WIN32
  auto reg = ctx.OnCancel([] { CancelIoEx(GetStdHandle(STD_INPUT_HANDLE), nullptr); });
#else
  auto reg = ctx.OnCancel([] { close(STDIN_FILENO); });
#endif
  std::string line;
  while (!ctx.Done() && std::getline(std::cin, line)) {
    if (!dev.Console(line)) break;
  }
  release();
  server->Stop();
  return 0;
}

}  // namespace tarvex::devroom

int main(int argc, char** argv) { return tarvex::devroom::Main(argc, argv); }
