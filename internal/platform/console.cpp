#include "internal/platform/console.h"

#include <unistd.h>

#include <cstdlib>

namespace tarvex::platform {

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void PrepareStdio() {}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace tarvex::platform
