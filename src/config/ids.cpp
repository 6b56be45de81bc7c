#include "config/ids.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"

namespace config {
namespace {

const RE2& InstanceIDRegex() {
  static const RE2 re{std::string(kInstanceIDPattern)};
  return re;
}

const RE2& SlugRegex() {
  static const RE2 re{std::string(kSlugPattern)};
  return re;
}

// Lower-cases `r` as far as it matters for a slug. Only ASCII letters and
// digits survive into a slug, so full Unicode lower-casing changes the result
// only for characters whose lower case is ASCII: A-Z, KELVIN SIGN (to "k") and
// LATIN CAPITAL LETTER I WITH DOT ABOVE (to "i" and a combining dot, which is
// dropped anyway). Every other character is dropped in either case form.
char32_t LowerForSlug(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';
  if (r == 0x0130) return 'i';
  return r;
}

std::string TrimUnderscores(std::string s) {
  const auto first = s.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of('_') - first + 1);
}

}  // namespace

std::string NewInstanceID() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = base::RandomBytes(bytes); !ok) {
    std::fprintf(stderr, "connector: cannot generate an instance id: %s\n",
                 ok.error().message().c_str());
    std::exit(1);
  }
  std::string id;
  for (std::uint8_t b : bytes) id.push_back(kCrockfordAlphabet[b & 0x1F]);
  return id;
}

std::string SlugFor(std::string_view name) {
  std::string slug;
  while (!name.empty()) {
    auto [r, len] = base::NextRune(name);  // an invalid byte reads as U+FFFD and is dropped
    name.remove_prefix(len);
    r = LowerForSlug(r);
    if (r == ' ' || r == '-' || r == '.' || r == '_') {
      slug.push_back('_');
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      slug.push_back(static_cast<char>(r));
    }
  }
  slug = TrimUnderscores(std::move(slug));
  for (auto pos = slug.find("__"); pos != std::string::npos; pos = slug.find("__")) {
    slug.erase(pos, 1);
  }
  if (slug.empty() || (slug[0] >= '0' && slug[0] <= '9')) slug = "i" + slug;
  if (slug.size() > 24) slug = TrimUnderscores(slug.substr(0, 24));
  return slug;
}

std::string UniqueSlugFor(std::string_view name, const std::set<std::string>& taken) {
  std::string slug = SlugFor(name);
  if (!taken.contains(slug)) return slug;
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = slug + "_" + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
  // Id symbols are upper case; a slug is not, or the result would fail the
  // slug pattern it exists to satisfy.
  return slug + "_" + base::AsciiLower(NewInstanceID().substr(0, 4));
}

bool IsInstanceID(std::string_view id) {
  return RE2::PartialMatch(id, InstanceIDRegex());
}

bool IsSlug(std::string_view slug) {
  return RE2::PartialMatch(slug, SlugRegex());
}

}  // namespace config
