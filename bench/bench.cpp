// tarvex-bench: measures tarvex-local against the least any implementation
// must do, and prints one table. Each baseline runs in the same process run,
// alternating with the program, and each figure is the median of its runs:
//
//   ingest    room events/s that concern nobody, from the room's socket
//             through the program; baseline: a bare Beast reader that decodes
//             envelope and event and checks the mention text, nothing else
//   notify    mention events/s all the way to notification lines on stdout,
//             read as fast as they come; baseline: the same bare reader
//   mention   one mention at a time, from the room's send to its
//             notification line; baseline: the bare reader writing a line of
//             its own to a pipe for each mention
//   startup   process start to the initialize response (baseline: a minimal
//             program with the same libraries) and to "Tarvex connected"
//             (baseline: a minimal client's hello and join)
//   post      tarvex_post_message: stdin line to frame at the room and to the
//             response line (baseline: the minimal client, one frame per line)
//   idle      CPU time and wake-ups over 10 s idle while connected, resident
//             and private memory
//
//   tarvex-bench BUILD_DIR [throughput|ingest [EVENTS]|startup|latency|mention|concurrency|idle]
//   (BUILD_DIR holds tarvex-local and the baselines; EVENTS, for profiling,
//   replaces the throughput runs' event count)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/testing/child.h"
#include "internal/testing/fake_room.h"

namespace tarvex::bench {

using namespace std::chrono_literals;
namespace v1 = ::velmora::v1;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;        // alternating runs per throughput figure
int events_per_run = 50000;     // room events per throughput run
constexpr int kStarts = 15;     // process starts per start-up figure
constexpr int kCalls = 400;     // tool calls per latency block
constexpr int kCallBlocks = 5;  // alternating latency blocks
constexpr int kMentions = 400;  // mentions per mention latency block
constexpr char kMention[] = "@bench";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return Seconds(d) * 1e6; }
double Millis(Clock::duration d) { return Seconds(d) * 1e3; }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * p / 100)];
}

struct Row {
  std::string name, value, baseline, ratio, target;
};
std::vector<Row> rows;

std::string Fmt(double v, const char* unit, int prec = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", prec, v, unit);
  return buf;
}

// `program / baseline`, with the target it must meet: "≥" for rates, "≤" for
// times.
void AddRatio(std::string name, std::string value, std::string baseline, double ratio, const char* op, double target) {
  char r[32], t[32];
  std::snprintf(r, sizeof r, "%.2f", ratio);
  const bool met = std::string(op) == ">=" ? ratio >= target : ratio <= target;
  std::snprintf(t, sizeof t, "%s %.1f %s", op == std::string(">=") ? "≥" : "≤", target, met ? "met" : "MISSED");
  rows.push_back({std::move(name), std::move(value), std::move(baseline), r, t});
}

void Add(std::string name, std::string value, std::string target = "") {
  rows.push_back({std::move(name), std::move(value), "", "", std::move(target)});
}

// Room events of about 200 bytes on the wire, as a busy room sends them.
std::vector<std::string> Events(int n, bool mention) {
  std::vector<std::string> frames;
  frames.reserve(n);
  const std::string body = " the build on main is green again after the flaky socket test was fixed; item ";
  for (int i = 0; i < n; ++i) {
    std::string text = (mention ? std::string(kMention) : std::string("@someone")) + body + std::to_string(i);
    auto env = testing::MessagePosted("human-1", text, "msg-" + std::to_string(i));
    env.set_room_id("bench");
    frames.push_back(env.SerializeAsString());
  }
  return frames;
}

// A bare Beast client reads the frames one message at a time, decodes
// envelope and event and checks the mention text, on one thread, with no
// queue: events/s.
double BareReader(const std::vector<std::string>& frames) {
  namespace asio = boost::asio;
  namespace ws = boost::beast::websocket;
  testing::FakeRoom room;
  asio::io_context ioc;
  ws::stream<boost::beast::tcp_stream> socket(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  boost::beast::get_lowest_layer(socket).connect(resolver.resolve("127.0.0.1", std::to_string(room.Port())));
  socket.handshake("127.0.0.1", "/v1/connect");
  auto conn = room.WaitConnection();
  auto start = Clock::now();
  conn->SendFramed(frames);
  boost::beast::flat_buffer buf;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    buf.clear();
    socket.read(buf);
    v1::Envelope env;
    v1::RoomEvent event;
    const auto data = buf.cdata();
    if (!env.ParseFromArray(data.data(), static_cast<int>(data.size()))) continue;
    if (!event.ParseFromString(env.payload())) continue;
    seen += event.message().text().find(kMention) != std::string::npos ? 1 : 0;
  }
  const double secs = Seconds(Clock::now() - start);
  return seen <= frames.size() ? static_cast<double>(frames.size()) / secs : 0;
}

