#include "natslink/ws_dial.h"

#include "base/url.h"

namespace natslink {

WsAddress WsDial(std::string_view text) {
  auto url = base::Url::Parse(text);
  if (!url) return {std::string(text), ""};
  const std::string scheme = url->Scheme();
  if (scheme != "ws" && scheme != "wss") return {std::string(text), ""};
  base::Url address = *url;
  if (address.Port().empty()) address = address.WithPort(scheme == "ws" ? "80" : "443");
  std::string path = address.Path();
  if (path == "/") path.clear();
  return {address.WithPath("").String(), path};
}

}  // namespace natslink
