#include <windows.h>

#include <mutex>

#include "base/service_windows.h"
#include "cmd/signals.h"

namespace cmd {
namespace {

// The control handler runs on a thread of its own that the system starts,
// so it may take a lock and cancel directly.
std::mutex g_mutex;
base::Canceler* g_cancel = nullptr;  // the living SignalContext's
HANDLE g_finished = nullptr;         // set when that SignalContext ends

void RequestStop() {
  const std::lock_guard lock(g_mutex);
  if (g_cancel != nullptr) g_cancel->Cancel();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  RequestStop();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Closing the window, logging off and shutting down end the process as
  // soon as the handler returns: wait for the run to wind down first (the
  // system allows a few seconds).
  HANDLE finished = nullptr;
  {
    const std::lock_guard lock(g_mutex);
    finished = g_finished;
  }
  if (finished != nullptr) ::WaitForSingleObject(finished, INFINITE);
  return TRUE;
}

}  // namespace

struct SignalContext::Watch {
  HANDLE finished;
};

SignalContext::SignalContext(const base::Context& parent)
    : watch_(std::make_unique<Watch>(Watch{::CreateEventW(nullptr, TRUE, FALSE, nullptr)})) {
  auto [ctx, cancel] = base::WithCancel(parent);
  context_ = ctx;
  cancel_ = std::move(cancel);
  {
    const std::lock_guard lock(g_mutex);
    g_cancel = &cancel_;
    g_finished = watch_->finished;
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  base::OnServiceStop(RequestStop);
}

SignalContext::~SignalContext() {
  base::OnServiceStop(nullptr);
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    const std::lock_guard lock(g_mutex);
    g_cancel = nullptr;
    g_finished = nullptr;
  }
  // A handler still waiting lets the process end now; the handle stays
  // open for it, and the process's end closes it.
  if (watch_->finished != nullptr) ::SetEvent(watch_->finished);
}

}  // namespace cmd
