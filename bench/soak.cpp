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
#include <memory>
#include <optional>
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

std::optional<v1::Envelope> AnswerSnapshots(testing::RoomConn&, const v1::Envelope& env) {
  if (env.kind() != v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST) return std::nullopt;
  return testing::ReplyTo(env, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, v1::RoomSnapshot());
}

// One run: the room, the program under test, and the counts so far.
class Soak {
 public:
  Soak(const std::string& binary, int seconds) : seconds_(seconds) {
    room_.Serve({"agent-soak", nullptr, AnswerSnapshots});
    child_ = std::make_unique<testing::Child>(
        binary, std::vector<std::string>{"channel", "--server", room_.URL(), "--room", "soak", "--instance-id", "soak",
                                         "--join-token", "t", "--name", "Soak", "--reconnect-min", "50ms"});
  }

  int Run() {
    conn_ = Joined();
    if (!conn_) return Failed("no connection");
    child_->Write("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{}}\n");
    child_->Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    start_ = Clock::now();
    double next_sample = 0, next_drop = 20;
    while (Elapsed() < seconds_) {
      if (!Round()) return Failed("call " + std::to_string(calls_) + " unanswered\n" + child_->Stderr());
      // Samples come between disconnects, with the connection up.
      if (Elapsed() >= next_sample) {
        TakeSample();
        next_sample += 10;
      }
      if (Elapsed() >= next_drop) {
        Disconnect(next_drop >= seconds_ / 2.0);
        if (!conn_) return Failed("no reconnect");
        next_drop += 20;
      }
    }
    child_->CloseStdin();
    return Report(child_->Wait(10s));
  }

 private:
  // Room events go only to a connection that has joined, as a room sends
  // them.
  std::shared_ptr<testing::RoomConn> Joined() {
    auto c = room_.WaitConnection(30s);
    return c && c->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST, 30s) ? c : nullptr;
  }

  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  int Failed(const std::string& why) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    return 1;
  }

  // Steady room events, some of which mention the agent, then one tool call
  // that needs the room, answered before the next; false when it was not.
  bool Round() {
    for (int i = 0; i < 5; ++i, ++events_) {
      std::string text = (events_ % 2 ? "@soak look at " : "chatter ") + std::to_string(events_);
      conn_->Send(testing::MessagePosted("human", text, "m" + std::to_string(events_)));
    }
    std::string id = std::to_string(++calls_);
    child_->Write("{\"jsonrpc\":\"2.0\",\"id\":" + id +
                  ",\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_list_members\",\"arguments\":{}}}\n");
    for (;;) {
      auto line = child_->ReadLine(90s);
      if (!line) return false;
      if (line->rfind("{\"id\":" + id + ",", 0) == 0) {
        ++answered_;
        return true;
      }
      ++notifications_;
    }
  }

  void TakeSample() {
    samples_.push_back(Read(child_->pid(), Elapsed()));
    const Sample& s = samples_.back();
    std::printf("%6.0f s  rss %6ld KiB  fds %3ld  threads %3ld  calls %ld  notifications %ld\n", s.at, s.rss_ki_b,
                s.fds, s.threads, answered_, notifications_);
    std::fflush(stdout);
  }

  // A forced disconnect; from halfway, once, a message over the size limit
  // instead: the client must refuse it and reconnect.
  void Disconnect(bool halfway) {
    if (!attacked_ && halfway) {
      conn_->SendRaw(std::string((16 << 20) + 1, 'x'));
      attacked_ = true;
    } else {
      conn_->Drop();
    }
    ++drops_;
    conn_ = Joined();
  }

  // The first minute warms up (allocator pools, read buffers); after it the
  // figures must stay where they are.
  int Report(std::optional<int> code) {
    const Sample* warm = nullptr;
    for (const auto& s : samples_) {
      if (s.at >= 60 || &s == &samples_.back()) {
        warm = &s;
        break;
      }
    }
    const Sample& last = samples_.back();
    std::printf(
        "soak: %d s, %ld events, %ld tool calls all answered, %ld notifications, %ld disconnects (one by an "
        "oversized message), exit %d\n",
        seconds_, events_, answered_, notifications_, drops_, code.value_or(-1));
    std::printf("soak: after warm-up rss %ld -> %ld KiB, fds %ld -> %ld, threads %ld -> %ld\n", warm->rss_ki_b,
                last.rss_ki_b, warm->fds, last.fds, warm->threads, last.threads);
    bool flat = last.rss_ki_b <= warm->rss_ki_b + warm->rss_ki_b / 10 + 1024 && last.fds <= warm->fds &&
                last.threads <= warm->threads;
    if (!flat) std::printf("soak: figures grew\n");
    return flat && code == 0 && attacked_ ? 0 : 1;
  }

  const int seconds_;
  testing::FakeRoom room_;
  std::unique_ptr<testing::Child> child_;
  std::shared_ptr<testing::RoomConn> conn_;
  Clock::time_point start_;
  std::vector<Sample> samples_;
  long calls_ = 0, answered_ = 0, notifications_ = 0, events_ = 0, drops_ = 0;
  bool attacked_ = false;
};

}  // namespace tarvex::soak

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarvex-soak <tarvex-local> [seconds]\n");
    return 2;
  }
  return tarvex::soak::Soak(argv[1], argc > 2 ? std::atoi(argv[2]) : 180).Run();
}
