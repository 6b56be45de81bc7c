// Decoding manifest.yaml into a Manifest, refusing keys it does not define.
#include "bundle/manifest_decode.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/text.h"
#include "config/yaml_node.h"

namespace bundle {
namespace {

namespace yaml = config::yaml;
using yaml::Entry;

// Deeper than any settings form needs; also stops an alias inside itself,
// which yaml-cpp builds as a cycle.
constexpr int kMaxDepth = 64;
// Aliases let a few lines stand for exponentially many nodes; every node the
// decoder visits, keys, list items and values alike, counts against one
// budget for the whole manifest.
constexpr std::size_t kMaxNodes = 100'000;

// Walks a YAML tree into a Manifest. Each decode method hands Fields a lambda that returns true
// when it stored a known key and false for an unknown one. Failures come back as a Result and pass
// straight up through TRY. One node budget, kept in budget_, covers the whole decode.
class Decoder {
 public:
  base::Result<Manifest> DecodeRoot(const YAML::Node& root) {
    Manifest m;
    if (!root.IsMap()) {
      return base::Failf("{}the manifest must be a mapping, not {}", yaml::At(root),
                         yaml::Describe(root));
    }
    // Any key not matched below falls through to `return false`, which Fields turns into an
    // "unknown key" error. config_schema is the one place where unknown keys are collected instead
    // of refused.
    TRY(Fields(root, "in the manifest", [&](const Entry& e) -> base::Result<bool> {
      const YAML::Node& v = e.value;
      if (e.key == "name") return Set(m.name, Text(v, e.key));
      if (e.key == "version") return Set(m.version, Text(v, e.key));
      if (e.key == "host_api") return Set(m.host_api, Integer(v, e.key));
      if (e.key == "publisher") return Set(m.publisher, Text(v, e.key));
      if (e.key == "summary") return Set(m.summary, Text(v, e.key));
      if (e.key == "platforms") return Set(m.platforms, TextList(v, e.key));
      if (e.key == "entry") return Set(m.entry, Text(v, e.key));
      if (e.key == "python") return Set(m.python, Text(v, e.key));
      if (e.key == "webhook") return Set(m.webhook, Text(v, e.key));
      if (e.key == "signature") return SetOptional(m.signature, Signature(v));
      if (e.key == "credentials") return Set(m.creds, List<CredSpec>(v, e.key, &Decoder::Cred));
      if (e.key == "egress") return Set(m.egress, List<EgressRule>(v, e.key, &Decoder::Egress));
      if (e.key == "config_schema") return SetOptional(m.schema, OptionalSchema(v, 0));
      if (e.key == "tools") return Set(m.tools, List<ToolSpec>(v, e.key, &Decoder::Tool));
      return false;
    }));
    return m;
  }

 private:
  // Turns a decoded Result<T> into the Result<bool> that Fields expects. On failure the field is
  // left untouched and the error is passed on. On success the field takes the value and the key
  // counts as known.
  template <typename T>
  static base::Result<bool> Set(T& field, base::Result<T> value) {
    if (!value) return base::Fail(std::move(value).error());
    field = std::move(*value);
    return true;
  }
  // Forwards to Set with T taken as the optional type itself, so a decoder that yields "absent"
  // stores std::nullopt.
  template <typename T>
  static base::Result<bool> SetOptional(std::optional<T>& field, base::Result<std::optional<T>> v) {
    return Set(field, std::move(v));
  }

  // Runs `field` for each pair of the mapping; a key it does not know is an error.
  template <typename F>
  base::Status Fields(const YAML::Node& map, std::string_view where, F field) {
    // Each key node counts once against the budget. Value nodes count where they are read: list
    // items, and values converted through yaml::ToValue.
    for (const Entry& e : TRY(yaml::Entries(map))) {
      TRY(budget_.Take(e.key_node));
      // `where` finishes the message, e.g. unknown key "foo" in a tool. Schema nodes pass an empty
      // `where` because their lambdas never return false.
      if (!TRY(field(e))) {
        return base::Failf("{}unknown key {} {}", yaml::At(e.key_node), base::Quote(e.key), where);
      }
    }
    return {};
  }

