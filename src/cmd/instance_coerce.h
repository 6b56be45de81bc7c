// Turning the text of `--set key=value` into the value the settings schema
// asks for.
#pragma once

#include <string>

#include "bundle/schema.h"
#include "config/config.h"

namespace cmd::instance {

// By the type of the schema's property `key`: "boolean" takes the flag
// spellings of true and false, "integer" and "number" a 64-bit floating
// point number, "array" a list of the non-empty ","-separated parts with
// white space trimmed. Anything else, an unknown key, no schema, or a text
// that does not read as the type, stays text (and schema validation then
// says what is wrong).
config::Value coerce(const bundle::Schema* schema, const std::string& key, const std::string& text);

}  // namespace cmd::instance
