// Operating-system signals delivered as cancellation, and process-wide signal
// settings.
#pragma once

#include "internal/platform/context.h"

namespace tarvex::platform {

// A child of `parent` that is cancelled when the process receives an interrupt
// or termination signal. The returned function stops watching the signals and
// cancels the token; it is safe to call more than once.
std::pair<Context, Context::CancelFunc> NotifyContext(const Context& parent);

// Writing to a closed pipe or socket fails with an error instead of ending the
// process.
void IgnoreBrokenPipe();

}  // namespace tarvex::platform
