/*
 * Formats and parses RFC 3339 timestamps at nanosecond precision. Formatting splits a time into
 * its UTC calendar day and the time within that day, then prints only the fraction digits that
 * matter. Parsing checks each fixed-position field with Digits and Expect and validates the date
 * and clock ranges. It then reads an optional fraction and a required zone, and subtracts the zone
 * offset so the result is in UTC.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cctype>

#include "base/text.h"

namespace base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Bounds come first, so a short string fails instead of reading past its end; on failure `out`
  // may hold a partial value.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// True when the byte at `pos` is any one of `chars`; false past the end.
bool Expect(std::string_view s, std::size_t pos, std::string_view chars) {
  return pos < s.size() && chars.find(s[pos]) != std::string_view::npos;
}

}  // namespace

std::string FormatRFC3339(SysTime t) {
  // floor rather than a cast, so a time before 1970 lands in its own day and the time within the
  // day is never negative.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
  const auto in_day = t - day;
  const std::chrono::hh_mm_ss hms(std::chrono::floor<seconds>(in_day));
  // Nanoseconds past the whole second, 0 to 999999999.
  const auto frac = (in_day - std::chrono::floor<seconds>(in_day)).count();
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Nine zero-padded digits with trailing zeros then dropped: 500000000 ns gives "5", and 1000
    // ns gives "000001".
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parse time {}: not an RFC 3339 time", Quote(s)); };
  int year, month, day, hour, minute, second;
  // Fixed positions: the date in 0 to 9, 'T' at 10, the clock in 11 to 18, so a fraction or zone
  // starts at 19.
  if (!Digits(s, 0, 4, year) || !Expect(s, 4, "-") || !Digits(s, 5, 2, month) ||
      !Expect(s, 7, "-") || !Digits(s, 8, 2, day) || !Expect(s, 10, "Tt") ||
      !Digits(s, 11, 2, hour) || !Expect(s, 13, ":") || !Digits(s, 14, 2, minute) ||
      !Expect(s, 16, ":") || !Digits(s, 17, 2, second)) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // ok() rejects dates such as February 30; a leap second of 60 is refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // SysTime counts nanoseconds in 64 bits: about 1678 to 2262. Years beyond
  // would overflow the count.
  if (year < 1678 || year > 2261) {
    return Failf("parse time {}: the year is outside 1678 to 2261", Quote(s));
  }
  std::size_t pos = 19;
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    // The first fraction digit is worth 10^8 ns, and after nine digits scale reaches 0 so later
    // digits add nothing: ".25" gives 250000000.
    long long scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return bad();
  }
  int offset_minutes = 0;
  if (Expect(s, pos, "Zz")) {
    ++pos;
  } else if (Expect(s, pos, "+-")) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Expect(s, pos + 3, ":") || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // Signed offset in minutes: "-05:30" gives -330.
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    // Sign, two hour digits, colon and two minute digits.
    pos += 6;
  } else {
    return bad();
  }
  // Any trailing text makes the whole input invalid.
  if (pos != s.size()) return bad();
  // Subtracting the offset gives UTC: 10:00 at +02:00 becomes 08:00Z; a negative minute count is
  // fine for chrono durations.
  SysTime t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
              std::chrono::minutes(minute - offset_minutes) + seconds(second) +
              nanoseconds(frac_ns);
  return t;
}

}  // namespace base
