/*
 * Sets with setenv, replacing any old value, or removes with unsetenv.
 */
#include <stdlib.h>

#include "support/env.h"

namespace testing_support {

void SetEnvVar(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace testing_support
