// Operating-system signals delivered as cancellation, and process-wide signal
// settings.
#pragma once

#include "internal/base/context.h"

namespace tarvex::platform {

using base::Context;

// A child of `parent` that is cancelled when the process receives an interrupt
// or termination signal (on Linux also SIGHUP: the terminal went away). The
// returned function stops watching the signals and cancels the token; it is
// safe to call more than once. Once no token watches, the signals have their
// default effect again.
std::pair<Context, Context::CancelFunc> NotifyContext(const Context& parent);

// Writing to a closed pipe or socket fails with an error instead of ending the
// process.
void IgnoreBrokenPipe();

}  // namespace tarvex::platform
