// Operating-system signals delivered as cancellation, and process-wide signal
// settings.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/sync.h"

namespace tarvex::platform {

// A child of `parent` that is cancelled when the process receives an interrupt
// or termination signal (on Linux also SIGHUP: the terminal went away). The
// returned scope, when it cancels or ends, stops watching the signals and
// cancels the token. Once no token watches, the signals have their default
// effect again.
std::pair<base::Context, base::CancelScope> NotifyContext(const base::Context& parent);

// Once a signal has cancelled the watching tokens, calls `stuck` (on the
// thread that delivers signals) unless `done` is ready within `grace`: for a
// program that must end soon after a signal even while one of its threads is
// stuck in a write nobody reads. The returned scope disarms it when it
// cancels or ends.
base::CancelScope AfterSignal(std::shared_ptr<const base::Waitable> done, base::Duration grace,
                              std::function<void()> stuck);

// Writing to a closed pipe or socket fails with an error instead of ending the
// process.
void IgnoreBrokenPipe();

}  // namespace tarvex::platform
