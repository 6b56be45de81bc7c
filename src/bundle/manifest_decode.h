// Decoding manifest.yaml into a Manifest without validating it. Internal to
// the plugin module: everyone else calls ParseManifest.
#pragma once

#include <string_view>

#include "base/error.h"
#include "bundle/manifest.h"

namespace bundle {

// Decodes the first YAML document of `text`, refusing keys the manifest does
// not define (outside config_schema, whose unknown keys Schema::Check
// refuses); errors read "manifest: ...".
base::Result<Manifest> decodeManifest(std::string_view text);

}  // namespace bundle
