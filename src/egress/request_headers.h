// The headers a plugin's request goes out with.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "egress/http_message.h"

namespace egress {

// Whether `s` is an HTTP token (a method or a header name): one or more of
// the letters, digits and !#$%&'*+-.^_`|~.
bool IsHTTPToken(std::string_view s);

// The plugin's headers by canonical name, except Authorization, which is
// dropped. A name that is not a token, a value with a line break or other
// control character, and Host, Content-Length or Transfer-Encoding (which
// would let a plugin address another site on the same server or smuggle a
// second request) are refused. Errors name the header, never its value.
base::Result<std::map<std::string, std::string>> PluginHeaders(
    const std::map<std::string, std::string>& headers);

// Sets the credential's header, replacing one of the same name. Errors name
// the credential, never its secrets.
base::Status AttachCredential(std::map<std::string, std::string>& headers, const std::string& name,
                              const Credential& credential);

}  // namespace egress
