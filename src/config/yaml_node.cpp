/*
 * Converts yaml-cpp nodes into Values and typed fields with messages that point at the line.
 * ToValueAt walks a node recursively, carrying a depth and a NodeBudget shared by the whole walk,
 * so both alias cycles and alias blow-up end in an error. Entries yields mapping pairs in file
 * order and refuses duplicate or non-scalar keys. The Read functions take null as empty or absent
 * and use At and Describe for their messages.
 */
#include "config/yaml_node.h"

#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "base/utf8.h"
#include "config/scalar.h"

namespace config::yaml {
namespace {

// Aliases repeat a collection without repeating its text, so a few lines can
// stand for billions of values; no configuration value needs this many.
constexpr std::size_t kMaxValues = 100'000;

struct Walk {
  int depth = 0;
  NodeBudget* budget;
};

// Scalars that stand for the text they hold: quoted and block scalars (tag
// "!"), "!!str" and any application tag. Plain scalars and the core schema's
// own type tags are resolved.
bool IsTextScalar(const YAML::Node& node) {
  // Tag "?" marks an unresolved plain scalar. The core schema's type tags also go through
  // ResolvePlain, and so does a value it cannot match, such as "!!int abc", which comes back as
  // text.
  const std::string& tag = node.Tag();
  return tag != "?" && tag != "tag:yaml.org,2002:null" && tag != "tag:yaml.org,2002:bool" &&
         tag != "tag:yaml.org,2002:int" && tag != "tag:yaml.org,2002:float";
}

Value ScalarValue(const YAML::Node& node) {
  if (IsTextScalar(node)) return ScalarText(node);
  return ResolvePlain(node.Scalar());
}

base::Result<Value> ToValueAt(const YAML::Node& node, Walk walk) {
  // The reader has checked the text's nesting; this stops an alias that refers
  // to the collection containing it, which yaml-cpp builds as a cycle.
  if (walk.depth > kMaxDepth) {
    return base::Failf("{}values nested more than {} levels deep (or an alias inside itself)",
                       At(node), kMaxDepth);
  }
  // Every visited node is counted before its type is looked at, so each repetition of an alias
  // spends budget again.
  TRY(walk.budget->Take(node));
  // Children share the same budget but get their own depth, so depth measures one branch only.
  const Walk inner{walk.depth + 1, walk.budget};
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return ScalarValue(node);
    case YAML::NodeType::Sequence: {
      Value list = Value::array();
      for (const YAML::Node& item : node) list.push_back(TRY(ToValueAt(item, inner)));
      return list;
    }
    case YAML::NodeType::Map: {
      Value map = Value::object();
      // Entries has already refused duplicate keys, so this assignment never overwrites an earlier
      // value.
      for (Entry& e : TRY(Entries(node))) map[e.key] = TRY(ToValueAt(e.value, inner));
      return map;
    }
    // Null and undefined nodes land here and become null.
    default:
      return nullptr;
  }
}

}  // namespace

std::string ScalarText(std::string_view scalar) {
  std::string out;
  out.reserve(scalar.size());
  while (!scalar.empty()) {
    auto [rune, len] = base::NextRune(scalar);
    const auto byte = static_cast<unsigned char>(scalar.front());
    // NextRune gives a replacement rune of length 1 for an invalid byte. Only the lone bytes 0x85
    // and 0xA0 are re-encoded, so 0xA0 becomes the two bytes C2 A0; any other invalid byte is
    // copied as it is.
    if (rune == base::kReplacementChar && len == 1 && (byte == 0x85 || byte == 0xA0)) {
      base::AppendRune(out, byte);
    } else {
      out.append(scalar.substr(0, len));
    }
    scalar.remove_prefix(len);
  }
  return out;
}

std::string ScalarText(const YAML::Node& node) {
  return ScalarText(node.Scalar());
}

std::string At(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return {};
  return fmt::format("line {}: ", mark.line + 1);
}

