/*
 * Runs a newline-framed request and response channel with a plugin over a pair of file
 * descriptors. A reader thread splits the input into lines. It hands decoded requests to the
 * bounded requests_ runner, which calls the handler through Serve, and passes responses to
 * Deliver, which finds the waiting Call by id in pending_. Calls register a Pending entry before
 * writing, then wait on its condition variable. Writes are serialized by write_mu_ and writing_
 * over a non-blocking output. Fail closes the channel once, wakes blocked writers through
 * closed_fd_ and answers every waiting call with the cause.
 */
#include "plugin/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "plugin/line_reader.h"
#include "plugin/sys_error.h"

namespace plugin {

// One waiting call. Deliver or Fail fills response under mu, then notifies cv.
struct Conn::Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Message> response;
};

namespace {

// The line reader starts with this much room and grows up to max_frame_.
constexpr std::size_t kInitialLineRoom = 64 << 10;

void Poke(int fd) {
  // Adds 1 to the eventfd's counter; any nonzero count wakes a poll on it, so the write's result
  // is dropped.
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

std::shared_ptr<Conn> Conn::New(int in, int out, std::shared_ptr<const void> fd_owner,
                                Handler handler, std::stop_token writer_gone,
                                std::size_t max_frame) {
  return std::shared_ptr<Conn>(new Conn(in, out, std::move(fd_owner), std::move(handler),
                                        std::move(writer_gone), max_frame));
}

Conn::Conn(int in, int out, std::shared_ptr<const void> fd_owner, Handler handler,
           std::stop_token writer_gone, std::size_t max_frame)
    : fd_owner_(std::move(fd_owner)),
      in_(in),
      out_(out),
      handler_(std::move(handler)),
      max_frame_(max_frame),
      writer_gone_(std::move(writer_gone)),
      closed_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A plugin that exits makes our writes fail with EPIPE; the signal would end
  // the whole connector.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  // The output is our own end of the pipe; non-blocking writes let a writer
  // give up when its context ends instead of hanging on a full pipe.
  const int flags = ::fcntl(out_, F_GETFL);
  if (flags >= 0) ::fcntl(out_, F_SETFL, flags | O_NONBLOCK);
  // At most kMaxInboundRequests plugin requests are handled at once; the reader waits in Run when
  // they are all busy.
  requests_.emplace(kMaxInboundRequests);
  // Without both eventfds the channel starts closed with the error, and no reader thread is
  // started.
  if (closed_fd_ < 0 || wake_fd_ < 0) {
    Fail(SysError("eventfd", errno));
    return;
  }
  // Started last, once every member it uses is set up.
  reader_ = std::jthread([this](std::stop_token stop) { Read(stop); });
}

Conn::~Conn() {
  // Order matters: closing first answers the waiting calls. Stopping the reader ends new requests,
  // and resetting requests_ finishes running handlers while the eventfds they write through are
  // still open.
  Close();
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  requests_.reset();
  if (closed_fd_ >= 0) ::close(closed_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Result<nlohmann::json> Conn::Call(const base::Context& ctx, std::string_view method) {
  return DoCall(ctx, method, nullptr);
}

base::Result<nlohmann::json> Conn::Call(const base::Context& ctx, std::string_view method,
                                        const nlohmann::json& params) {
  return DoCall(ctx, method, &params);
}

base::Result<nlohmann::json> Conn::DoCall(const base::Context& ctx, std::string_view method,
                                          const nlohmann::json* params) {
  TRY(ctx.Check());  // an ended context sends nothing and leaves the channel alone
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // The id is taken even when the channel is closed; ids only need to be unique among waiting
    // calls.
    id = ++next_id_;
    if (closed_) return base::Fail(ClosedError());
    // Registered before the line is written, so a response that arrives at once still finds its
    // entry.
    pending_.emplace(id, pending);
  }
  auto withdraw = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  if (auto written = WriteLine(ctx, EncodeRequest(id, method, params)); !written) {
    // Removes the entry so a late response is dropped by Deliver.
    withdraw();
    return base::Fail(written.error());
  }
  std::unique_lock lock(pending->mu);
  // Ends when Deliver or Fail fills the response, or when ctx ends.
  if (!ctx.Wait(pending->cv, lock, [&] { return pending->response.has_value(); })) {
    lock.unlock();
    withdraw();
    return base::Fail(*ctx.Err());
  }
  Message& response = *pending->response;
  // Failures from the plugin and the closing of the channel both arrive as a response carrying an
  // error.
  if (response.error) return base::Fail(base::Error(response.error->message));
  return std::move(response.result);
}

void Conn::Close() {
  // Fail with no cause sets no err_, so calls waiting then get "channel closed".
  Fail(std::nullopt);
  std::unique_lock lock(write_mu_);
  // Returns only once no write is in progress, so no write is still using out_.
  write_cv_.wait(lock, [this] { return !writing_; });
}

bool Conn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<base::Error> Conn::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Conn::WaitClosed(const base::Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(closed_cv_, lock, [this] { return closed_; });
}

base::Error Conn::ClosedError() const {
  // Reads err_, so callers hold mu_.
  return err_ ? *err_ : base::Error("channel closed");
}

void Conn::Read(std::stop_token stop) {
  FdSource source(in_, writer_gone_);
  // After the source: unregistered before the source closes its eventfd.
  const std::stop_callback on_stop(stop, [&source] { source.Interrupt(); });
  LineReader lines([&](char* buf, std::size_t size) { return source.Read(buf, size); },
                   std::min(max_frame_, kInitialLineRoom), max_frame_);
  for (;;) {
    auto item = lines.Next();
    // An interrupted read is retried unless the thread is being stopped.
    if (!item && item.error().Is(kInterrupted)) {
      if (stop.stop_requested()) return;
      continue;
    }
    if (!item) return Fail(item.error());
    switch (item->kind) {
      case LineReader::Kind::kEnd:
        return Fail(base::Error("plugin closed the channel"));
      case LineReader::Kind::kTooLong:
        return Fail(
            base::Error(fmt::format("plugin sent a frame larger than the {} byte limit", max_frame_)));
      case LineReader::Kind::kLine:
        break;
    }
    std::optional<Message> msg = DecodeLine(item->text);
    // A line that does not decode is skipped, and the channel stays open.
    if (!msg) continue;
    // A line with a method is a request from the plugin; one with only an id answers one of our
    // calls.
    if (!msg->method.empty()) {
      auto task = [this, request = std::move(*msg)](const base::Context& ctx) mutable {
        Serve(std::move(request), ctx);
      };
      // Run returns false once the reader is stopped, which ends the loop.
      if (!requests_->Run(std::move(task), stop)) return;
    } else if (msg->id) {
      Deliver(std::move(*msg));
    }
  }
}

void Conn::Serve(Message request, const base::Context& ctx) {
  if (!handler_) {
    // Without an id the message is a notification and gets no reply, not even an error.
    if (request.id) {
      (void)WriteLine(ctx, EncodeError(*request.id, {kCodeNoHandler,
                                                      "method not supported: " + request.method}));
    }
    return;
  }
  // The handler runs on the runner's context, which the reply write then uses too.
  auto result = handler_(ctx, request.method, request.params);
  if (!request.id) return;
  (void)WriteLine(ctx, result ? EncodeResult(*request.id, *result)
                              : EncodeError(*request.id, {kCodeHandlerError, result.error().message()}));
}

void Conn::Deliver(Message&& response) {
  const std::optional<int64_t> id = CallIdOf(*response.id);
  // An id that is not one of ours is dropped, and so is one whose call has already withdrawn or
  // failed.
  if (!id) return;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  {
    std::lock_guard lock(pending->mu);
    pending->response = std::move(response);
  }
  pending->cv.notify_all();
}

// Only the first call takes effect: the first cause is kept, and later calls return at once.
void Conn::Fail(std::optional<base::Error> cause) {
  std::unordered_map<int64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    failed_ = true;
    err_ = cause;
    // The waiting calls are taken out under mu_, so new calls see closed_ and no longer register.
    waiting.swap(pending_);
  }
  closed_cv_.notify_all();
  // Wakes a writer blocked in poll inside WriteAll.
  if (closed_fd_ >= 0) Poke(closed_fd_);
  {
    std::lock_guard lock(write_mu_);  // a writer waiting for its turn sees the failure
  }
  write_cv_.notify_all();
  // Every waiting call gets the same text; calls made later get ClosedError through DoCall or
  // WriteLine.
  const std::string text = cause ? cause->message() : "channel closed";
  for (auto& [id, pending] : waiting) {
    {
      std::lock_guard lock(pending->mu);
      pending->response.emplace();
      pending->response->error = RpcError{kCodeHandlerError, text};
    }
    pending->cv.notify_all();
  }
}

base::Status Conn::WriteLine(const base::Context& ctx, std::string_view line) {
  {
    std::unique_lock lock(write_mu_);
    // Only a writer stuck behind another one gives up with its context: the
    // one ahead is blocked on a plugin that stopped reading.
    const bool turn = ctx.Wait(write_cv_, lock, [this] { return !writing_ || failed_; });
    if (!turn) {
      lock.unlock();
      // Giving up closes the channel, because the writer ahead may still be blocked on a plugin
      // that stopped reading.
      Fail(*ctx.Err());
      return base::Fail(*ctx.Err());
    }
    if (failed_) {
      lock.unlock();
      // ClosedError reads err_, which mu_ guards.
      std::lock_guard state(mu_);
      return base::Fail(ClosedError());
    }
    writing_ = true;
  }
  base::Status written = WriteAll(ctx, line);
  {
    std::lock_guard lock(write_mu_);
    // Cleared whatever the outcome, so the next writer can take its turn.
    writing_ = false;
  }
  write_cv_.notify_all();
  // A line cut off by the context leaves the plugin's input unusable.
  if (!written && ctx.Done()) Fail(written.error());
  return written;
}

// Writes all of data to the non-blocking output. When the pipe is full it polls for room, for the
// channel closing, or for the context ending.
base::Status Conn::WriteAll(const base::Context& ctx, std::string_view data) {
  base::DoneCallback on_done;
  while (!data.empty()) {
    const ssize_t n = ::write(out_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Other write errors mean the plugin is gone; the end of its output fails
    // the channel and answers the waiting calls.
    if (n < 0 && errno != EAGAIN) return {};
    // Registered only the first time the pipe is full. Its poke on wake_fd_ lets poll return when
    // ctx ends.
    if (!on_done) on_done = ctx.OnDone([this] { Poke(wake_fd_); });
    pollfd fds[3] = {{out_, POLLOUT, 0}, {closed_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // poll waits with no timeout: only room on out_, closed_fd_ or wake_fd_ wakes it.
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return base::Fail(SysError("poll", errno));
    if (fds[2].revents != 0) {
      // Drains the counter so the next poll does not return at once.
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    // Checked after every wake, so an ended context stops the write even when there is room again.
    TRY(ctx.Check());
    if (fds[1].revents != 0) {
      std::lock_guard state(mu_);
      return base::Fail(ClosedError());
    }
  }
  return {};
}

}  // namespace plugin