  // A mapping or null; `what` names it in the message.
  static base::Status RequireMap(const YAML::Node& node, std::string_view what) {
    // Null passes so that an empty value, as in "signature:" with nothing after it, is not an
    // error here.
    if (node.IsMap() || node.IsNull()) return {};
    return base::Failf("{}{} must be a mapping, not {}", yaml::At(node), what,
                       yaml::Describe(node));
  }

  // Any scalar reads as its text, so "version: 1.2" reaches the version check.
  static base::Result<std::string> Text(const YAML::Node& node, std::string_view key) {
    // Null reads as the empty string. A scalar keeps its source text, so "version: 1.2" yields
    // "1.2" rather than a float.
    if (node.IsNull()) return std::string();
    if (node.IsScalar()) return node.Scalar();
    return base::Failf("{}{} must be a text, not {}", yaml::At(node), base::Quote(key),
                       yaml::Describe(node));
  }

  // Null reads as an empty list. Each item counts against the budget and must itself be a scalar
  // or null, so a nested list or mapping is refused under the list's key.
  base::Result<std::vector<std::string>> TextList(const YAML::Node& node, std::string_view key) {
    std::vector<std::string> out;
    if (node.IsNull()) return out;
    if (!node.IsSequence())
      return base::Failf("{}{} must be a list", yaml::At(node), base::Quote(key));
    for (const YAML::Node& item : node) {
      TRY(budget_.Take(item));
      out.push_back(TRY(Text(item, key)));
    }
    return out;
  }

  static base::Result<bool> Flag(const YAML::Node& node, std::string_view key) {
    // A flag that ReadFlag reports as having no value reads as false.
    return TRY(yaml::ReadFlag(node, base::Quote(key))).value_or(false);
  }

  base::Result<std::int64_t> Integer(const YAML::Node& node, std::string_view key) {
    // The node goes through ToValue, which also counts against the budget. Null reads as 0.
    const config::Value v = TRY(yaml::ToValue(node, budget_));
    if (v.is_null()) return 0;
    // An unsigned value above INT64_MAX is refused before the signed read. For example,
    // 9223372036854775808 fails here instead of wrapping to a negative number.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
      return base::Failf("{}{} must be a whole number, not {}", yaml::At(node), base::Quote(key),
                         yaml::Describe(node));
    }
    return v.get<std::int64_t>();
  }

  base::Result<std::optional<double>> Number(const YAML::Node& node, std::string_view key) {
    const config::Value v = TRY(yaml::ToValue(node, budget_));
    // Null means "no bound", so "minimum:" with no value leaves the schema without a minimum.
    // Integers and floats alike are read as double.
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) {
      return base::Failf("{}{} must be a number, not {}", yaml::At(node), base::Quote(key),
                         yaml::Describe(node));
    }
    return v.get<double>();
  }

  // The shared loop for lists of mappings. `item` is the member decoder for one entry, for example
  // Cred. Null yields an empty list. Each item is counted against the budget, must be a mapping or
  // null, and is then decoded.
  template <typename T>
  base::Result<std::vector<T>> List(const YAML::Node& node, std::string_view key,
                                    base::Result<T> (Decoder::*item)(const YAML::Node&)) {
    std::vector<T> out;
    if (node.IsNull()) return out;
    if (!node.IsSequence())
      return base::Failf("{}{} must be a list", yaml::At(node), base::Quote(key));
    for (const YAML::Node& n : node) {
      TRY(budget_.Take(n));
      TRY(RequireMap(n, fmt::format("each item of {}", base::Quote(key))));
      out.push_back(TRY((this->*item)(n)));
    }
    return out;
  }