std::string Describe(const YAML::Node& node, bool hide_value) {
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  if (node.IsNull()) return "null";
  const Value v = ScalarValue(node);
  // Booleans and numbers show their raw text, while texts are quoted after the escape repair.
  if (v.is_boolean()) return hide_value ? "a boolean" : "the boolean " + node.Scalar();
  if (v.is_number()) return hide_value ? "a number" : "the number " + node.Scalar();
  return hide_value ? "a text" : "the text " + base::Quote(ScalarText(node));
}

base::Result<std::vector<Entry>> Entries(const YAML::Node& map) {
  std::vector<Entry> entries;
  std::map<std::string, int> lines;
  for (const auto& pair : map) {
    const YAML::Node& key = pair.first;
    // A null key is accepted and keyed by its scalar text, as any other scalar key is.
    if (!key.IsScalar() && !key.IsNull()) {
      return base::Failf("{}a mapping key must be a text, not {}", At(key), Describe(key));
    }
    const int line = key.Mark().line + 1;
    std::string text = ScalarText(key);
    // Keys are compared by text, so a plain 1 and a quoted '1' collide; the message cites the
    // first occurrence's line.
    if (auto [it, fresh] = lines.emplace(text, line); !fresh) {
      return base::Failf("{}mapping key {} already defined at line {}", At(key), base::Quote(text),
                         it->second);
    }
    entries.push_back({std::move(text), key, pair.second});
  }
  return entries;
}

base::Status NodeBudget::Take(const YAML::Node& node) {
  // A budget of N lets N nodes through; limit_ is kept only for this message.
  if (left_ == 0) {
    return base::Failf("{}more than {} values (aliases repeated too often)", At(node), limit_);
  }
  --left_;
  return {};
}

base::Result<Value> ToValue(const YAML::Node& node) {
  NodeBudget budget(kMaxValues);
  return ToValue(node, budget);
}

base::Result<Value> ToValue(const YAML::Node& node, NodeBudget& budget) {
  return ToValueAt(node, Walk{0, &budget});
}

base::Result<std::string> ReadText(const YAML::Node& node, std::string_view what, bool hide_value) {
  if (node.IsNull()) return std::string();
  if (node.IsScalar()) {
    const Value v = ScalarValue(node);
    // A quoted "123" carries tag "!" and reads as text, while a plain 123 or true is refused with
    // a hint to quote it; a plain ~ or null reads as the empty text.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string();
    return base::Failf("{}{} must be a text, not {} (quote it)", At(node), what,
                       Describe(node, hide_value));
  }
  return base::Failf("{}{} must be a text, not {}", At(node), what, Describe(node));
}

base::Result<std::optional<bool>> ReadFlag(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return std::nullopt;
  if (node.IsScalar()) {
    const Value v = ScalarValue(node);
    // Under the core schema "yes" is text, not a boolean, so it is refused here.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return std::nullopt;
  }
  return base::Failf("{}{} must be true or false, not {}", At(node), what, Describe(node));
}

base::Result<std::vector<std::string>> ReadTextList(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return std::vector<std::string>();
  if (!node.IsSequence()) return base::Failf("{}{} must be a list", At(node), what);
  std::vector<std::string> texts;
  const std::string item_what = fmt::format("an item of {}", what);
  // The first item that is not a text fails the whole list, and the message calls it "an item of"
  // the field.
  for (const YAML::Node& item : node) texts.push_back(TRY(ReadText(item, item_what)));
  return texts;
}

base::Result<ValueMap> ReadValueMap(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return ValueMap();
  if (!node.IsMap()) return base::Failf("{}{} must be a mapping", At(node), what);
  ValueMap map;
  NodeBudget budget(kMaxValues);
  // Depth starts at 1 to count the mapping itself, and one budget is shared by all of its values.
  for (Entry& e : TRY(Entries(node))) map[e.key] = TRY(ToValueAt(e.value, Walk{1, &budget}));
  return map;
}

}  // namespace config::yaml
