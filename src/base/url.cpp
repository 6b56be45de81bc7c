/*
 * Implements Url over an owning boost::urls::url held behind a pointer, so copies clone that
 * object while moves only hand over the pointer. Parse accepts what Boost.URL reads as a URI
 * reference, adds one check of its own, and copies the result into owned storage. Accessors read
 * straight from the stored URL. WithPort, WithPath and Redacted work on a copy, leaving the
 * original as it was.
 */
#include "base/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"

namespace base {

struct Url::Impl {
  boost::urls::url url;
};

Url::Url(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Deep copy, so two Urls never share one Boost object.
Url::Url(const Url& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Url& Url::operator=(const Url& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

Result<Url> Url::Parse(std::string_view text) {
  // Accepts relative references as well as absolute URLs; the result is a view into `text`.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Failf("parse {}: {}", Quote(text), parsed.error().message());
  // Boost.URL 1.81 ends the authority at a bad port ("host:port/" gives the
  // path "port/"); with an authority, a path must be empty or start with "/".
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    return Failf("parse {}: invalid port or host", Quote(text));
  }
  // Converting the view to an owning url copies the characters, so the Url no longer depends on
  // `text` after return.
  return Url(std::make_unique<Impl>(Impl{boost::urls::url(*parsed)}));
}

std::string Url::Scheme() const {
  // Only ASCII letters change: "HTTPS" gives "https".
  return AsciiLower(impl_->url.scheme());
}
bool Url::HasAuthority() const {
  return impl_->url.has_authority();
}
std::string Url::Host() const {
  return std::string(impl_->url.encoded_host_and_port());
}
std::string Url::Hostname() const {
  return impl_->url.host_address();
}
std::string Url::Port() const {
  return std::string(impl_->url.port());
}
std::string Url::UserInfo() const {
  return impl_->url.userinfo();
}
bool Url::HasUserInfo() const {
  return impl_->url.has_userinfo();
}
std::string Url::User() const {
  return impl_->url.user();
}
std::string Url::Password() const {
  return impl_->url.password();
}
std::string Url::Path() const {
  return impl_->url.path();
}

std::optional<std::string> Url::Query() const {
  if (!impl_->url.has_query()) return std::nullopt;
  // A bare "?" gives an empty string, which differs from no "?" at all.
  return std::string(impl_->url.encoded_query());
}

std::string Url::String() const {
  return std::string(impl_->url.buffer());
}

std::string Url::Redacted() const {
  // Only a password is replaced; a URL with a user name but no password comes back unchanged.
  if (!impl_->url.has_password()) return String();
  boost::urls::url copy = impl_->url;
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

Url Url::WithPort(std::string_view port) const {
  // Changes a clone of the Impl, so the receiver keeps its own port.
  auto impl = std::make_unique<Impl>(*impl_);
  impl->url.set_port(port);
  return Url(std::move(impl));
}

Url Url::WithPath(std::string_view path) const {
  auto impl = std::make_unique<Impl>(*impl_);
  impl->url.set_path(path);
  return Url(std::move(impl));
}

}  // namespace base
