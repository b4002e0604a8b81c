#include <unistd.h>

#include <thread>

#include "cmd/tarvex-local/app.h"
#include "internal/channelstdio/server.h"
#include "internal/platform/signals.h"

namespace tarvex::app {

using namespace std::chrono_literals;

Status RunChannel(const std::vector<std::string>& args) {
  auto flags = NewModeFlags("channel");
  CommonFlags common = AddCommonFlags(flags, "Claude");
  if (auto st = flags.Parse(args); !st) return st;
  CommonOptions opts = common.Values();
  if (auto st = ValidateCommon(opts); !st) return st;

  auto [ctx, release] = platform::NotifyContext(platform::Context::Background());
  struct Release {
    platform::Context::CancelFunc fn;
    ~Release() { fn(); }
  } releaseOnExit{release};
  auto logger = std::make_shared<platform::Logger>();
  auto runtime = NewRuntime(opts, logger);

  auto result = std::make_shared<platform::Queue<Status>>(1);
  std::thread supervisor([runtime, result, ctx = ctx] { result->TryPush(runtime->Run(ctx)); });

  Status serveErr = platform::Ok();
  {
    channelstdio::Server server(runtime, channelstdio::FdWriter(STDOUT_FILENO));
    serveErr = server.Serve(ctx, channelstdio::FdReader(STDIN_FILENO));
    release();  // ends the forwarder and winds the supervisor down
  }

  if (platform::Select({result.get()}, platform::Clock::now() + 2s) != 0) {
    // The supervisor did not finish in time; it ends with the process.
    g_abandonedTask = true;
    supervisor.detach();
    return serveErr;
  }
  supervisor.join();
  Status supervised = *result->TryPop();
  if (!serveErr) return serveErr;
  if (!supervised && !platform::IsCancellation(supervised.error())) return supervised;
  return platform::Ok();
}

}  // namespace tarvex::app
