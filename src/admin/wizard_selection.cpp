/*
 * Turns a typed answer into 0-based repository indices. The answer is trimmed and lowered, and
 * "all" or "*" returns every index. Otherwise it is cut at commas and spaces, and each item that
 * reads as an in-range number is kept once, in the order typed.
 */
#include "admin/wizard_selection.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/text.h"

namespace admin {
namespace {

bool isSeparator(char c) { return c == ',' || c == ' '; }

// A decimal integer with an optional sign, and nothing else.
bool readInteger(std::string_view item, long long& k) {
  if (item.starts_with('+')) item.remove_prefix(1);
  const char* end = item.data() + item.size();
  const auto [ptr, ec] = std::from_chars(item.data(), end, k);
  // "+3" reads as 3, a lone "+" leaves an empty view and is refused, and "3x" fails because
  // from_chars stops before the end.
  return ec == std::errc() && ptr == end && !item.empty();
}

}  // namespace

std::vector<std::size_t> parseSelection(std::string_view answer, std::size_t n) {
  const std::string lowered = base::AsciiLower(base::TrimSpace(answer));
  std::vector<std::size_t> picked;
  if (lowered == "all" || lowered == "*") {
    for (std::size_t i = 0; i < n; ++i) picked.push_back(i);
    return picked;
  }
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const auto start = std::ranges::find_if_not(rest, isSeparator);
    const auto stop = std::find_if(start, rest.end(), isSeparator);
    const std::string_view item = base::TrimSpace(std::string_view(start, stop));
    // Trailing separators leave an empty item that is skipped, and rest then becomes empty, which
    // ends the loop.
    rest = std::string_view(stop, rest.end());
    long long k = 0;
    if (item.empty() || !readInteger(item, k) || k < 1 || static_cast<unsigned long long>(k) > n) {
      continue;
    }
    const auto index = static_cast<std::size_t>(k - 1);
    // Repeats are found by a linear search and the first position wins: with n = 3, "2, 5,x 2 1"
    // gives {1, 0}.
    if (std::ranges::find(picked, index) == picked.end()) picked.push_back(index);
  }
  return picked;
}

}  // namespace admin
