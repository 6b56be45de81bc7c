// Context: cancellation, an optional deadline and typed values for one
// operation and everything it starts.
//
// A Context is a cheap handle (copy it freely); all copies see the same end.
// Cancellation flows from parent to child only: ending a child never ends its
// parent. A deadline ends the context by itself when it passes, even when no
// one is looking, so callbacks registered with OnDone fire on time (a process
// may be killed, a socket closed).
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(30));
//   auto stop = ctx.OnDone([&] { socket.cancel(); });   // tie an Asio operation
//   TRY(ctx.Check());                                   // "context deadline exceeded"
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace base {

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

namespace detail {
struct ContextState;
struct ContextValue;
// How many contexts wait in the process-wide deadline timer (for tests and
// diagnostics): only running contexts with a deadline do.
std::size_t PendingDeadlines();
}  // namespace detail

// Registration of a callback that runs once when a context ends. Destroying
// it unregisters the callback (waiting for it if it is running right now).
using DoneCallback = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class Canceler;

class Context {
 public:
  // The root: never ends, holds no values.
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // Why it ended: kCanceled or kDeadlineExceeded; nullopt while it runs.
  std::optional<Error> Err() const;
  // Ok while running, the end's error after.
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;

  // The stop token that ends with this context, for std::jthread-style code and
  // std::condition_variable_any waits.
  std::stop_token Token() const;
  // Runs `fn` when the context ends (at once, on this thread, if it already has).
  DoneCallback OnDone(std::function<void()> fn) const;

  // Waits for `pred` under `lock`; returns pred's final value, false when the
  // context ended first.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }
  // Sleeps for `d` or until the context ends; the end's error in that case.
  Status Sleep(Duration d) const;

  // A child that carries `value`, found again by type with Value<T>().
  template <typename T>
  Context WithValue(T value) const {
    return WithValueErased(typeid(T), std::make_shared<const T>(std::move(value)));
  }
  template <typename T>
  const T* Value() const {
    return static_cast<const T*>(FindValue(typeid(T)));
  }

 private:
  friend class Canceler;
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, Canceler> WithCancel(const Context&);

  Context WithValueErased(std::type_index type, std::shared_ptr<const void> value) const;
  const void* FindValue(std::type_index type) const;

  std::shared_ptr<detail::ContextState> state_;  // null: never ends
  std::shared_ptr<const detail::ContextValue> values_;
};

// Ends its context when called or destroyed (so a scope cannot leak a running
// child). Move-only.
class Canceler {
 public:
  Canceler() = default;
  explicit Canceler(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& other) noexcept;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler() { Cancel(); }

  void operator()() const { Cancel(); }
  void Cancel() const;

 private:
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
// The child's deadline is the earlier of the parent's and `deadline`.
std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout);

}  // namespace base
