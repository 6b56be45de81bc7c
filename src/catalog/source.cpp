/*
 * Picks a source kind from the URL's scheme prefix, stripping that prefix before the source sees
 * the rest.
 */
#include "catalog/source.h"

namespace catalog {

std::unique_ptr<Source> NewSource(const std::string& base_url, const Timeouts& timeouts) {
  const std::string_view url = base_url;
  if (url.starts_with("file://")) return NewDirSource(std::string(url.substr(7)));
  const bool plain = url.starts_with("oci+http://");
  std::string_view rest = plain ? url.substr(11) : url;
  if (rest.starts_with("oci://")) rest.remove_prefix(6);
  if (plain || rest.size() != url.size()) return NewOCISource(rest, plain, timeouts.registry);
  return NewHTTPSource(base_url, timeouts.http);
}

}  // namespace catalog
