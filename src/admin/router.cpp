/*
 * Routes live in a map ordered by pattern; a lookup tries the exact path first, then scans every
 * pattern ending in '/' for the longest one that prefixes the path.
 */
#include "admin/router.h"

namespace admin {

void Router::Add(std::string pattern, Access access, Handler handler) {
  routes_.try_emplace(std::move(pattern), Route{access, std::move(handler)});
}

const Route* Router::Find(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  const Route* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [pattern, route] : routes_) {
    if (!pattern.ends_with('/') || !path.starts_with(pattern)) continue;
    // E.g. "/fonts/a.woff" is prefixed by "/" (length 1) and "/fonts/" (length 7); the longer one
    // wins.
    if (pattern.size() >= best_length) {
      best = &route;
      best_length = pattern.size();
    }
  }
  return best;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& entry : routes_) out.push_back(entry.first);
  return out;
}

}  // namespace admin
