// The terminal setup wizard: `connector setup --cli` for hosts without a
// browser. In one pass it asks for the relay address and the state
// directory, then for git providers (each token checked by listing what it
// can see, repositories picked by number), writes the configuration and the
// token files, and optionally pairs the connector. Prompts and messages are
// in Russian, for the operator.
//
// On an existing configuration file the answers replace the relay address,
// the state directory and the provider list; plugin instances, webhook
// settings and sections this version does not read are kept. Nothing is
// written before the whole new configuration is known to be acceptable: a
// refused relay address leaves no token files behind.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "admin/server.h"
#include "base/context.h"
#include "base/error.h"

namespace admin {

// Asks on `in` and `out` until done. `typing_fd` is the terminal the
// answers are typed on (its echo is off while a token is typed), -1 for
// none. Ends with the context's error when `ctx` ends while asking.
base::Status RunWizard(const base::Context& ctx, const std::string& cfg_path,
                       const std::string& version, const PairFunc& pair, std::istream& in,
                       std::ostream& out, int typing_fd = -1);

}  // namespace admin
