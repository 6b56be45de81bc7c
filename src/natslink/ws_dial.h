// How a middleware URL becomes a server address and a WebSocket upgrade path.
#pragma once

#include <string>
#include <string_view>

namespace natslink {

struct WsAddress {
  std::string url;   // the server address, with its port
  std::string path;  // the upgrade path; empty for none
};

// For ws:// and wss:// URLs: the URL with the default port (80, 443) filled
// in and its path taken aside ("/" counts as none; query and fragment stay).
// Any other URL, or text that does not parse, comes back unchanged, no path.
WsAddress WsDial(std::string_view url);

}  // namespace natslink
