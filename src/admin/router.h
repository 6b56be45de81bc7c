// The admin server's route table. A pattern that ends in "/" takes every
// path below it; "/" alone takes every path that no other pattern takes;
// any other pattern is one exact path. No route restricts the method.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http.h"

namespace admin {

using Handler = std::function<Response(const Request&)>;

// What a request must pass before its handler runs.
enum class Access {
  kOpen,     // nothing: static files
  kGuarded,  // the loopback Host and, on POST, the local header
  kToken,    // the guard, then the admin token
};

struct Route {
  Access access;
  Handler handler;
};

class Router {
 public:
  // A pattern added twice keeps its first route.
  void Add(std::string pattern, Access access, Handler handler);
  // The route for a decoded path: an exact pattern, else the longest prefix
  // pattern; null when none takes it.
  const Route* Find(std::string_view path) const;
  std::vector<std::string> Patterns() const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace admin
