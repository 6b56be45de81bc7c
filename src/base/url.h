// A parsed URL with the accessors the program needs. Wraps Boost.URL so the
// rest of the code does not include it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Url {
 public:
  // Parses an absolute URL or a relative reference (which has no scheme).
  // Fails on text that is not a URI reference: blanks, bad escapes, a port
  // that is not a number.
  static Result<Url> Parse(std::string_view text);

  Url(const Url&);
  Url& operator=(const Url&);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // Lower-cased; empty for a relative reference.
  std::string Scheme() const;
  bool HasAuthority() const;
  // Host as written, with the port when there is one ("example.com:8443", "[::1]:80").
  std::string Host() const;
  // Host name alone, without port; IPv6 without brackets.
  std::string Hostname() const;
  // The port as written; empty when there is none.
  std::string Port() const;
  // Decoded user info ("user:password"); empty when there is none.
  std::string UserInfo() const;
  bool HasUserInfo() const;
  // The user info's two halves, each decoded on its own, so that an escaped
  // ":" stays inside its half.
  std::string User() const;
  std::string Password() const;
  // Decoded path.
  std::string Path() const;
  // The query as written, without "?"; nullopt when there is no "?".
  std::optional<std::string> Query() const;

  // The whole URL as text.
  std::string String() const;
  // The same URL with user info replaced by "xxxxx" (keeping the user name),
  // for any message that may be shown or logged.
  std::string Redacted() const;

  Url WithPort(std::string_view port) const;
  Url WithPath(std::string_view path) const;

 private:
  struct Impl;
  explicit Url(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
