// A real HTTP forward proxy (Debian's tinyproxy) on loopback for tests: it
// forwards plain requests and tunnels CONNECT, optionally demands Basic
// authentication or refuses everything, and keeps a log of the requests it
// received so a test can see what went through it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace testing_support {

struct TinyproxyOptions {
  std::string user{};      // with `password`: Basic authentication required
  std::string password{};
  bool refuse_all = false;  // every request answered 403
};

class Tinyproxy {
 public:
  explicit Tinyproxy(TinyproxyOptions options = {});
  ~Tinyproxy();

  int port() const { return port_; }
  // http://[user:password@]127.0.0.1:<port>
  std::string Url() const;
  // The request lines received so far, e.g. "CONNECT 127.0.0.1:4222 HTTP/1.1".
  std::vector<std::string> Requests() const;
  // Whether any request line so far contains `text`.
  bool Saw(const std::string& text) const;

 private:
  TinyproxyOptions options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace testing_support
