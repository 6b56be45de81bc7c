#include "plugin/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "plugin/sys_error.h"

namespace plugin {

// A call waiting for its answer. Its own mutex guards what its caller waits
// for, so that a woken caller does not queue up on mu_ behind the reader.
// The answer is set under mu_ as well, in the step that takes the call off
// followers_: a caller that finds its answer is on no list.
struct Conn::Pending {
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Message> response;
  bool reader = false;  // reading was passed on to this caller

  // A started call has no caller waiting: it is answered through `done`,
  // by whoever takes it off pending_.
  Done done;
  base::Context ctx;
  base::Canceler end;
  base::DoneCallback on_end;
};

namespace {

base::Result<nlohmann::json> Outcome(Message& response) {
  if (response.error) return base::Fail(base::Error(response.error->message));
  return std::move(response.result);
}

constexpr std::size_t kInitialLineRoom = 64 << 10;

void Poke(int fd) {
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
      closed_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      write_wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      input_(in, std::move(writer_gone)),
      lines_([this](char* buf, std::size_t size) { return input_.Read(buf, size, wait_); },
             std::min(max_frame, kInitialLineRoom), max_frame) {
  // A plugin that exits makes our writes fail with EPIPE; the signal would end
  // the whole connector.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  // The output is our own end of the pipe; non-blocking writes let a writer
  // give up when its context ends instead of hanging on a full pipe.
  const int flags = ::fcntl(out_, F_GETFL);
  if (flags >= 0) ::fcntl(out_, F_SETFL, flags | O_NONBLOCK);
  requests_.emplace(kMaxInboundRequests);
  if (!closed_fd_.valid() || !write_wake_fd_.valid() || input_.wake_fd() < 0) {
    EndInput(SysError("eventfd", EMFILE));
    return;
  }
  if (!epoll_fd_.valid()) {
    EndInput(SysError("epoll_create1", errno));
    return;
  }
  // The input wakes the reading task once, and again only when it is armed
  // anew: while a caller reads, the task sleeps through the traffic.
  epoll_event input{};
  input.events = EPOLLIN | EPOLLONESHOT;
  input.data.fd = in_;
  epoll_event wake{};
  wake.events = EPOLLIN | EPOLLET;
  wake.data.fd = input_.wake_fd();
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, in_, &input) != 0 ||
      ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, input_.wake_fd(), &wake) != 0) {
    EndInput(SysError("epoll_ctl", errno));
    return;
  }
  armed_ = true;
  background_ = std::jthread([this] { ReadInBackground(); });
}

Conn::~Conn() {
  Close();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.request_stop();
  input_.Interrupt();
  if (background_.joinable()) background_.join();
  requests_.reset();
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
    id = ++next_id_;
    if (closed_) return base::Fail(ClosedError());
    pending_.emplace(id, pending);
    // Reading is taken before the request leaves, so that its answer cannot
    // wake the reading task first.
    if (!reading_ && !input_ended_) {
      reading_ = true;
      SetArmed(false);
      pending->reader = true;
    }
  }
  // A writer that has to wait gives reading up first: the plugin may be
  // waiting for its output to be read before it reads its input.
  auto give_up_reading = [&] {
    std::lock_guard lock(mu_);
    if (std::exchange(pending->reader, false)) LetGo();
  };
  if (auto written = WriteLine(ctx, EncodeRequest(id, method, params), give_up_reading); !written) {
    give_up_reading();
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return base::Fail(written.error());
  }
  if (!Await(ctx, *pending, id)) return base::Fail(*ctx.Err());
  return Outcome(*pending->response);
}

bool Conn::Start(const base::Context& ctx, base::Canceler end, std::string_view method,
                 const nlohmann::json& params, Done& done) {
  if (ctx.Done()) return false;
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    id = ++next_id_;
  }
  const std::string line = EncodeRequest(id, method, &params);
  if (line.size() > PIPE_BUF) return false;
  std::unique_lock turn(write_mu_, std::try_to_lock);
  if (!turn.owns_lock() || writing_ || failed_) return false;
  pending->done = std::move(done);
  pending->ctx = ctx;
  pending->end = std::move(end);
  // Registered before the call is in pending_: a context that has already
  // ended runs it here, and finds nothing to end.
  pending->on_end = ctx.OnDone([this, id] { Expire(id); });
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      done = std::move(pending->done);
      return false;
    }
    pending_.emplace(id, pending);
  }
  // A non-blocking write of at most PIPE_BUF bytes to a pipe takes all of
  // the line or none of it.
  ssize_t n = 0;
  do {
    n = ::write(out_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  turn.unlock();
  if (n < 0 && errno == EAGAIN) {
    std::lock_guard lock(mu_);
    // Taken meanwhile only by the channel's failure, which answered it.
    if (pending_.erase(id) == 0) return true;
    done = std::move(pending->done);
    return false;
  }
  // Other write errors mean the plugin is gone; the end of its output fails
  // the channel and answers the call.
  if (ctx.Done()) Expire(id);
  return true;
}

void Conn::Expire(int64_t id) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  // This may run in the context's own callback: the call's state, callback
  // included, goes when `pending` does, as the last thing done here.
  pending->done(base::Fail(*pending->ctx.Err()));
}

