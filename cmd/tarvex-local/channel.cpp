#include "cmd/tarvex-local/app.h"

namespace tarvex::app {

Status RunChannel(const std::vector<std::string>& args) {
  auto flags = NewModeFlags("channel");
  CommonFlags common = AddCommonFlags(flags, "Claude");
  if (auto st = flags.Parse(args); !st) return st;
  if (auto st = ValidateCommon(common.Values()); !st) return st;
  return platform::Fail("channel mode is not available yet");
}

}  // namespace tarvex::app
