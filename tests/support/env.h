// Setting the process's environment in tests, which each system does its own way.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

// Sets `name` to `value`, or removes it with nullopt.
void SetEnvVar(const std::string& name, const std::optional<std::string>& value);

}  // namespace testing_support
