#include "internal/platform/interrupts.h"
#include "internal/platform/signals.h"
#include "internal/platform/win32.h"

namespace tarvex::platform {

namespace {

// Console control events (Ctrl-C, Ctrl-Break, closing the console, logging
// off, shutting down) arrive on a thread the system starts for the handler.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (!interrupts::Deliver()) return FALSE;  // nobody watches: the default action ends the process
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process once this handler returns; holding it
    // here gives the program until the system's limit to finish its work.
    // The handler's thread ends with the process.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void interrupts::Start() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

// Windows has no broken-pipe signal: a write to a closed pipe fails.
void IgnoreBrokenPipe() {}

}  // namespace tarvex::platform
