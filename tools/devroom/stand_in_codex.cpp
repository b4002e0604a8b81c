// A stand-in for the Codex CLI, for the demonstration and end-to-end tests:
// takes "exec [--sandbox workspace-write] -" and the prompt on standard input, pauses a
// moment (STAND_IN_DELAY seconds, 2 by default) as if working, and answers
// the way Codex would.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "internal/formats/json.h"
#include "internal/platform/console.h"

namespace {

// Room text reaches Codex as JSON strings; the stand-in reads them back.
std::string Unquoted(const std::string& text) {
  auto v = tarvex::formats::json::Decode(text);
  return v && v->is_string() ? v->get<std::string>() : text;
}

std::string Answer(const std::string& prompt) {
  if (prompt.find("Your FIRST LINE must be exactly APPROVE or CHANGES.") != std::string::npos) {
    return "APPROVE\nRead the change and the test run; it does what the task asks.\n";
  }
  if (prompt.find("Complete the assigned work.") != std::string::npos) {
    std::string goal, line;
    std::istringstream lines(prompt);
    while (std::getline(lines, line)) {
      if (line.rfind("Goal: ", 0) == 0) {
        goal = Unquoted(line.substr(6));
        break;
      }
    }
    return "Done: " + goal + "\nFiles changed: README.md\nTests: make test (all passing, stand-in run)\n";
  }
  std::string text = prompt.substr(0, prompt.find_last_not_of('\n') + 1);
  return "Stand-in agent here; I read: " + Unquoted(text.substr(text.find_last_of('\n') + 1)) + "\n";
}

}  // namespace

int main() {
  tarvex::platform::PrepareStdio();
  std::string prompt(std::istreambuf_iterator<char>(std::cin), {});
  double delay = 2;
  if (auto v = tarvex::platform::Getenv("STAND_IN_DELAY")) delay = std::atof(v->c_str());
  // Stands for the time Codex would spend working.
  std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  std::string answer = Answer(prompt);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return 0;
}
