#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/child.h"
#include "base/system_error_windows.h"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      h = std::exchange(other.h, nullptr);
    }
    return *this;
  }
  ~Handle() { Close(); }
  void Close() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The caller's environment with `extra` added or replacing entries (names
// compare without regard to case, as Windows does), as "NAME=value" texts.
std::vector<std::wstring> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::wstring> merged;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Names may begin with "=" (the current folder of each drive).
    const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& item) {
      return SameName(Wide(item.first), name);
    });
    if (!replaced) merged.emplace_back(entry);
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : extra) merged.push_back(Wide(name + "=" + value));
  return merged;
}

std::wstring EnvironmentBlock(const std::vector<std::wstring>& entries) {
  std::wstring block;
  for (const std::wstring& entry : entries) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::wstring Lookup(const std::vector<std::wstring>& env, std::wstring_view name) {
  for (const std::wstring& entry : env) {
    const std::size_t eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos && SameName(std::wstring_view(entry).substr(0, eq), name)) {
      return entry.substr(eq + 1);
    }
  }
  return {};
}

std::vector<std::wstring> Split(std::wstring_view list) {
  std::vector<std::wstring> parts;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring_view::npos) end = list.size();
    if (end > start) parts.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool IsBatch(std::wstring_view ext) {
  return SameName(ext, L".bat") || SameName(ext, L".cmd");
}

// A program named without a folder is looked up in the folders of PATH, with
// the extensions of PATHEXT when the name has none, and never in the current
// folder. Batch files are not run: cmd.exe reads their arguments by rules of
// its own that no quoting can make safe.
std::optional<std::filesystem::path> FindProgram(const std::string& name,
                                                 const std::vector<std::wstring>& env) {
  const std::filesystem::path program(Wide(name));
  if (IsBatch(program.extension().wstring())) return std::nullopt;
  auto is_file = [&](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  if (program.has_parent_path()) {
    return is_file(program) ? std::optional(program) : std::nullopt;
  }
  std::vector<std::wstring> exts{L""};
  if (!program.has_extension()) {
    const std::wstring pathext = Lookup(env, L"PATHEXT");
    exts = Split(pathext.empty() ? L".COM;.EXE" : pathext);
  }
  for (const std::wstring& dir : Split(Lookup(env, L"PATH"))) {
    for (const std::wstring& ext : exts) {
      if (IsBatch(ext)) continue;
      std::filesystem::path candidate = std::filesystem::path(dir) / (program.wstring() + ext);
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    for (; it != arg.end() && *it == L'\\'; ++it) ++backslashes;
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    line.append(*it == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line.push_back(*it);
  }
  line.push_back(L'"');
}

void Append(std::string& to, const char* data, std::size_t n, std::size_t limit) {
  if (to.size() < limit) to.append(data, std::min(n, limit - to.size()));
}

// Reads a pipe to its end on a thread of its own, then counts itself in `done`.
std::thread Reader(HANDLE pipe, std::string& sink, std::size_t limit, std::atomic<int>& done) {
  return std::thread([pipe, &sink, limit, &done] {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) Append(sink, buf, n, limit);
    done.fetch_add(1);
  });
}

struct Started {
  Handle process;
  Handle job;
};

// Starts the program suspended, puts it into a job that kills everything
// in it when the job's last handle closes, and lets it run. Only the three
// standard handles are inherited.
Result<Started> Start(const ChildSpec& spec, HANDLE out, HANDLE err) {
  const std::vector<std::wstring> env = MergedEnvironment(spec.env);
  const auto program = FindProgram(spec.argv[0], env);
  if (!program) return Failf("exec: \"{}\": executable file not found in %PATH%", spec.argv[0]);
  std::wstring line;
  for (const std::string& arg : spec.argv) AppendQuoted(line, Wide(arg));
  std::wstring block = EnvironmentBlock(env);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
  HANDLE inherited[3] = {null.h, out, err};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return Fail(WindowsError("start", spec.argv[0], ::GetLastError()));
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = null.h;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = list;

  Started started{.process = Handle(), .job = Handle(::CreateJobObjectW(nullptr, nullptr))};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (started.job.h == nullptr ||
      !::SetInformationJobObject(started.job.h, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return Fail(WindowsError("start", spec.argv[0], ::GetLastError()));
  }
  const std::wstring dir = Wide(spec.dir);
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      EXTENDED_STARTUPINFO_PRESENT;
  const BOOL created =
      ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                       dir.empty() ? nullptr : dir.c_str(), &info.StartupInfo, &pi);
  const DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  if (!created) return Failf("exec: \"{}\": {}", spec.argv[0], WindowsErrorText(code));
  started.process.h = pi.hProcess;
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(started.job.h, pi.hProcess)) {
    const DWORD assign = ::GetLastError();
    ::TerminateProcess(pi.hProcess, 1);
    return Fail(WindowsError("start", spec.argv[0], assign));
  }
  ::ResumeThread(thread.h);
  return started;
}

}  // namespace

Result<ChildOutcome> RunChild(const Context& ctx, const ChildSpec& spec) {
  if (spec.argv.empty()) return Failf("run: no program");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&out_read.h, &out_write.h, &inherit, 0) ||
      !::CreatePipe(&err_read.h, &err_write.h, &inherit, 0)) {
    return Fail(WindowsError("start", spec.argv[0], ::GetLastError()));
  }
  ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  Started started = TRY(Start(spec, out_write.h, err_write.h));
  // Only the child's copies stay: the pipes end when the last process
  // holding one (the program or a helper it started) ends.
  out_write.Close();
  err_write.Close();

  ChildOutcome outcome;
  std::atomic<int> streams_done{0};
  std::thread out_reader = Reader(out_read.h, outcome.out, spec.capture_limit, streams_done);
  std::thread err_reader = Reader(err_read.h, outcome.err, spec.capture_limit, streams_done);
  const auto finished = [&] {
    return ::WaitForSingleObject(started.process.h, 0) == WAIT_OBJECT_0 && streams_done.load() == 2;
  };
  bool killed = false;
  while (!finished()) {
    if (!killed && ctx.Done()) {
      // The whole job: helpers the program started go with it, and their
      // ends of the pipes close.
      ::TerminateJobObject(started.job.h, 1);
      killed = true;
    }
    // After the program's exit, a helper it started may still hold a pipe.
    if (::WaitForSingleObject(started.process.h, 50) == WAIT_OBJECT_0) {
      std::this_thread::sleep_for(10ms);
    }
  }
  out_reader.join();
  err_reader.join();
  DWORD exit_code = 0;
  ::GetExitCodeProcess(started.process.h, &exit_code);
  outcome.exit_code = static_cast<int>(exit_code);
  return outcome;
}

std::string DescribeExit(const ChildOutcome& outcome) {
  return fmt::format("exit status {}", outcome.exit_code);
}

}  // namespace base
