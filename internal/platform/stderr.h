// Standard error for a process whose host may stop reading it, and the
// program's logger on top of it.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/sync.h"
#include "internal/formats/logger.h"

namespace tarvex::platform {

// Writes to standard error without ever waiting for its reader: the text
// goes to a bounded buffer that a thread of its own writes out. When a host
// stops reading, what does not fit is dropped, and a line "log lines dropped"
// with the count follows as soon as writing goes on. A line over 64 KiB is
// cut, and says so.
void WriteStderr(std::string_view text);
// Waits until everything written so far has gone out, or `until` passes;
// false in the second case.
bool FlushStderr(base::TimePoint until);

// The process-wide logger, writing through WriteStderr.
std::shared_ptr<formats::Logger> StderrLogger();

}  // namespace tarvex::platform
