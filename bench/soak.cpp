// tarvex-soak: runs `tarvex-local channel` against a fake room for a while
// with steady room events, tool calls, forced disconnects and one message
// over the size limit, and samples the process's resident memory, open
// descriptors and threads. Prints one line per sample and a summary; fails
// when a tool call goes unanswered or the figures grow after warming up.
//
//   tarvex-soak <path to tarvex-local> [seconds, default 180]
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/child.h"
#include "internal/testing/fake_room.h"

namespace tarvex::soak {

using namespace std::chrono_literals;
namespace v1 = ::velmora::v1;
using Clock = std::chrono::steady_clock;

struct Sample {
  double at;  // seconds since start
  long rss_ki_b = 0, threads = 0, fds = 0;
};

Sample Read(int pid, double at) {
  Sample s{at};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "VmRSS:") in >> s.rss_ki_b;
    if (key == "Threads:") in >> s.threads;
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) s.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return s;
}

int Run(const std::string& binary, int seconds) {
  testing::FakeRoom room;
  room.Serve({"agent-soak", nullptr, [](testing::RoomConn&, const v1::Envelope& env) -> std::optional<v1::Envelope> {
                if (env.kind() == v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST) {
                  return testing::ReplyTo(env, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, v1::RoomSnapshot());
                }
                return std::nullopt;
              }});
  testing::Child child(binary, {"channel", "--server", room.URL(), "--room", "soak", "--instance-id", "soak",
                                "--join-token", "t", "--name", "Soak", "--reconnect-min", "50ms"});
  // Room events go only to a connection that has joined, as a room sends them.
  auto joined = [&room]() {
    auto c = room.WaitConnection(30s);
    return c && c->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST, 30s) ? c : nullptr;
  };
  auto conn = joined();
  if (!conn) {
    std::fprintf(stderr, "soak: no connection\n");
    return 1;
  }
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{}}\n");
  child.Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::vector<Sample> samples;
  long calls = 0, answered = 0, notifications = 0, events = 0, drops = 0;
  bool attacked = false;
  double next_sample = 0, next_drop = 20;
  while (elapsed() < seconds) {
    // Steady room events, some of which mention the agent.
    for (int i = 0; i < 5; ++i, ++events) {
      std::string text = (events % 2 ? "@soak look at " : "chatter ") + std::to_string(events);
      conn->Send(testing::MessagePosted("human", text, "m" + std::to_string(events)));
    }
    // One tool call that needs the room, answered before the next.
    std::string id = std::to_string(++calls);
    child.Write("{\"jsonrpc\":\"2.0\",\"id\":" + id +
                ",\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_list_members\",\"arguments\":{}}}\n");
    for (;;) {
      auto line = child.ReadLine(90s);
      if (!line) {
        std::fprintf(stderr, "soak: call %s unanswered\n%s", id.c_str(), child.Stderr().c_str());
        return 1;
      }
      if (line->rfind("{\"id\":" + id + ",", 0) == 0) {
        ++answered;
        break;
      }
      ++notifications;
    }
    // Samples come between disconnects, with the connection up.
    if (elapsed() >= next_sample) {
      samples.push_back(Read(child.pid(), elapsed()));
      const Sample& s = samples.back();
      std::printf("%6.0f s  rss %6ld KiB  fds %3ld  threads %3ld  calls %ld  notifications %ld\n", s.at, s.rss_ki_b,
                  s.fds, s.threads, answered, notifications);
      std::fflush(stdout);
      next_sample += 10;
    }
    if (elapsed() >= next_drop) {
      // A forced disconnect every 20 s; halfway, a message over the size
      // limit instead: the client must refuse it and reconnect.
      if (!attacked && next_drop >= seconds / 2.0) {
        conn->SendRaw(std::string((16 << 20) + 1, 'x'));
        attacked = true;
      } else {
        conn->Drop();
      }
      ++drops;
      conn = joined();
      if (!conn) {
        std::fprintf(stderr, "soak: no reconnect\n");
        return 1;
      }
      next_drop += 20;
    }
  }
  child.CloseStdin();
  auto code = child.Wait(10s);
  // The first minute warms up (allocator pools, read buffers); after it the
  // figures must stay where they are.
  const Sample* warm = nullptr;
  for (const auto& s : samples) {
    if (s.at >= 60 || &s == &samples.back()) {
      warm = &s;
      break;
    }
  }
  const Sample& last = samples.back();
  std::printf(
      "soak: %d s, %ld events, %ld tool calls all answered, %ld notifications, %ld disconnects (one by an "
      "oversized message), exit %d\n",
      seconds, events, answered, notifications, drops, code.value_or(-1));
  std::printf("soak: after warm-up rss %ld -> %ld KiB, fds %ld -> %ld, threads %ld -> %ld\n", warm->rss_ki_b,
              last.rss_ki_b, warm->fds, last.fds, warm->threads, last.threads);
  bool flat = last.rss_ki_b <= warm->rss_ki_b + warm->rss_ki_b / 10 + 1024 && last.fds <= warm->fds &&
              last.threads <= warm->threads;
  if (!flat) std::printf("soak: figures grew\n");
  return flat && code == 0 && attacked ? 0 : 1;
}

}  // namespace tarvex::soak

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarvex-soak <tarvex-local> [seconds]\n");
    return 2;
  }
  return tarvex::soak::Run(argv[1], argc > 2 ? std::atoi(argv[2]) : 180);
}
