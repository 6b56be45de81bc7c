#include <windows.h>

#include <mutex>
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
  g_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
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

void WINAPI ServiceMain(DWORD, wchar_t**) {
  {
    const std::lock_guard lock(g_mutex);
    g_status_handle = ::RegisterServiceCtrlHandlerExW(g_service_name, OnControl, nullptr);
    if (g_status_handle == nullptr) return;
    ReportLocked(SERVICE_START_PENDING);
  }
  g_exit_status = (*g_body)();
  const std::lock_guard lock(g_mutex);
  ReportLocked(SERVICE_STOPPED, static_cast<DWORD>(g_exit_status));
}

}  // namespace

int RunUnderServiceManager(const std::function<int()>& body) {
  g_body = &body;
  const SERVICE_TABLE_ENTRYW table[] = {{g_service_name, ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; fails at once without a manager.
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
