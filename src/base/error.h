// Errors as values.
//
// An Error carries its full message and, when it wraps another error, that
// cause. Wrapping writes "prefix: cause" (or any text built around the cause's
// message) and keeps the chain, so a caller can still ask whether some error in
// the chain is a known sentinel: `err.Is(kConfigChanged)` holds however many
// layers of context were added on the way up.
//
// Error is a small value type: copying shares the cause chain, which is
// immutable. Safe to read from several threads at once.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A sentinel is an error identity. Define each as a namespace-scope constant;
// identity is the object's address, the text is the default message.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class [[nodiscard]] Error {
 public:
  // A plain error with this message.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel itself, with its own text.
  explicit Error(const Sentinel& sentinel) : message_(sentinel.text()), sentinel_(&sentinel) {}
  // An error recognised as `sentinel` but worded differently (for example a
  // system error that is also "does not exist").
  Error(std::string message, const Sentinel& sentinel)
      : message_(std::move(message)), sentinel_(&sentinel) {}

  // "prefix: <message of *this>", keeping *this as the cause.
  Error Wrap(std::string_view prefix) const;
  // An error with the full text `message` whose cause is *this. Use when the
  // cause's message stands elsewhere than at the end ("%w: reload ...").
  Error WrapAs(std::string message) const;

  const std::string& message() const { return message_; }
  // The wrapped error, or null for the innermost one.
  const Error* cause() const { return cause_.get(); }
  // Whether this error or any error it wraps is `sentinel`.
  bool Is(const Sentinel& sentinel) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(const Sentinel& sentinel) {
  return std::unexpected(Error(sentinel));
}

}  // namespace base

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function (which must return some Result), otherwise yields the value.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })

// TRY_WRAP(expr, prefix): as TRY, but the returned error reads "prefix: cause".
#define TRY_WRAP(expr, prefix)                                                  \
  ({                                                                            \
    auto&& try_result_ = (expr);                                                \
    if (!try_result_) return std::unexpected(try_result_.error().Wrap(prefix)); \
    std::move(try_result_).value();                                             \
  })
