// The admin server's answer to a log request, as `connector instance log`
// prints it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cmd::instance {

struct LogLine {
  std::string clock;  // HH:MM:SS in the offset the time was written with
  std::string text;
};

// Decodes {"lines": [{"at": <RFC 3339 time>, "text": <text>}]}; missing or
// null lines are none. The error names what does not fit.
base::Result<std::vector<LogLine>> decodeLog(const std::string& body);

}  // namespace cmd::instance
