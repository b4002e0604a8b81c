#include "internal/testing/fake_codex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvex::testing {

namespace {

const char* kScript = R"SH(#!/bin/sh
d="$(dirname "$0")"
echo $$ > "$d/pid"
echo run >> "$d/runs"
printf '%s\n' "$@" > "$d/args"
pwd > "$d/cwd"
cat > "$d/stdin"
env > "$d/env"
if [ -f "$d/sleep" ]; then sleep "$(cat "$d/sleep")"; fi
if [ -f "$d/answer" ]; then cat "$d/answer"; fi
if [ -f "$d/stderr" ]; then cat "$d/stderr" >&2; fi
exit "$(cat "$d/status" 2>/dev/null || echo 0)"
)SH";

}  // namespace

FakeCodex::FakeCodex() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-codex-XXXXXX").string();
  dir_ = mkdtemp(tmpl.data());
  path_ = dir_ + "/codex";
  Put("codex", kScript);
  chmod(path_.c_str(), 0755);
}

FakeCodex::~FakeCodex() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeCodex::Put(const std::string& name, const std::string& text) const {
  std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
}

std::string FakeCodex::Get(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FakeCodex::Runs() const {
  std::string runs = Get("runs");
  return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
}

}  // namespace tarvex::testing
