// tarvex-bench: measures the program against the limits of this machine and
// prints one table. Every figure with a baseline is shown as a ratio to a
// baseline measured in the same run.
//
//   ingest       room events/s through receive, decode, cache update and
//                translation, against a bare WebSocket reader of the same frames
//   notify       channel notifications/s written for mention events
//   drops        events dropped when the consumer is slower than the room
//   post         tarvex_post_message: stdin line to frame at the room (p50/p99)
//   update       tarvex_update_task round trip (p50/p99)
//   startup      process start to the initialize response, and to "Tarvex connected"
//   idle         CPU time over 10 s idle while connected, and resident memory
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/channelstdio/server.h"
#include "internal/testing/child.h"
#include "internal/agentclient/client.h"
#include "internal/testing/live_runtime.h"

namespace tarvex::bench {

using namespace std::chrono_literals;
namespace v1 = ::velmora::v1;
using Clock = std::chrono::steady_clock;
using base::Context;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Row {
  std::string name, value, baseline, ratio;
};
std::vector<Row> rows;

void Add(std::string name, std::string value, std::string baseline = "", std::string ratio = "") {
  rows.push_back({std::move(name), std::move(value), std::move(baseline), std::move(ratio)});
}

std::string Fmt(double v, const char* unit, int prec = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", prec, v, unit);
  return buf;
}

std::string Ratio(double a, double b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", b > 0 ? a / b : 0);
  return buf;
}

std::vector<std::string> MentionFrames(int n) {
  std::vector<std::string> frames;
  frames.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto env = testing::MessagePosted("human-1", "@bench please look at item " + std::to_string(i), "m" + std::to_string(i));
    frames.push_back(env.SerializeAsString());
  }
  return frames;
}

// A connected runtime on a fake room that answers task commands.
struct Live : testing::LiveRuntime {
  std::shared_ptr<testing::RoomConn> conn;

  Live() : LiveRuntime(100ms, 100ms, "Bench") {
    conn = Connect({"agent-bench", nullptr, [](testing::RoomConn&, const v1::Envelope& env) -> std::optional<v1::Envelope> {
                      if (env.kind() != v1::ENVELOPE_KIND_TASK_COMMAND) return std::nullopt;
                      v1::TaskCommand cmd;
                      cmd.ParseFromString(env.payload());
                      v1::TaskEvent ev;
                      ev.mutable_task()->set_task_id(cmd.task_id());
                      ev.mutable_task()->set_version(2);
                      return testing::ReplyTo(env, v1::ENVELOPE_KIND_TASK_EVENT, ev);
                    }});
  }
};

struct Flow {
  double rate;  // deliveries per second, up to the last one
  int dropped;
};

// Takes events until none has come for a while; the rate counts up to the
// last delivery.
template <class Q>
Flow Drain(Q& q, int n, Clock::time_point start) {
  int got = 0;
  auto last = start;
  while (got < n && base::WaitUntil(*q, Clock::now() + 500ms)) {
    while (q->TryPop()) ++got;
    last = Clock::now();
  }
  return {got / Seconds(last - start), n - got};
}

// Events/s from the room through the runtime to a consumer that keeps up.
Flow Ingest(int n) {
  Live live;
  auto frames = MentionFrames(n);
  auto q = live.rt->Events();
  auto start = Clock::now();
  std::thread sender([&] {
    for (auto& f : frames) live.conn->SendRaw(f);
  });
  Flow f = Drain(q, n, start);
  sender.join();
  return f;
}

// Events/s through the room client alone (receive, decode, cache, queue).
Flow ClientIngest(int n) {
  testing::FakeRoom room;
  room.Serve({"agent-bench", nullptr, nullptr});
  auto quiet = std::make_shared<formats::Logger>([](std::string_view) {});
  auto client = *agentclient::Client::Connect(Context::Background(), quiet,
                                              {room.URL(), "bench", "Bench", "t", "i", ""});
  auto conn = room.WaitConnection();
  auto frames = MentionFrames(n);
  auto q = client->Events();
  auto start = Clock::now();
  std::thread sender([&] {
    for (auto& f : frames) conn->SendRaw(f);
  });
  Flow f = Drain(q, n, start);
  sender.join();
  return f;
}

