// What a console program gets from its operating system: its arguments and
// environment as UTF-8, and standard streams that carry bytes unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform {

// The program's arguments, the program name first. On Windows they are read
// from the wide command line, so any character survives.
std::vector<std::string> Arguments(int argc, char** argv);

// An environment variable's value, or nothing when it is not set.
std::optional<std::string> Getenv(const std::string& name);

// Standard output and error write bytes as given: no CR-LF translation on
// Windows, where a console also shows them as UTF-8.
void PrepareStdio();

// True when standard input is a terminal (a person typing), false for a file
// or a pipe.
bool StdinIsTerminal();

}  // namespace tarvex::platform
