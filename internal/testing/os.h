// Small operating-system helpers for tests that run on Linux and Windows.
#pragma once

#include <string>

namespace tarvex::testing {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
// Whether a process with this id still runs.
bool ProcessAlive(int pid);

}  // namespace tarvex::testing