  // A credential entry; kinds may be null, which leaves it empty.
  base::Result<CredSpec> Cred(const YAML::Node& node) {
    CredSpec c;
    TRY(Fields(node, "in a credential", [&](const Entry& e) -> base::Result<bool> {
      if (e.key == "name") return Set(c.name, Text(e.value, e.key));
      if (e.key == "kinds") return Set(c.kinds, TextList(e.value, e.key));
      if (e.key == "header") return Set(c.header, Text(e.value, e.key));
      return false;
    }));
    return c;
  }

  // A tool entry; read_only and vision default to false when absent.
  base::Result<ToolSpec> Tool(const YAML::Node& node) {
    ToolSpec t;
    TRY(Fields(node, "in a tool", [&](const Entry& e) -> base::Result<bool> {
      if (e.key == "name") return Set(t.name, Text(e.value, e.key));
      if (e.key == "read_only") return Set(t.read_only, Flag(e.value, e.key));
      if (e.key == "vision") return Set(t.vision, Flag(e.value, e.key));
      if (e.key == "summary") return Set(t.summary, Text(e.value, e.key));
      return false;
    }));
    return t;
  }

  base::Result<std::optional<SigSpec>> Signature(const YAML::Node& node) {
    // Null means the manifest declares no signature. An empty mapping instead yields a SigSpec
    // with empty header and algo.
    if (node.IsNull()) return std::nullopt;
    TRY(RequireMap(node, "\"signature\""));
    SigSpec s;
    TRY(Fields(node, "in the signature", [&](const Entry& e) -> base::Result<bool> {
      if (e.key == "header") return Set(s.header, Text(e.value, e.key));
      if (e.key == "algo") return Set(s.algo, Text(e.value, e.key));
      return false;
    }));
    return s;
  }

  base::Result<EgressRule> Egress(const YAML::Node& node) {
    EgressRule r;
    TRY(Fields(node, "in an egress rule", [&](const Entry& e) -> base::Result<bool> {
      const YAML::Node& v = e.value;
      if (e.key == "from_config") return Set(r.from_config, Text(v, e.key));
      if (e.key == "methods") return Set(r.methods, TextList(v, e.key));
      if (e.key == "path_prefixes") return Set(r.path_prefixes, TextList(v, e.key));
      if (e.key == "optional") return Set(r.optional, Flag(v, e.key));
      if (e.key == "web") return SetOptional(r.web, Web(v));
      return false;
    }));
    return r;
  }

  base::Result<std::optional<WebRule>> Web(const YAML::Node& node) {
    // Null leaves web unset, which makes the rule a host rule; any mapping, even an empty one,
    // makes it a web rule.
    if (node.IsNull()) return std::nullopt;
    TRY(RequireMap(node, "\"web\""));
    WebRule w;
    TRY(Fields(node, "in a web rule", [&](const Entry& e) -> base::Result<bool> {
      if (e.key == "allow_from") return Set(w.allow_from, Text(e.value, e.key));
      if (e.key == "deny_from") return Set(w.deny_from, Text(e.value, e.key));
      if (e.key == "types_from") return Set(w.types_from, Text(e.value, e.key));
      return false;
    }));
    return w;
  }

  // A null config_schema leaves Manifest::schema unset; the root node is decoded at depth 0.
  base::Result<std::optional<Schema>> OptionalSchema(const YAML::Node& node, int depth) {
    if (node.IsNull()) return std::nullopt;
    return TRY(SchemaNode(node, depth));
  }