// `room`, playing a room whose agent is "agent-bench".
testing::FakeRoom& Serving(testing::FakeRoom& room) {
  room.Serve({"agent-bench"});
  return room;
}

std::vector<std::string> ChannelArgs(const std::string& url) {
  return {"channel", "--server",     url, "--room", "bench", "--instance-id",
          "bench",   "--join-token", "t", "--name", "Bench"};
}

// A room, and tarvex-local channel initialized and connected to it.
struct Program {
  testing::FakeRoom room;
  testing::Child child;
  std::shared_ptr<testing::RoomConn> conn;

  explicit Program(const std::string& binary) : child(binary, ChannelArgs(Serving(room).URL())) {
    child.Write(
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    child.ReadLine(10s);
    child.WaitStderr("Tarvex connected", 1, 10s);
    conn = room.WaitConnection();
  }
  ~Program() {
    child.CloseStdin();
    child.Wait(5s);
  }
  int Dropped() {
    const std::string err = child.Stderr();
    int n = 0;
    for (const char* needle : {"agent event queue is full", "Tarvex local event queue full"}) {
      for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    }
    return n;
  }
};

struct Flow {
  double rate = 0;  // events/s
  int dropped = 0;
};

// Events that concern nobody, then one mention: the program has taken them
// all in once its notification for the last one is out.
Flow IngestNobody(const std::string& binary, const std::vector<std::string>& frames) {
  Program program(binary);
  auto start = Clock::now();
  program.conn->SendFramed(frames);
  program.conn->SendFramed(Events(1, true));
  if (!program.child.ReadLine(30s)) return {0, program.Dropped()};
  return {static_cast<double>(frames.size()) / Seconds(Clock::now() - start), program.Dropped()};
}

// Mention events until their notification lines are read.
Flow Notify(const std::string& binary, const std::vector<std::string>& frames) {
  Program program(binary);
  auto start = Clock::now();
  program.conn->SendFramed(frames);
  std::size_t lines = 0;
  auto last = start;
  while (lines < frames.size() && program.child.ReadLine(2s)) {
    ++lines;
    last = Clock::now();
  }
  return {static_cast<double>(lines) / Seconds(last - start), program.Dropped()};
}

// `mentions` false: the ingest row only.
void Throughput(const std::string& binary, bool mentions) {
  const auto nobody = Events(events_per_run, false);
  const auto mention = Events(mentions ? events_per_run : 0, true);
  std::vector<double> bare, bare_mention, ingest, notify;
  int ingest_dropped = 0, notify_dropped = 0;
  for (int r = 0; r < kRuns; ++r) {
    bare.push_back(BareReader(nobody));
    Flow f = IngestNobody(binary, nobody);
    ingest.push_back(f.rate);
    ingest_dropped = std::max(ingest_dropped, f.dropped);
    if (!mentions) continue;
    bare_mention.push_back(BareReader(mention));
    Flow g = Notify(binary, mention);
    notify.push_back(g.rate);
    notify_dropped = std::max(notify_dropped, g.dropped);
  }
  AddRatio("ingest, events for nobody (events/s)",
           Fmt(Median(ingest), "/s") + ", " + std::to_string(ingest_dropped) + " dropped",
           Fmt(Median(bare), "/s bare reader"), Median(ingest) / Median(bare), ">=", 0.8);
  if (!mentions) return;
  AddRatio("mention events to notification lines (events/s)",
           Fmt(Median(notify), "/s") + ", " + std::to_string(notify_dropped) + " dropped",
           Fmt(Median(bare_mention), "/s bare reader"), Median(notify) / Median(bare_mention), ">=", 0.7);
}

// Process start until `ready` returns.
double TimeStart(const std::string& path, const std::vector<std::string>& args,
                 const std::function<bool(testing::Child&)>& ready) {
  auto start = Clock::now();
  testing::Child child(path, args);
  if (!ready(child)) return 1e9;
  double ms = Millis(Clock::now() - start);
  child.CloseStdin();
  child.Wait(5s);
  return ms;
}

void Startup(const std::string& dir) {
  testing::FakeRoom room;
  Serving(room);
  const std::string binary = dir + "/tarvex-local";
  auto initialize = [](testing::Child& c) {
    c.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n");
    return c.ReadLine(10s).has_value();
  };
  auto connected = [](const char* line) { return [line](testing::Child& c) { return c.WaitStderr(line, 1, 10s); }; };
  std::vector<double> init, init_base, conn, conn_base;
  for (int i = 0; i < kStarts; ++i) {
    init_base.push_back(TimeStart(dir + "/tarvex-bench-initialize", {}, initialize));
    init.push_back(TimeStart(binary, ChannelArgs(room.URL()), initialize));
    conn_base.push_back(TimeStart(dir + "/tarvex-bench-client", {room.URL(), "bench"}, connected("connected")));
    conn.push_back(TimeStart(binary, ChannelArgs(room.URL()), connected("Tarvex connected")));
  }
  AddRatio("start to initialize response", Fmt(Median(init), "ms", 1), Fmt(Median(init_base), "ms minimal program", 1),
           Median(init) / Median(init_base), "<=", 1.3);
  AddRatio("start to \"Tarvex connected\"", Fmt(Median(conn), "ms", 1), Fmt(Median(conn_base), "ms minimal client", 1),
           Median(conn) / Median(conn_base), "<=", 1.5);
}

struct Latency {
  std::vector<double> frame, response;  // microseconds
};

// `calls` lines through a connected child: line written to frame at the
// room, and to the response line.
void Calls(testing::Child& child, testing::RoomConn& conn, const std::string& line, int calls, Latency* out) {
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    child.Write(line);
    if (!conn.NextOfKind(v1::ENVELOPE_KIND_ROOM_MESSAGE, 5s)) return;
    auto framed = Clock::now();
    if (!child.ReadLine(5s)) return;
    auto answered = Clock::now();
    out->frame.push_back(Micros(framed - start));
    out->response.push_back(Micros(answered - start));
  }
}

