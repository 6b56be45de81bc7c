// Whether a URL's path means the same to every server that reads it.
#pragma once

#include "base/url.h"

namespace egress {

// False when a server may resolve the path to another one than its segments
// say, so that a check of its leading segments proves nothing: a "." or ".."
// segment, written plainly or percent-encoded, also before a ";" parameter
// ("..;" is ".." to some Java servers); an encoded "/" ("%2F", which some
// servers and proxies decode before routing); or a backslash, plain or
// encoded (a separator to others). "/rest/api/../../admin" starts with
// "/rest/api/" and reaches "/admin".
bool IsPlainPath(const base::Url& url);

}  // namespace egress
