// What a console program gets from its operating system: its arguments and
// environment as UTF-8, and standard streams that carry bytes unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform {

// The program's arguments, the program name first. On Windows they are read
// from the wide command line, so any character survives. The argument
// strings themselves are remembered for HideArgument.
std::vector<std::string> Arguments(int argc, char** argv);

// An environment variable's value, or nothing when it is not set.
std::optional<std::string> Getenv(const std::string& name);

// Reads an environment variable, then removes it from the environment with
// its bytes overwritten, so that neither children nor other processes
// reading the program's environment find it. Call before threads start.
std::optional<std::string> TakeEnv(const std::string& name);

// Overwrites, in the program's own argument strings (its command line as
// other processes see it), every value given for the option `name`, however
// often it was given: in "-name=value", "--name=value", or the argument right
// after "-name" or "--name". Does nothing on Windows.
void HideArgument(const std::string& name);

// Makes the program's memory and its /proc files unreadable to the user's
// other processes (Linux; exec undoes it, so children are unaffected). Done
// first thing, since the program holds a secret.
void ProtectMemory();

// Makes memory freed after a burst go back to the system, not stay with the
// process all day: large blocks get mappings of their own, which are
// returned when freed (glibc; elsewhere nothing to do). Call first thing.
void ReturnFreedMemory();

// Gives the system back the memory that freed small blocks leave inside the
// heap, after work that held much of it (glibc; elsewhere nothing to do).
void TrimHeap();

// Standard input, output and error that are closed at start are opened on
// the null device, so that no descriptor the program opens later takes
// their place. Standard output and error write bytes as given: no CR-LF
// translation on Windows, where a console also shows them as UTF-8.
void PrepareStdio();

// True when standard input is a terminal (a person typing), false for a file
// or a pipe.
bool StdinIsTerminal();

}  // namespace tarvex::platform