// The least any implementation must do with the same frames: a bare Beast
// client reads them one message at a time, decodes envelope and event and
// looks for the mention, on one thread, with no queue.
double BareReader(int n) {
  testing::FakeRoom room;
  namespace asio = boost::asio;
  namespace ws = boost::beast::websocket;
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  ws::stream<boost::beast::tcp_stream> socket(ioc);
  auto eps = resolver.resolve("127.0.0.1", std::to_string(room.Port()));
  boost::beast::get_lowest_layer(socket).connect(eps);
  socket.handshake("127.0.0.1", "/v1/connect");
  auto conn = room.WaitConnection();
  auto frames = MentionFrames(n);
  auto start = Clock::now();
  std::thread sender([&] {
    for (auto& f : frames) conn->SendRaw(f);
  });
  boost::beast::flat_buffer buf;
  int mentions = 0;
  for (int i = 0; i < n; ++i) {
    buf.clear();
    socket.read(buf);
    v1::Envelope env;
    v1::RoomEvent event;
    const auto data = buf.cdata();
    if (!env.ParseFromArray(data.data(), static_cast<int>(data.size()))) continue;
    if (!event.ParseFromString(env.payload())) continue;
    if (event.message().text().find("@bench") != std::string::npos) ++mentions;
  }
  double secs = Seconds(Clock::now() - start);
  sender.join();
  return mentions == n ? n / secs : 0;
}

// Notification lines/s for mention events, written to a counting sink.
double Notify(int n) {
  Live live;
  std::atomic<int> lines{0};
  channelstdio::Server server(*live.rt, live.rt->Events(), [&](std::string_view b) -> base::Status {
    lines += static_cast<int>(std::count(b.begin(), b.end(), '\n'));
    return base::Ok();
  });
  int fds[2];
  if (pipe(fds) != 0) return 0;
  std::thread serving([&] { server.Serve(live.ctx, platform::FdReader(fds[0])); });
  std::string init = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  (void)!write(fds[1], init.data(), init.size());
  auto frames = MentionFrames(n);
  auto start = Clock::now();
  for (auto& f : frames) live.conn->SendRaw(f);
  // The writer counts lines; the run is over once they stop growing.
  int seen = -1;
  auto last = start;
  while (lines != seen) {
    seen = lines;
    std::this_thread::sleep_for(200ms);
    if (lines != seen) last = Clock::now();
  }
  double secs = Seconds(last - start);
  close(fds[1]);
  serving.join();
  live.cancel();
  close(fds[0]);
  return lines / secs;
}

// Drops in a burst of `n` events when the consumer takes one every `per`.
std::pair<int, int> Drops(int n, std::chrono::microseconds per) {
  Live live;
  auto q = live.rt->Events();
  auto frames = MentionFrames(n);
  for (auto& f : frames) live.conn->SendRaw(f);
  int got = 0;
  for (;;) {
    if (!base::WaitUntil(*q, Clock::now() + 500ms)) break;
    if (q->TryPop()) {
      ++got;
      std::this_thread::sleep_for(per);
    }
  }
  return {got, n - got};
}

std::pair<double, double> Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Latency of a tool call line handled by the server.
std::pair<std::pair<double, double>, std::pair<double, double>> ToolLatency(int n) {
  Live live;
  channelstdio::Server server(*live.rt, live.rt->Events(), [](std::string_view) -> base::Status { return base::Ok(); });
  std::vector<double> post, update;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    (void)server.Handle(live.ctx, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
                                  "\"tarvex_post_message\",\"arguments\":{\"text\":\"progress update\"}}}\n");
    live.conn->NextOfKind(v1::ENVELOPE_KIND_ROOM_MESSAGE);
    post.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    (void)server.Handle(live.ctx, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":"
                                  "\"tarvex_update_task\",\"arguments\":{\"task_id\":\"t1\",\"operation\":\"start\"}}}\n");
    update.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  return {Percentiles(post), Percentiles(update)};
}