  // Keys outside the subset are kept in `unsupported` for Schema::Check.
  base::Result<Schema> SchemaNode(const YAML::Node& node, int depth) {
    // Depth is 0 at config_schema and grows by one per properties or items level, so a node at
    // depth 65 is refused. The same limit stops an alias that refers to itself, which would
    // otherwise recurse without end.
    if (depth > kMaxDepth) {
      return base::Failf("{}config_schema nested more than {} levels deep", yaml::At(node),
                         kMaxDepth);
    }
    TRY(RequireMap(node, "a config_schema node"));
    Schema s;
    TRY(Fields(node, "", [&](const Entry& e) -> base::Result<bool> {
      const YAML::Node& v = e.value;
      if (e.key == "type") return Set(s.type, Text(v, e.key));
      if (e.key == "format") return Set(s.format, Text(v, e.key));
      if (e.key == "title") return Set(s.title, Text(v, e.key));
      if (e.key == "description") return Set(s.desc, Text(v, e.key));
      if (e.key == "enum") return Set(s.enum_values, TextList(v, e.key));
      if (e.key == "pattern") return Set(s.pattern, Text(v, e.key));
      if (e.key == "minLength") return Set(s.min_length, OptionalInteger(v, e.key));
      if (e.key == "minimum") return Set(s.minimum, Number(v, e.key));
      if (e.key == "maximum") return Set(s.maximum, Number(v, e.key));
      if (e.key == "secret") return Set(s.secret, Flag(v, e.key));
      if (e.key == "default") return Set(s.default_value, Default(v));
      if (e.key == "required") return Set(s.required, TextList(v, e.key));
      if (e.key == "properties") return Set(s.properties, Properties(v, depth));
      if (e.key == "items") return Set(s.items, Items(v, depth));
      // Every other key is converted and kept in `unsupported`, still counted against the budget.
      // Decoding a schema therefore never fails on a keyword; Schema::Check refuses it later by
      // name.
      return Set(s.unsupported[e.key], yaml::ToValue(v, budget_));
    }));
    return s;
  }

  base::Result<std::optional<std::int64_t>> OptionalInteger(const YAML::Node& node,
                                                            std::string_view key) {
    if (node.IsNull()) return std::nullopt;
    // Delegates to Integer for the range checks; only null becomes "no value" here.
    return TRY(Integer(node, key));
  }

  base::Result<std::optional<config::Value>> Default(const YAML::Node& node) {
    config::Value v = TRY(yaml::ToValue(node, budget_));
    // "default: null" is treated the same as having no default at all.
    if (v.is_null()) return std::nullopt;
    return v;
  }

  base::Result<std::map<std::string, Schema>> Properties(const YAML::Node& node, int depth) {
    std::map<std::string, Schema> out;
    TRY(RequireMap(node, "\"properties\""));
    // Every key here is a setting name, so the lambda always returns true. Each value is decoded
    // as a schema one level deeper.
    TRY(Fields(node, "", [&](const Entry& e) -> base::Result<bool> {
      return Set(out[e.key], SchemaNode(e.value, depth + 1));
    }));
    return out;
  }

  base::Result<std::shared_ptr<const Schema>> Items(const YAML::Node& node, int depth) {
    // Null items leaves the array's items unconstrained.
    if (node.IsNull()) return nullptr;
    return std::make_shared<const Schema>(TRY(SchemaNode(node, depth + 1)));
  }

  // One budget per Decoder. decodeManifest builds a fresh Decoder for each call, so the limit of
  // kMaxNodes applies per manifest.
  yaml::NodeBudget budget_{kMaxNodes};
};

}  // namespace

base::Result<Manifest> decodeManifest(std::string_view text) {
  try {
    // YAML::Load returns only the first document of the text. Empty or comment-only text gives a
    // null root, refused just below.
    const YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return base::Failf("manifest: the file holds no YAML document");
    auto m = Decoder().DecodeRoot(root);
    // Decoder errors are prefixed with "manifest". Parser exceptions are caught below and
    // formatted the same way.
    if (!m) return base::Fail(m.error().Wrap("manifest"));
    return m;
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks count from zero, hence the +1. A mark that yaml-cpp reports as null means the
    // error has no known position.
    if (e.mark.is_null()) return base::Failf("manifest: {}", e.msg);
    return base::Failf("manifest: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1,
                       e.msg);
  }
}

}  // namespace bundle