void Conn::Close() {
  Fail(std::nullopt);
  std::unique_lock lock(write_mu_);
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
  return err_ ? *err_ : base::Error("channel closed");
}

bool Conn::Await(const base::Context& ctx, Pending& mine, int64_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    bool reader = false;
    bool answered = false;
    {
      std::lock_guard own(mine.mu);
      reader = std::exchange(mine.reader, false);
      answered = mine.response.has_value();
    }
    if (answered || ctx.Done()) {
      if (reader) LetGo();  // passed on to a caller that is done (channel failure, context)
      if (answered) return true;
      break;
    }
    if (reader || (!reading_ && !input_ended_)) {
      reading_ = true;
      SetArmed(false);  // already off when reading was passed on
      lock.unlock();
      ReadFor(ctx, mine);
      lock.lock();
      LetGo();
      continue;
    }
    followers_.push_back(&mine);
    lock.unlock();
    {
      std::unique_lock own(mine.mu);
      ctx.Wait(mine.cv, own, [&] { return mine.response.has_value() || mine.reader; });
      if (mine.response && !mine.reader) return true;
    }
    lock.lock();
    std::erase(followers_, &mine);
  }
  pending_.erase(id);  // a later answer is dropped
  return false;
}

void Conn::ReadFor(const base::Context& ctx, const Pending& mine) {
  const base::DoneCallback on_done = ctx.OnDone([this] { input_.Interrupt(); });
  const std::stop_token stop = ctx.Token();
  wait_ = FdSource::Wait::kBlock;
  // A request deferred by the last reader goes first.
  Step step = SubmitDeferred(stop) ? Step::kGoOn : Step::kInterrupted;
  while (step != Step::kMine && step != Step::kEnded) {
    if (step == Step::kInterrupted) {
      std::lock_guard own(mine.mu);
      if (mine.response || ctx.Done()) return;
    }
    step = ReadLine(&mine, stop);
  }
  if (step == Step::kEnded) return;
  // Lines already read are this thread's to handle: once it lets go, only
  // new input wakes another reader.
  wait_ = FdSource::Wait::kNever;
  while (ReadLine(nullptr, stop) == Step::kGoOn) {
  }
}

void Conn::ReadInBackground() {
  const std::stop_token stop = stop_.get_token();
  bool again = false;  // the last turn was cut short: look again before waiting
  for (;;) {
    epoll_event events[2];
    int n = 0;
    if (!again) {
      n = ::epoll_wait(epoll_fd_.get(), events, 2, -1);
      if (n < 0 && errno != EINTR) return EndInput(SysError("epoll_wait", errno));
    }
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == in_) armed_ = false;  // the one-shot has fired
      }
      if (stopping_ || input_ended_) return;
      if (reading_) {  // a caller reads; it arms this task again when it lets go
        again = false;
        continue;
      }
      reading_ = true;
      SetArmed(false);
    }
    wait_ = FdSource::Wait::kNoBlock;
    Step step = SubmitDeferred(stop) ? Step::kGoOn : Step::kInterrupted;
    while (step == Step::kGoOn) step = ReadLine(nullptr, stop);
    again = step == Step::kInterrupted;
    std::lock_guard lock(mu_);
    LetGo();
    // Checked before waiting again: the turn may have taken the wake-up
    // that announced it (a drain reads through interruptions).
    if (stopping_ || input_ended_) return;
  }
}

Conn::Step Conn::ReadLine(const Pending* mine, std::stop_token stop) {
  auto item = lines_.Next();
  if (!item) {
    if (item.error().Is(kWouldBlock)) return Step::kIdle;
    if (item.error().Is(kInterrupted)) return Step::kInterrupted;
    EndInput(item.error());
    return Step::kEnded;
  }
  switch (item->kind) {
    case LineReader::Kind::kEnd:
      EndInput(base::Error("plugin closed the channel"));
      return Step::kEnded;
    case LineReader::Kind::kTooLong:
      EndInput(base::Error(
          fmt::format("plugin sent a frame larger than the {} byte limit", max_frame_)));
      return Step::kEnded;
    case LineReader::Kind::kLine:
      break;
  }
  std::optional<Message> msg = DecodeLine(item->text);
  if (!msg) return Step::kGoOn;
  if (!msg->method.empty()) {
    RequestPool::Task task = [this, request = std::move(*msg)](const base::Context& ctx) mutable {
      Serve(std::move(request), ctx);
    };
    return Dispatch(task, stop) ? Step::kGoOn : Step::kInterrupted;
  }
  if (msg->id && Deliver(std::move(*msg), mine)) return Step::kMine;
  return Step::kGoOn;
}

void Conn::LetGo() {
  // The caller that came last is likely the last to be answered: it reads the
  // most answers for others before its own, so reading changes hands least.
  if (!followers_.empty()) {
    Pending* next = followers_.back();
    followers_.pop_back();
    {
      std::lock_guard own(next->mu);
      next->reader = true;
    }
    // It cannot return, and so end the Pending, before mu_ is released.
    next->cv.notify_one();
    return;
  }
  reading_ = false;
  if (input_ended_) return;
  SetArmed(true);
  // What needs a reader even without new input: a deferred request, or the
  // rest of an input whose writer has gone.
  if (deferred_ || input_.WriterGone()) input_.Interrupt();
}

