#include <fcntl.h>
#include <unistd.h>

#include "internal/platform/console.h"
#ifdef __linux__
#include <malloc.h>
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarvex::platform {

namespace {

int g_argc = 0;
char** g_argv = nullptr;

void Overwrite(char* s, std::size_t n) { std::memset(s, 'x', n); }

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> TakeEnv(const std::string& name) {
  std::optional<std::string> value = Getenv(name);
  if (!value) return value;
  // unsetenv only drops the pointer; the bytes would stay where the kernel
  // shows them as the program's environment.
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) continue;
    char* value = *e + prefix.size();
    Overwrite(value, std::strlen(value));
  }
  unsetenv(name.c_str());
  return value;
}

void HideArgument(const std::string& name) {
  if (g_argv == nullptr) return;
  const std::string forms[] = {"-" + name, "--" + name};
  for (int i = 1; i < g_argc; ++i) {
    char* arg = g_argv[i];
    for (const std::string& form : forms) {
      const std::string_view a(arg);
      if (a == form && i + 1 < g_argc) Overwrite(g_argv[i + 1], std::strlen(g_argv[i + 1]));
      if (a.size() > form.size() && a.substr(0, form.size() + 1) == form + "=") {
        Overwrite(arg + form.size() + 1, a.size() - form.size() - 1);
      }
    }
  }
}

void ProtectMemory() {
#ifdef __linux__
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it after large frees,
  // which would keep the next large blocks in the heap for good. Two arenas
  // are plenty for the few threads here, and hold less memory idle.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_ARENA_MAX, 2);
#endif
}

void TrimHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void PrepareStdio() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd != fd && null_fd >= 0) close(null_fd);
  }
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace tarvex::platform
