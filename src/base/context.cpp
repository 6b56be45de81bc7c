#include "base/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace detail {

enum class EndReason : int { kRunning = 0, kCanceled = 1, kDeadline = 2 };

struct ContextState;
// A state in the timer. While its entry is there, `raw` stays valid even when
// `weak` can no longer be locked: the state's destructor removes the entry
// under the timer's lock before the memory goes.
struct DeadlineEntry {
  ContextState* raw;
  std::weak_ptr<ContextState> weak;
};
using DeadlineMap = std::multimap<Clock::time_point, DeadlineEntry>;

// Releases `state`'s entry in the deadline timer, if it still has one.
void ReleaseDeadline(ContextState& state);

struct ContextState {
  ~ContextState() { ReleaseDeadline(*this); }

  std::stop_source source;
  std::atomic<EndReason> reason{EndReason::kRunning};
  std::optional<Clock::time_point> deadline;
  // Links this state to its parent's end; destroying the state unregisters it.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  void End(EndReason why) {
    EndReason expected = EndReason::kRunning;
    if (!reason.compare_exchange_strong(expected, why)) return;
    // An ended context needs no timer entry; drop it now rather than at its
    // deadline, so contexts made at a high rate do not pile up there.
    ReleaseDeadline(*this);
    source.request_stop();
  }

  // The entry in the deadline timer; guarded by the timer's lock, except
  // that `in_timer` may be read without it to skip the lock when false.
  std::atomic<bool> in_timer{false};
  DeadlineMap::iterator timer_entry;
};

struct ContextValue {
  std::type_index type;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ContextValue> next;
};

namespace {

// One thread for the whole process ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  // Never destroyed: a context that outlives static destruction still
  // releases its entry here.
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Clock::time_point when, const std::shared_ptr<ContextState>& state) {
    bool earlier = false;
    {
      std::lock_guard lock(mu_);
      earlier = when < wake_at_;
      state->timer_entry = pending_.emplace(when, DeadlineEntry{state.get(), state});
      state->in_timer.store(true, std::memory_order_release);
    }
    // Only a deadline before the thread's wake-up needs it woken. Entries
    // removed meanwhile leave it sleeping until a time that may have no
    // deadline any more; it then finds the next one. So requests made one
    // after another, each releasing its entry, do not wake it every time.
    if (earlier) cv_.notify_one();
  }

  void Remove(ContextState& state) {
    std::lock_guard lock(mu_);
    if (!state.in_timer.load(std::memory_order_relaxed)) return;
    pending_.erase(state.timer_entry);
    state.in_timer.store(false, std::memory_order_relaxed);
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pending_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock, stop, [this] { return !pending_.empty(); });
        wake_at_ = Clock::time_point::min();
        continue;
      }
      auto first = pending_.begin();
      if (first->first > Clock::now()) {
        const auto when = first->first;
        wake_at_ = when;
        cv_.wait_until(lock, stop, when, [this, when] {
          return !pending_.empty() && pending_.begin()->first < when;
        });
        wake_at_ = Clock::time_point::min();
        continue;
      }
      std::weak_ptr<ContextState> weak = first->second.weak;
      first->second.raw->in_timer.store(false, std::memory_order_relaxed);
      pending_.erase(first);
      lock.unlock();  // callbacks of the ended context must not run under our lock
      if (auto state = weak.lock()) state->End(EndReason::kDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  DeadlineMap pending_;
  // When the sleeping thread wakes by itself; min() while it is awake.
  Clock::time_point wake_at_ = Clock::time_point::min();
  std::jthread thread_;
};

}  // namespace

void ReleaseDeadline(ContextState& state) {
  if (state.in_timer.load(std::memory_order_acquire)) DeadlineTimer::Instance().Remove(state);
}

std::size_t PendingDeadlines() {
  return DeadlineTimer::Instance().Size();
}

namespace {

Error ErrorFor(EndReason reason) {
  return reason == EndReason::kDeadline ? Error(kDeadlineExceeded) : Error(kCanceled);
}

}  // namespace
}  // namespace detail

using detail::ContextState;
using detail::EndReason;

Context Context::Background() {
  return Context();
}

bool Context::Done() const {
  if (!state_) return false;
  if (state_->source.stop_requested()) return true;
  // The timer thread may not have woken yet; the deadline itself is the truth.
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->End(EndReason::kDeadline);
    return true;
  }
  return false;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return detail::ErrorFor(state_->reason.load());
}

Status Context::Check() const {
  if (auto err = Err()) return Fail(*err);
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::stop_token Context::Token() const {
  return state_ ? state_->source.get_token() : std::stop_token();
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(Token(), std::move(fn));
}

Status Context::Sleep(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, Token(), d, [] { return false; });
  return Check();
}

Context Context::WithValueErased(std::type_index type, std::shared_ptr<const void> value) const {
  Context child = *this;
  child.values_ = std::make_shared<const detail::ContextValue>(
      detail::ContextValue{type, std::move(value), values_});
  return child;
}

const void* Context::FindValue(std::type_index type) const {
  for (const detail::ContextValue* v = values_.get(); v != nullptr; v = v->next.get()) {
    if (v->type == type) return v->value.get();
  }
  return nullptr;
}

Canceler& Canceler::operator=(Canceler&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Canceler::Cancel() const {
  if (state_) state_->End(EndReason::kCanceled);
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  if (parent.state_) {
    state->deadline = parent.state_->deadline;
    std::weak_ptr<ContextState> weak_child = state;
    std::weak_ptr<ContextState> weak_parent = parent.state_;
    state->parent_link.emplace(parent.state_->source.get_token(), [weak_child, weak_parent] {
      auto child = weak_child.lock();
      auto from = weak_parent.lock();
      if (child && from) child->End(from->reason.load());
    });
  }
  Context child = parent;
  child.state_ = state;
  return {child, Canceler(state)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  auto& state = child.state_;
  if (!state->deadline || deadline < *state->deadline) state->deadline = deadline;
  if (Clock::now() >= *state->deadline) {
    state->End(EndReason::kDeadline);
  } else {
    detail::DeadlineTimer::Instance().Add(*state->deadline, state);
    // A parent that ended meanwhile ended the child before it had an entry.
    if (state->reason.load() != EndReason::kRunning) detail::ReleaseDeadline(*state);
  }
  return {child, std::move(cancel)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace base
