// Reading the wizard's choice of repositories.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace admin {

// The 0-based indices into a list of `n` repositories that `answer` picks:
// "all" or "*" (any case) picks every one in order; otherwise numbers from 1
// separated by commas and spaces, in the order given. Items that are not
// numbers, out of range or repeated are skipped.
std::vector<std::size_t> parseSelection(std::string_view answer, std::size_t n);

}  // namespace admin
