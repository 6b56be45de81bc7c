// Typed reading of yaml-cpp nodes, with error texts that point at the line.
//
// Internal to the config module. These functions may throw what yaml-cpp
// throws; the caller (yaml_read.cpp) catches it at the module's edge.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace config::yaml {

// Deeper nesting than any configuration needs. yaml-cpp's own limit gives a
// misleading "bad file", so the reader stops well before it.
inline constexpr int kMaxDepth = 256;

// A scalar's text. yaml-cpp writes the \N and \_ escapes as the lone bytes
// 0x85 and 0xA0 instead of U+0085 and U+00A0; in a text that was valid UTF-8
// before escapes were processed, those bytes can only come from the escapes,
// and they are given back their UTF-8 form here.
std::string ScalarText(std::string_view scalar);
std::string ScalarText(const YAML::Node& node);

// "line 3: " for a node read from text, empty for one that has no position.
std::string At(const YAML::Node& node);

// What a node is, for "must be a text, not ..." messages: "the number 1.2",
// "the boolean true", "the text \"yes\"", "a list", "a mapping". With
// `hide_value` the value itself is left out ("a number").
std::string Describe(const YAML::Node& node, bool hide_value = false);

struct Entry {
  std::string key;
  YAML::Node key_node;
  YAML::Node value;
};

// The pairs of a mapping in file order. A key must be a scalar (its text) and
// may appear once.
base::Result<std::vector<Entry>> Entries(const YAML::Node& map);

// How many more nodes a decode may visit. Aliases repeat a collection without
// repeating its text, so a few lines can stand for billions of nodes; one
// budget for a whole document bounds every walk over it.
class NodeBudget {
 public:
  explicit NodeBudget(std::size_t limit) : limit_(limit), left_(limit) {}
  // Counts one node; fails, naming its line, once the budget is spent.
  base::Status Take(const YAML::Node& node);

 private:
  std::size_t limit_;
  std::size_t left_;
};

// Any YAML value as a Value, scalars resolved by the core schema. Every node
// is counted against `budget`; the first form has a budget of its own.
base::Result<Value> ToValue(const YAML::Node& node);
base::Result<Value> ToValue(const YAML::Node& node, NodeBudget& budget);

// `what` names the field in messages, already quoted ("\"version\"").
base::Result<std::string> ReadText(const YAML::Node& node, std::string_view what,
                                   bool hide_value = false);
base::Result<std::optional<bool>> ReadFlag(const YAML::Node& node, std::string_view what);
base::Result<std::vector<std::string>> ReadTextList(const YAML::Node& node, std::string_view what);
base::Result<ValueMap> ReadValueMap(const YAML::Node& node, std::string_view what);

}  // namespace config::yaml
