#include <io.h>
#include <windows.h>

#include <mutex>

#include "cmd/terminal.h"

namespace cmd {

bool StderrIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int StdinFD() { return 0; }

// A synchronous read on a console or a pipe is ended from another thread
// by cancelling that thread's I/O.
struct ContextInput::Wake {
  std::mutex mutex;
  HANDLE reader = nullptr;  // the thread in ReadFile, while `reading`
  bool reading = false;
};

ContextInput::ContextInput(int fd, const base::Context& ctx)
    : fd_(fd), ctx_(ctx), wake_(std::make_unique<Wake>()) {
  on_done_ = ctx_.OnDone([wake = wake_.get()] {
    std::unique_lock lock(wake->mutex);
    // The reader may be between its check of the context and ReadFile:
    // try again until the read is cancelled or over.
    while (wake->reading && !::CancelSynchronousIo(wake->reader)) {
      lock.unlock();
      ::Sleep(1);
      lock.lock();
    }
  });
}

ContextInput::~ContextInput() {
  on_done_.reset();  // waits for a callback running now
  if (wake_->reader != nullptr) ::CloseHandle(wake_->reader);
}

ContextInput::int_type ContextInput::underflow() {
  const auto input = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (input == INVALID_HANDLE_VALUE) return traits_type::eof();
  {
    const std::lock_guard lock(wake_->mutex);
    if (wake_->reader == nullptr) {
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &wake_->reader, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    wake_->reading = true;
  }
  DWORD n = 0;
  const bool read = !ctx_.Done() && ::ReadFile(input, buf_.data(), buf_.size(), &n, nullptr);
  {
    const std::lock_guard lock(wake_->mutex);
    wake_->reading = false;
  }
  // A cancelled read, a closed pipe and Ctrl-C (a console read of nothing)
  // all end the input.
  if (!read || n == 0 || ctx_.Done()) return traits_type::eof();
  setg(buf_.data(), buf_.data(), buf_.data() + n);
  return traits_type::to_int_type(buf_[0]);
}

}  // namespace cmd