void ToolLatency(const std::string& dir) {
  Program program(dir + "/tarvex-local");
  testing::Child baseline(dir + "/tarvex-bench-client", {program.room.URL(), "bench"});
  baseline.WaitStderr("connected", 1, 10s);
  auto base_conn = program.room.WaitConnection();
  const std::string call =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_post_message\","
      "\"arguments\":{\"text\":\"progress update: tests pass\"}}}\n";
  Latency prog, base;
  for (int b = 0; b < kCallBlocks; ++b) {
    Calls(baseline, *base_conn, "progress update: tests pass\n", kCalls, &base);
    Calls(program.child, *program.conn, call, kCalls, &prog);
  }
  baseline.CloseStdin();
  baseline.Wait(5s);
  auto add = [](const char* name, const std::vector<double>& p, const std::vector<double>& b) {
    AddRatio(std::string(name) + ", median", Fmt(Median(p), "us", 1), Fmt(Median(b), "us minimal client", 1),
             Median(p) / Median(b), "<=", 1.3);
    AddRatio(std::string(name) + ", 99th percentile", Fmt(Percentile(p, 99), "us", 1),
             Fmt(Percentile(b, 99), "us minimal client", 1), Percentile(p, 99) / Percentile(b, 99), "<=", 2);
  };
  add("tarvex_post_message line to frame", prog.frame, base.frame);
  add("tarvex_post_message line to response", prog.response, base.response);
}

// The bare reader of BareReader on a thread of its own, writing one line of
// its own to a pipe for each mention it reads: what a mention's way to a
// notification line costs at least.
struct LineReader {
  testing::FakeRoom room;
  std::shared_ptr<testing::RoomConn> conn;
  int pipe_fds[2] = {-1, -1};
  std::thread thread;

