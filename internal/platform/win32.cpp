#include "internal/platform/win32.h"

#include "internal/formats/text.h"

namespace tarvex::platform::win32 {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using formats::Quote;
using formats::ToLower;

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string Extension(const std::string& path) {
  std::size_t dot = path.find_last_of('.');
  std::size_t sep = path.find_last_of("\\/:");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  return ToLower(path.substr(dot));
}

namespace {

bool IsBatchFile(const std::string& path) {
  std::string ext = Extension(path);
  return ext == ".bat" || ext == ".cmd";
}

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg, bool always) {
  if (!always && !arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A batch file runs under cmd.exe, which expands %VAR% and !VAR!, ends a
// quoted stretch at any quote, and in some versions acts on &, |, <, >, ^
// and parentheses even inside quotes. Arguments holding any of these cannot
// be passed faithfully, so they are refused.
// The script's own path only needs to survive quoting ("C:\Program Files
// (x86)\..." is common), so it is held to the first three.
Status CheckBatchText(const std::string& s, std::string_view refused, const char* what) {
  for (unsigned char c : s) {
    if (c < 0x20 || refused.find(static_cast<char>(c)) != std::string_view::npos) {
      return Fail(std::string(what) + " cannot be passed safely: " + Quote(s));
    }
  }
  return Ok();
}

struct CommandLine {
  std::wstring application;
  std::wstring line;
};

Result<CommandLine> BuildCommandLine(const std::string& path, const std::vector<std::string>& args) {
  CommandLine c;
  if (!IsBatchFile(path)) {
    c.application = Widen(path);
    AppendQuoted(c.line, c.application, false);
    for (const auto& a : args) {
      c.line += L' ';
      AppendQuoted(c.line, Widen(a), false);
    }
    return c;
  }
  if (auto st = CheckBatchText(path, "\"%!", "batch file path"); !st) return Fail(st.error());
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail("cannot find cmd.exe: " + ErrorText(GetLastError()));
  c.application = std::wstring(system, n) + L"\\cmd.exe";
  // /s strips the outer quotes, leaving the quoted script and arguments.
  c.line = L"cmd.exe /d /e:ON /v:OFF /s /c \"";
  AppendQuoted(c.line, Widen(path), true);
  for (const auto& a : args) {
    if (auto st = CheckBatchText(a, "\"%!^&|<>()", "batch file argument"); !st) return Fail(st.error());
    c.line += L' ';
    AppendQuoted(c.line, Widen(a), true);
  }
  c.line += L'"';
  return c;
}

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += Widen(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

Result<Pipe> MakePipe(int child_end) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return Fail("pipe: " + ErrorText(GetLastError()));
  Pipe p{Handle(r), Handle(w)};
  SetHandleInformation(child_end == 0 ? r : w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return p;
}

namespace {

Handle KillOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &info, sizeof info);
  return job;
}

}  // namespace

Result<Spawned> Spawn(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, const std::string& workdir, HANDLE in, HANDLE out,
                      HANDLE err) {
  auto cmd = BuildCommandLine(path, args);
  if (!cmd) return Fail(cmd.error());
  std::wstring env = EnvironmentBlock(environment);
  std::wstring dir = Widen(workdir);

  HANDLE inherit[3] = {in, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_store(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_store.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return Fail("process attributes: " + ErrorText(GetLastError()));
  }
  // Only the three pipe ends are inherited, whatever else is open.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Its own process group keeps our console's Ctrl-C away from the child.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  BOOL ok = CreateProcessW(cmd->application.c_str(), cmd->line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return Fail("fork/exec " + path + ": " + ErrorText(code));
  Spawned s{Handle(pi.hProcess), KillOnCloseJob()};
  Handle thread(pi.hThread);
  if (s.job && !AssignProcessToJobObject(s.job.Get(), s.process.Get())) s.job.Reset();
  ResumeThread(thread.Get());
  return s;
}

void Kill(const Spawned& child) {
  if (child.job) TerminateJobObject(child.job.Get(), 1);
  TerminateProcess(child.process.Get(), 1);
}

}  // namespace tarvex::platform::win32
