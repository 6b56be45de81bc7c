// Comparing version strings as the catalogue and the connector's own update
// notice do: numbers separated by dots, a leading "v" allowed; a piece with
// anything but digits ends what counts (so 1.2.3-rc1 counts as 1.2).
#pragma once

#include <string_view>

namespace catalog {

// Whether `a` is newer than `b`. False when either is empty or has no
// leading number (beta), and when both count the same (1.2 and 1.2.0).
bool Newer(std::string_view a, std::string_view b);

// Whether `candidate` is the better of two versions to offer: the newer one;
// between two that count the same, one whose every piece is a number over one
// with a suffix (1.0.0 over 1.0.0-rc1), and one that counts at all over one
// that does not. An empty `current` is always bettered.
bool BetterChoice(std::string_view candidate, std::string_view current);

}  // namespace catalog
