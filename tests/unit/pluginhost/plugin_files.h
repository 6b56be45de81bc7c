// Files in a plugin instance's directory, which belongs to the plugin's own
// user: what the tests hand the fixture plugins, and what those record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pluginhost_test {

// Replaces `path` whole with `text`, readable by the plugin's user.
void WriteFileFor(const std::string& path, const std::string& text);
// The JSON texts of a file with one per line; none when it does not exist.
std::vector<nlohmann::json> ReadLines(const std::string& path);

}  // namespace pluginhost_test
