/*
 * Wraps errors into chains whose causes are shared, immutable copies, and tests a whole chain for
 * a sentinel by walking each cause.
 */
#include "base/error.h"

namespace base {

Error Error::Wrap(std::string_view prefix) const {
  return WrapAs(fmt::format("{}: {}", prefix, message_));
}

Error Error::WrapAs(std::string message) const {
  Error wrapped(std::move(message));
  wrapped.cause_ = std::make_shared<const Error>(*this);
  return wrapped;
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Matching is by the sentinel's address, so a different Sentinel with the same text never
    // matches.
    if (e->sentinel_ == &sentinel) return true;
  }
  return false;
}

}  // namespace base