double StartToInitialize(const std::string& binary, const std::string& url, bool connected) {
  auto start = Clock::now();
  testing::Child child(binary, {"channel", "--server", url, "--room", "bench", "--instance-id", "b", "--join-token", "t"});
  if (connected) {
    child.WaitStderr("Tarvex connected", 1, 10s);
  } else {
    child.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
    child.ReadLine(10s);
  }
  double ms = Seconds(Clock::now() - start) * 1e3;
  child.CloseStdin();
  child.Wait(5s);
  return ms;
}

double SpawnTrue() {
  auto start = Clock::now();
  testing::Child child("/bin/true", {});
  child.Wait(5s);
  return Seconds(Clock::now() - start) * 1e3;
}

std::pair<double, long> Idle(const std::string& binary) {
  testing::FakeRoom room;
  room.Serve({});
  testing::Child child(binary,
                       {"channel", "--server", room.URL(), "--room", "bench", "--instance-id", "b", "--join-token", "t"});
  child.WaitStderr("Tarvex connected", 1, 10s);
  auto cpu = [&] {
    std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
      in >> f;
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
  };
  double before = cpu();
  std::this_thread::sleep_for(10s);
  double used = cpu() - before;
  long rss_kb = 0;
  std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stol(line.substr(6));
  }
  child.CloseStdin();
  child.Wait(5s);
  return {used, rss_kb};
}

int Main(int argc, char** argv) {
  protocol::SilenceLibraryLogs();
  signal(SIGPIPE, SIG_IGN);
  std::string binary = argc > 1 ? argv[1] : "build/tarvex-local";
  const int n = 50000;

  double bare = BareReader(n);
  Flow client = ClientIngest(n);
  Add("ingest, room client (events/s)", Fmt(client.rate, "/s") + ", " + std::to_string(client.dropped) + " dropped",
      Fmt(bare, "/s bare reader"), Ratio(client.rate, bare));
  Flow ingest = Ingest(n);
  Add("ingest, client + translation (events/s)",
      Fmt(ingest.rate, "/s") + ", " + std::to_string(ingest.dropped) + " dropped", Fmt(bare, "/s bare reader"),
      Ratio(ingest.rate, bare));
  double notify = Notify(n);
  Add("notify (notifications/s to stdout)", Fmt(notify, "/s"), Fmt(bare, "/s bare reader"), Ratio(notify, bare));
  auto [kept, dropped] = Drops(5000, 100us);
  Add("drops (burst of 5000, consumer 10k/s)", std::to_string(dropped) + " dropped, " + std::to_string(kept) + " kept");
  auto [post, update] = ToolLatency(2000);
  Add("tarvex_post_message line to frame (p50/p99)", Fmt(post.first, "us", 1) + " / " + Fmt(post.second, "us", 1));
  Add("tarvex_update_task round trip (p50/p99)", Fmt(update.first, "us", 1) + " / " + Fmt(update.second, "us", 1));

  testing::FakeRoom room;
  room.Serve({});
  double spawn = SpawnTrue();
  double init = StartToInitialize(binary, room.URL(), false);
  double connected = StartToInitialize(binary, room.URL(), true);
  Add("start to initialize response", Fmt(init, "ms", 1), Fmt(spawn, "ms /bin/true", 1), Ratio(init, spawn));
  Add("start to \"Tarvex connected\"", Fmt(connected, "ms", 1), Fmt(spawn, "ms /bin/true", 1), Ratio(connected, spawn));
  auto [cpu_ms, rss] = Idle(binary);
  Add("idle CPU over 10 s, connected", Fmt(cpu_ms, "ms", 1));
  Add("resident memory, connected", Fmt(rss / 1024.0, "MiB", 1));

  std::printf("| measure | value | baseline | ratio |\n|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s |\n", r.name.c_str(), r.value.c_str(), r.baseline.c_str(), r.ratio.c_str());
  }
  return 0;
}

}  // namespace tarvex::bench

int main(int argc, char** argv) { return tarvex::bench::Main(argc, argv); }