  LineReader() {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    std::promise<void> connected;
    auto ready = connected.get_future();
    thread = std::thread([this, &connected] { Run(connected); });
    ready.wait();
    conn = room.WaitConnection();
  }
  ~LineReader() {
    if (conn) conn->SendClose();
    if (thread.joinable()) thread.join();
    for (int fd : pipe_fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Run(std::promise<void>& connected) {
    namespace asio = boost::asio;
    namespace ws = boost::beast::websocket;
    asio::io_context ioc;
    ws::stream<boost::beast::tcp_stream> socket(ioc);
    asio::ip::tcp::resolver resolver(ioc);
    boost::beast::get_lowest_layer(socket).connect(resolver.resolve("127.0.0.1", std::to_string(room.Port())));
    socket.handshake("127.0.0.1", "/v1/connect");
    connected.set_value();
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      buf.clear();
      socket.read(buf, ec);
      if (ec) return;
      v1::Envelope env;
      v1::RoomEvent event;
      const auto data = buf.cdata();
      if (!env.ParseFromArray(data.data(), static_cast<int>(data.size()))) continue;
      if (!event.ParseFromString(env.payload())) continue;
      if (event.message().text().find(kMention) == std::string::npos) continue;
      const std::string line =
          "{\"method\":\"notifications/claude/channel\",\"params\":{\"content\":\"" + event.message().text() + "\"}}\n";
      if (write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    }
  }
  // Reads one line from the pipe (the lines are short: one read each).
  bool ReadLine() {
    char buf[4096];
    return read(pipe_fds[0], buf, sizeof buf) > 0;
  }
};

// One mention at a time, from the room's send to the notification line,
// the program and the line-writing bare reader taking turns.
void MentionLatency(const std::string& binary) {
  Program program(binary);
  LineReader reader;
  if (!reader.conn) return;  // no pipe or no room: nothing to measure against
  const auto frames = Events(kMentions * kCallBlocks, true);
  std::vector<double> prog, base;
  for (const auto& frame : frames) {
    auto start = Clock::now();
    reader.conn->SendFramed({frame});
    if (!reader.ReadLine()) break;
    base.push_back(Micros(Clock::now() - start));
    start = Clock::now();
    program.conn->SendFramed({frame});
    if (!program.child.ReadLine(5s)) break;
    prog.push_back(Micros(Clock::now() - start));
  }
  AddRatio("mention to notification line, median", Fmt(Median(prog), "us", 1),
           Fmt(Median(base), "us bare reader writing its line", 1), Median(prog) / Median(base), "<=", 1.2);
  AddRatio("mention to notification line, 99th percentile", Fmt(Percentile(prog, 99), "us", 1),
           Fmt(Percentile(base, 99), "us bare reader writing its line", 1), Percentile(prog, 99) / Percentile(base, 99),
           "<=", 2);
}

// A room that answers each task command `delay` after it came, on a thread
// of its own, so that commands in flight together are answered together.
struct SlowRoom {
  testing::FakeRoom room;
  std::shared_ptr<testing::RoomConn> conn;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::pair<Clock::time_point, v1::Envelope>> due;  // guarded by mu
  bool stop = false;                                           // likewise
  std::thread replier;

  explicit SlowRoom(Clock::duration delay) {
    room.Serve({"agent-bench", nullptr, [this, delay](testing::RoomConn&, const v1::Envelope& env) {
                  if (env.kind() == v1::ENVELOPE_KIND_TASK_COMMAND) {
                    std::lock_guard<std::mutex> lock(mu);
                    due.emplace_back(Clock::now() + delay, env);
                    changed.notify_all();
                  }
                  return std::optional<v1::Envelope>();
                }});
    replier = std::thread([this] { Reply(); });
  }
  ~SlowRoom() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    changed.notify_all();
    replier.join();
  }
  void Reply() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stop || !due.empty(); });
      if (stop) return;
      auto [when, env] = due.front();
      due.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(when);
      v1::TaskCommand cmd;
      cmd.ParseFromString(env.payload());
      v1::TaskEvent event;
      *event.mutable_task() = cmd.task();
      event.mutable_task()->set_task_id("task-" + env.message_id());
      event.mutable_task()->set_version(1);
      if (conn) conn->Send(testing::ReplyTo(env, v1::ENVELOPE_KIND_TASK_EVENT, event));
      lock.lock();
    }
  }
};

std::string CreateCall(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/"
         "call\",\"params\":{\"name\":\"tarvex_create_task\",\"arguments\":{\"goal\":\"Rebase\"}}}\n";
}

