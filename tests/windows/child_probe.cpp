// A small program for the child-process tests, since no Windows build of git
// is at hand: each mode shows one thing the runner must get right.
//   args            each argument, bracketed, one per line, as the program got it
//   env NAME        the variable's value
//   exit N          ends with status N, after a line on standard error
//   flood N         N bytes of output
//   stdin           how many bytes standard input holds
//   tree            starts `sleep` as a child of its own, prints its id, waits
//   sleep           waits forever
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

int StartSleeper() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 3;
  }
  std::printf("%lu\n", pi.dwProcessId);
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", Utf8(argv[i]).c_str());
  } else if (mode == L"env" && argc == 3) {
    const char* value = std::getenv(Utf8(argv[2]).c_str());
    std::printf("%s", value != nullptr ? value : "<unset>");
  } else if (mode == L"exit" && argc == 3) {
    std::fprintf(stderr, "ending with %ls\n", argv[2]);
    return std::wcstol(argv[2], nullptr, 10);
  } else if (mode == L"flood" && argc == 3) {
    const std::string chunk(4096, 'x');
    for (long left = std::wcstol(argv[2], nullptr, 10); left > 0; left -= 4096) {
      std::fwrite(chunk.data(), 1, left < 4096 ? left : 4096, stdout);
    }
  } else if (mode == L"stdin") {
    long total = 0;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) total += static_cast<long>(n);
    std::printf("%ld", total);
  } else if (mode == L"tree") {
    return StartSleeper();
  } else if (mode == L"sleep") {
    ::Sleep(INFINITE);
  } else {
    return 2;
  }
  return 0;
}
