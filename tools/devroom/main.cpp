// tarvex-devroom: a small room server for trying tarvex-local on one machine
// and for end-to-end tests. It serves the room protocol on a loopback
// WebSocket with in-memory rooms, checks the join token, and offers a line
// console on standard input that acts as a human member of the room.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/sync.h"
#include "internal/formats/flags.h"
#include "internal/formats/text.h"
#include "internal/platform/console.h"
#include "internal/platform/signals.h"
#include "tools/devroom/devroom.h"

namespace tarvex::devroom {

constexpr std::chrono::seconds kSettleLimit{60};

struct Settings {
  std::string host, port, room, token;
};

// Reads the command line into *out; the exit status when the program is to
// end at once (help, or a mistake the flag parser has reported).
std::optional<int> ParseFlags(int argc, char** argv, Settings* out) {
  formats::FlagSet flags("tarvex-devroom", [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stderr); });
  const std::string* host = flags.String("host", "127.0.0.1", "address to listen on (loopback only)");
  const std::string* port = flags.String("port", "19050", "port to listen on (0 picks a free one)");
  const std::string* room = flags.String("room", "demo", "the room the console acts in");
  const char* env_token = std::getenv("TARVEX_JOIN_TOKEN");
  const std::string* token =
      flags.String("join-token", env_token && *env_token ? env_token : "dev-token",
                   "join token agents must present (default: TARVEX_JOIN_TOKEN, else dev-token)");
  flags.HideDefault("join-token");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = flags.Parse(args); !st) {
    if (!st.error().Is(formats::ErrHelp())) return 2;
    std::fputs(kHelp, stderr);
    return 0;
  }
  *out = Settings{*host, *port, *room, *token};
  return std::nullopt;
}

// Runs the console's lines until the input ends, a quit, or an interrupt
// (the token); at the end of a script's input, lets the work in flight
// settle first.
void RunConsole(DevRoom& dev, base::Queue<std::string>& lines, const base::Context& ctx, bool scripted) {
  while (auto line = lines.Receive(*ctx.waitable())) {
    if (!dev.Console(*line)) return;
  }
  if (ctx.Done() || !scripted || !dev.Busy()) return;
  dev.Print("end of input: letting the work in flight settle (at most " + formats::FormatDuration(kSettleLimit) +
            ")\n");
  if (!dev.Settle(kSettleLimit) && !ctx.Done()) dev.Print("the work did not settle; stopping anyway\n");
}

int Main(int argc, char** argv) {
  protocol::SilenceLibraryLogs();
  platform::IgnoreBrokenPipe();
  Settings settings;
  if (auto status = ParseFlags(argc, argv, &settings)) return *status;
  const bool scripted = !platform::StdinIsTerminal();
  DevRoom dev({settings.token, settings.room, scripted});
  // Agents may be dialling already: the room plays from its first connection.
  auto server = Listen(settings.host, settings.port, dev.Script());
  if (!server) {
    std::fprintf(stderr, "tarvex-devroom: %s\n", server.error().message().c_str());
    return 1;
  }
  dev.Print("tarvex-devroom listening on " + (*server)->URL() + ", console room " + formats::Quote(settings.room) +
            "; type help for commands\n");

  // A thread reads the console's lines; this one runs them, so that an
  // interrupt ends any wait at once, even one for input.
  auto [ctx, release] = platform::NotifyContext(base::Context::Background());
  auto reg = ctx.OnCancel([&dev] { dev.Interrupt(); });
  auto lines = std::make_shared<base::Queue<std::string>>(16);
  auto stop_reading = std::make_shared<base::Event>();
  auto read_all = std::make_shared<base::Event>();
  std::thread reader([lines, stop_reading, read_all] {
    std::string line;
    while (std::getline(std::cin, line) && lines->Send(line, *stop_reading)) {
    }
    lines->Close();
    read_all->Close();
  });
  RunConsole(dev, *lines, ctx, scripted);
  // An interrupt is told by the status, as shells do: a script around the
  // room knows that everything in its process group had the signal too.
  const int status = ctx.Done() ? 130 : 0;
  dev.Print("stopping the room\n");
  (*server)->Stop();
  release.Cancel();
  stop_reading->Close();
  if (read_all->IsClosed()) {
    reader.join();
    return status;
  }
  // The reader may sit in a read only the person at the console can end;
  // every socket is closed, so the process ends here without waiting for it.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace tarvex::devroom

int main(int argc, char** argv) { return tarvex::devroom::Main(argc, argv); }
