#include "catalog/version.h"

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace catalog {
namespace {

struct Parts {
  std::vector<std::uint64_t> numbers;
  bool whole = true;  // no piece was dropped
};

// The numbers of `v`: white space trimmed, one leading "v" removed, split at
// "."; the first piece holding anything but digits ends the list, and an
// empty piece counts as 0.
Parts PartsOf(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  Parts parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = v.find('.', start);
    const std::string_view piece = v.substr(start, dot - start);
    std::uint64_t n = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') {
        parts.whole = false;
        return parts;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.numbers.push_back(n);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::uint64_t At(const std::vector<std::uint64_t>& numbers, std::size_t i) {
  return i < numbers.size() ? numbers[i] : 0;
}

// -1, 0 or 1 as `a` counts below, the same as or above `b`; both counting.
int Compare(const Parts& a, const Parts& b) {
  const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (At(a.numbers, i) != At(b.numbers, i)) return At(a.numbers, i) > At(b.numbers, i) ? 1 : -1;
  }
  return 0;
}

bool Counts(std::string_view v, const Parts& parts) {
  return !base::TrimSpace(v).empty() && !parts.numbers.empty();
}

}  // namespace

bool Newer(std::string_view a, std::string_view b) {
  const Parts pa = PartsOf(a), pb = PartsOf(b);
  if (!Counts(a, pa) || !Counts(b, pb)) return false;
  return Compare(pa, pb) > 0;
}

bool BetterChoice(std::string_view candidate, std::string_view current) {
  if (current.empty()) return true;
  const Parts pc = PartsOf(candidate), pk = PartsOf(current);
  const bool c_counts = Counts(candidate, pc), k_counts = Counts(current, pk);
  if (c_counts != k_counts) return c_counts;
  if (!c_counts) return false;
  if (const int order = Compare(pc, pk); order != 0) return order > 0;
  return pc.whole && !pk.whole;
}

}  // namespace catalog
