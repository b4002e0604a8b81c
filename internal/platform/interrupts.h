// The link between NotifyContext (signals.cpp) and each system's way of
// receiving interrupts (signals_posix.cpp, signals_win.cpp). Private to the
// platform layer.
#pragma once

namespace tarvex::platform::interrupts {

// Starts passing the system's interrupt and termination events to Deliver().
// Called once, when the first token starts watching.
void Start();

// Cancels every watching token; false when none watches.
bool Deliver();

}  // namespace tarvex::platform::interrupts
