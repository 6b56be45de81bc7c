#include <stdlib.h>

#include "support/env.h"

namespace testing_support {

// An empty value removes the variable on Windows.
void SetEnvVar(const std::string& name, const std::optional<std::string>& value) {
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace testing_support
