// The setup API's save: the whole configuration rewritten from the page's
// settings and git providers, provider tokens going to files of the state
// directory's secrets folder.
#pragma once

#include <string>

#include "admin/http.h"

namespace admin {

Response saveSetup(const std::string& cfg_path, const Request& request);

}  // namespace admin