// Calls in flight together: eight task commands against a room that takes
// 20 ms for each, against one; a ping behind such a call, against a ping
// alone.
void Concurrency(const std::string& binary) {
  SlowRoom slow(20ms);
  testing::Child child(binary, ChannelArgs(slow.room.URL()));
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n");
  child.ReadLine(10s);
  child.WaitStderr("Tarvex connected", 1, 10s);
  slow.conn = slow.room.WaitConnection();
  std::vector<double> one, eight, ping, ping_behind;
  int id = 10;
  auto answers = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (!child.ReadLine(5s)) return false;
    }
    return true;
  };
  for (int run = 0; run < 20; ++run) {
    auto start = Clock::now();
    child.Write(CreateCall(++id));
    if (!answers(1)) break;
    one.push_back(Millis(Clock::now() - start));
    start = Clock::now();
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += CreateCall(++id);
    child.Write(lines);
    if (!answers(8)) break;
    eight.push_back(Millis(Clock::now() - start));
    start = Clock::now();
    child.Write("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n");
    if (!answers(1)) break;
    ping.push_back(Micros(Clock::now() - start));
    child.Write(CreateCall(++id));
    start = Clock::now();
    child.Write("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n");
    if (!answers(1)) break;
    ping_behind.push_back(Micros(Clock::now() - start));
    if (!answers(1)) break;
  }
  child.CloseStdin();
  child.Wait(5s);
  AddRatio("eight tarvex_create_task at once, room 20 ms each", Fmt(Median(eight), "ms", 1),
           Fmt(Median(one), "ms one call", 1), Median(eight) / Median(one), "<=", 1.5);
  AddRatio("ping behind a 20 ms call", Fmt(Median(ping_behind), "us", 1), Fmt(Median(ping), "us ping alone", 1),
           Median(ping_behind) / Median(ping), "<=", 2);
}

// Sums `field` over every thread's status file of process `pid`.
long ThreadSum(int pid, const std::string& field) {
  long sum = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) sum += std::stol(line.substr(field.size()));
    }
  }
  closedir(d);
  return sum;
}

double CpuMillis(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> f;
    if (i == 14 || i == 15) ticks += std::stol(f);
  }
  return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

long FieldKiB(const std::string& path, const std::string& field) {
  std::ifstream in(path);
  long sum = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) sum += std::stol(line.substr(field.size()));
  }
  return sum;
}

void Idle(const std::string& binary) {
  Program program(binary);
  const int pid = program.child.pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  // The start-up's last log lines and replies are on their way out.
  std::this_thread::sleep_for(1s);
  const double cpu = CpuMillis(pid);
  const long wakes = ThreadSum(pid, "voluntary_ctxt_switches:") + ThreadSum(pid, "nonvoluntary_ctxt_switches:");
  std::this_thread::sleep_for(10s);
  const double used = CpuMillis(pid) - cpu;
  const long woke = ThreadSum(pid, "voluntary_ctxt_switches:") + ThreadSum(pid, "nonvoluntary_ctxt_switches:") - wakes;
  const long rss = FieldKiB(proc + "/status", "VmRSS:");
  const long priv =
      FieldKiB(proc + "/smaps_rollup", "Private_Clean:") + FieldKiB(proc + "/smaps_rollup", "Private_Dirty:");
  Add("idle while connected, 10 s", Fmt(used, "ms CPU", 1) + ", " + std::to_string(woke) + " wake-ups",
      used == 0 && woke == 0 ? "0 and 0: met" : "0 and 0: MISSED");
  Add("resident memory, connected", Fmt(rss / 1024.0, "MiB", 1),
      rss <= 10 * 1024 ? "≤ 10 MiB: met" : "≤ 10 MiB: MISSED");
  Add("private memory, connected", Fmt(priv / 1024.0, "MiB", 1), priv <= 3 * 1024 ? "≤ 3 MiB: met" : "≤ 3 MiB: MISSED");
}

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = argc > 1 ? argv[1] : "build";
  const std::string binary = dir + "/tarvex-local";
  // A second argument runs one part only (for profiling it).
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "throughput" && only != "ingest" && only != "startup" && only != "latency" &&
      only != "mention" && only != "idle" && only != "concurrency") {
    std::fprintf(
        stderr,
        "usage: tarvex-bench BUILD_DIR [throughput|ingest [EVENTS]|startup|latency|mention|concurrency|idle]\n");
    return 2;
  }
  if ((only == "throughput" || only == "ingest") && argc > 3) events_per_run = std::max(1, std::atoi(argv[3]));
  if (only.empty() || only == "throughput") Throughput(binary, true);
  if (only == "ingest") Throughput(binary, false);
  if (only.empty() || only == "startup") Startup(dir);
  if (only.empty() || only == "latency") ToolLatency(dir);
  if (only.empty() || only == "mention") MentionLatency(binary);
  if (only.empty() || only == "concurrency") Concurrency(binary);
  if (only.empty() || only == "idle") Idle(binary);
  std::printf("| measure | tarvex-local | baseline | ratio | target |\n|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s |\n", r.name.c_str(), r.value.c_str(), r.baseline.c_str(), r.ratio.c_str(),
                r.target.c_str());
  }
  return 0;
}

}  // namespace tarvex::bench

int main(int argc, char** argv) { return tarvex::bench::Main(argc, argv); }