void Conn::SetArmed(bool on) {
  if (armed_ == on) return;
  epoll_event input{};
  input.events = on ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
  input.data.fd = in_;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, in_, &input) == 0) armed_ = on;
}

bool Conn::Dispatch(RequestPool::Task& task, std::stop_token stop) {
  if (requests_->Run(task, stop)) return true;
  deferred_ = std::move(task);
  return false;
}

bool Conn::SubmitDeferred(std::stop_token stop) {
  if (!deferred_) return true;
  if (!requests_->Run(*deferred_, stop)) return false;
  deferred_.reset();
  return true;
}

void Conn::EndInput(base::Error cause) {
  Fail(std::move(cause));
  std::lock_guard lock(mu_);
  input_ended_ = true;
}

void Conn::Serve(Message request, const base::Context& ctx) {
  if (!handler_) {
    if (request.id) {
      (void)WriteLine(ctx, EncodeError(*request.id, {kCodeNoHandler,
                                                      "method not supported: " + request.method}));
    }
    return;
  }
  auto result = handler_(ctx, request.method, request.params);
  if (!request.id) return;
  (void)WriteLine(ctx, result ? EncodeResult(*request.id, *result)
                              : EncodeError(*request.id, {kCodeHandlerError, result.error().message()}));
}

bool Conn::Deliver(Message&& response, const Pending* reader) {
  const std::optional<int64_t> id = CallIdOf(*response.id);
  if (!id) return false;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return false;
    pending = std::move(it->second);
    pending_.erase(it);
    if (!pending->done) {
      if (pending.get() != reader) std::erase(followers_, pending.get());
      std::lock_guard own(pending->mu);
      pending->response = std::move(response);
    }
  }
  if (pending->done) {
    pending->done(Outcome(response));
    return false;
  }
  if (pending.get() == reader) return true;
  pending->cv.notify_one();
  return false;
}

void Conn::Fail(std::optional<base::Error> cause) {
  std::unordered_map<int64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    failed_ = true;
    err_ = cause;
    waiting.swap(pending_);
    followers_.clear();
    const std::string text = cause ? cause->message() : "channel closed";
    for (auto& [id, pending] : waiting) {
      std::lock_guard own(pending->mu);
      pending->response.emplace();
      pending->response->error = RpcError{kCodeHandlerError, text};
    }
  }
  for (auto& [id, pending] : waiting) {
    if (pending->done) {
      pending->done(Outcome(*pending->response));
    } else {
      pending->cv.notify_one();
    }
  }
  waiting.clear();  // started calls' state, outside mu_: their callbacks may be running
  closed_cv_.notify_all();
  if (closed_fd_.valid()) Poke(closed_fd_.get());
  input_.Interrupt();  // a caller reading for its own answer has it now
  {
    std::lock_guard lock(write_mu_);  // a writer waiting for its turn sees the failure
  }
  write_cv_.notify_all();
}

base::Status Conn::WriteLine(const base::Context& ctx, std::string_view line,
                             const std::function<void()>& before_waiting) {
  {
    std::unique_lock lock(write_mu_);
    if (writing_ && !failed_ && before_waiting) {
      lock.unlock();
      before_waiting();
      lock.lock();
    }
    // Only a writer stuck behind another one gives up with its context: the
    // one ahead is blocked on a plugin that stopped reading.
    const bool turn = ctx.Wait(write_cv_, lock, [this] { return !writing_ || failed_; });
    if (!turn) {
      lock.unlock();
      Fail(*ctx.Err());
      return base::Fail(*ctx.Err());
    }
    if (failed_) {
      lock.unlock();
      std::lock_guard state(mu_);
      return base::Fail(ClosedError());
    }
    writing_ = true;
  }
  base::Status written = WriteAll(ctx, line, before_waiting);
  {
    std::lock_guard lock(write_mu_);
    writing_ = false;
  }
  write_cv_.notify_all();
  // A line cut off by the context leaves the plugin's input unusable.
  if (!written && ctx.Done()) Fail(written.error());
  return written;
}

base::Status Conn::WriteAll(const base::Context& ctx, std::string_view data,
                            const std::function<void()>& before_waiting) {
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
    if (!on_done) {
      if (before_waiting) before_waiting();
      on_done = ctx.OnDone([this] { Poke(write_wake_fd_.get()); });
    }
    pollfd fds[3] = {
        {out_, POLLOUT, 0}, {closed_fd_.get(), POLLIN, 0}, {write_wake_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return base::Fail(SysError("poll", errno));
    if (fds[2].revents != 0) {
      uint64_t count = 0;
      (void)!::read(write_wake_fd_.get(), &count, sizeof count);
    }
    TRY(ctx.Check());
    if (fds[1].revents != 0) {
      std::lock_guard state(mu_);
      return base::Fail(ClosedError());
    }
  }
  return {};
}

}  // namespace plugin
