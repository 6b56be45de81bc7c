#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/service_notify.h"
#include "base/service_windows.h"

namespace base {
namespace {

std::mutex g_mutex;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;  // null when not a service
SERVICE_STATUS g_status{};
std::function<void()> g_on_stop;
bool g_stop_requested = false;

const std::function<int()>* g_body = nullptr;
int g_exit_status = 0;

wchar_t g_service_name[] = L"connector";  // ignored for a service in a process of its own

// Holds g_mutex.
void ReportLocked(DWORD state, DWORD exit_code = NO_ERROR) {
  if (g_status_handle == nullptr) return;
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  // A start that waits for an unreachable middleware can still be stopped.
  const bool stoppable = state == SERVICE_START_PENDING || state == SERVICE_RUNNING;
  g_status.dwControlsAccepted = stoppable ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  g_status.dwServiceSpecificExitCode = exit_code;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  g_status.dwCheckPoint = pending ? g_status.dwCheckPoint + 1 : 0;
  // A pending state must be followed by a report within this time.
  g_status.dwWaitHint = pending ? 30'000 : 0;
  ::SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) {
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  }
  std::function<void()> stop;
  {
    const std::lock_guard lock(g_mutex);
    ReportLocked(SERVICE_STOP_PENDING);
    g_stop_requested = true;
    stop = g_on_stop;
  }
  if (stop) stop();
  return NO_ERROR;
}

// The manager passes the name the service was created with first.
void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  {
    const std::lock_guard lock(g_mutex);
    const wchar_t* name = argc > 0 ? argv[0] : g_service_name;
    g_status_handle = ::RegisterServiceCtrlHandlerExW(name, OnControl, nullptr);
    if (g_status_handle == nullptr) return;
    ReportLocked(SERVICE_START_PENDING);
  }
  g_exit_status = (*g_body)();
  const std::lock_guard lock(g_mutex);
  ReportLocked(SERVICE_STOPPED, static_cast<DWORD>(g_exit_status));
}

// The entry of process `pid` in `snapshot`, if it is there.
std::optional<PROCESSENTRY32W> ProcessEntry(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) return entry;
  }
  return std::nullopt;
}

// Whether the service control manager started this process: its parent is
// services.exe. Asking the dispatcher instead costs seconds on some systems
// when there is no manager to answer.
bool StartedByServiceManager() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const auto self = ProcessEntry(snapshot, ::GetCurrentProcessId());
  const auto parent = self ? ProcessEntry(snapshot, self->th32ParentProcessID) : std::nullopt;
  ::CloseHandle(snapshot);
  return parent && ::_wcsicmp(parent->szExeFile, L"services.exe") == 0;
}

}  // namespace

int RunUnderServiceManager(const std::function<int()>& body) {
  if (!StartedByServiceManager()) return body();
  g_body = &body;
  const SERVICE_TABLE_ENTRYW table[] = {{g_service_name, ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped.
  if (::StartServiceCtrlDispatcherW(table)) return g_exit_status;
  return body();
}

void OnServiceStop(std::function<void()> stop) {
  std::unique_lock lock(g_mutex);
  g_on_stop = std::move(stop);
  if (!g_on_stop || !g_stop_requested) return;
  auto now = g_on_stop;
  lock.unlock();
  now();
}

Status NotifyServiceManager(std::string_view state) {
  const std::lock_guard lock(g_mutex);
  // A stop that came during the start stays pending.
  if (state.find("READY=1") != std::string_view::npos && !g_stop_requested) {
    ReportLocked(SERVICE_RUNNING);
  }
  if (state.find("STOPPING=1") != std::string_view::npos) ReportLocked(SERVICE_STOP_PENDING);
  return {};
}

}  // namespace base
