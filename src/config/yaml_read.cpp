#include "config/yaml_read.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "config/yaml_node.h"

namespace config {
namespace {

using yaml::Entry;

// Sets a field of T from the value of `key`; false when T has no such field.
template <typename T>
using FieldReader = base::Result<bool> (*)(T&, const Entry&, Strictness);

template <typename T>
base::Result<bool> Set(T& field, base::Result<T> value) {
  if (!value) return base::Fail(std::move(value).error());
  field = std::move(*value);
  return true;
}

std::string Q(std::string_view key) {
  return base::Quote(key);
}

// A mapping decoded into T field by field. `where` names the mapping in the
// unknown-key message ("in a provider"); `must_be` is the whole message for a
// value that is not a mapping. Null gives an empty T.
template <typename T>
base::Result<T> DecodeMapping(const YAML::Node& node, std::string_view where,
                              std::string_view must_be, Strictness strictness,
                              FieldReader<T> read_field) {
  T out{};
  if (node.IsNull()) return out;
  if (!node.IsMap()) return base::Failf("{}{}", yaml::At(node), must_be);
  for (const Entry& e : TRY(yaml::Entries(node))) {
    const bool known = TRY(read_field(out, e, strictness));
    if (!known && strictness == Strictness::kStrict) {
      return base::Failf("{}unknown key {} {}", yaml::At(e.key_node), Q(e.key), where);
    }
  }
  return out;
}

// A list of mappings decoded into a vector of T.
template <typename T>
base::Result<std::vector<T>> DecodeList(const YAML::Node& node, std::string_view key,
                                        std::string_view where, Strictness strictness,
                                        FieldReader<T> read_field) {
  std::vector<T> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return base::Failf("{}{} must be a list", yaml::At(node), Q(key));
  const std::string must_be = fmt::format("each item of {} must be a mapping", Q(key));
  for (const YAML::Node& item : node) {
    out.push_back(TRY(DecodeMapping<T>(item, where, must_be, strictness, read_field)));
  }
  return out;
}

base::Result<bool> ReadProviderField(Provider& p, const Entry& e, Strictness) {
  const std::string what = Q(e.key);
  if (e.key == "kind") return Set(p.kind, yaml::ReadText(e.value, what));
  if (e.key == "base_url") return Set(p.base_url, yaml::ReadText(e.value, what));
  if (e.key == "repos") return Set(p.repos, yaml::ReadTextList(e.value, what));
  if (e.key == "token_env") return Set(p.token_env, yaml::ReadText(e.value, what));
  if (e.key == "token_file") return Set(p.token_file, yaml::ReadText(e.value, what));
  return false;
}

base::Result<bool> ReadCredentialField(InstanceCredential& c, const Entry& e, Strictness) {
  const std::string what = Q(e.key);
  std::string* field = e.key == "header"          ? &c.header
                       : e.key == "name"          ? &c.name
                       : e.key == "kind"          ? &c.kind
                       : e.key == "username"      ? &c.username
                       : e.key == "token_env"     ? &c.token_env
                       : e.key == "token_file"    ? &c.token_file
                       : e.key == "password_env"  ? &c.password_env
                       : e.key == "password_file" ? &c.password_file
                                                  : nullptr;
  if (field == nullptr) return false;
  return Set(*field, yaml::ReadText(e.value, what));
}

base::Result<bool> ReadInstanceField(PluginInstance& in, const Entry& e, Strictness strictness) {
  const std::string what = Q(e.key);
  std::string* text = e.key == "id"            ? &in.id
                      : e.key == "plugin"      ? &in.plugin
                      : e.key == "version"     ? &in.version
                      : e.key == "alias"       ? &in.alias
                      : e.key == "slug"        ? &in.slug
                      : e.key == "dev_project" ? &in.dev_project
                                               : nullptr;
  if (text != nullptr) return Set(*text, yaml::ReadText(e.value, what));
  // The secret is never repeated in an error text.
  if (e.key == "webhook_secret") return Set(in.webhook_secret, yaml::ReadText(e.value, what, true));
  if (e.key == "enabled") return Set(in.enabled, yaml::ReadFlag(e.value, what));
  if (e.key == "webhook") return Set(in.webhook, yaml::ReadFlag(e.value, what));
  if (e.key == "config") return Set(in.config, yaml::ReadValueMap(e.value, what));
  if (e.key == "credentials") {
    return Set(in.credentials, DecodeList<InstanceCredential>(e.value, e.key, "in a credential",
                                                              strictness, ReadCredentialField));
  }
  return false;
}

base::Result<bool> ReadWebhooksField(Webhooks& w, const Entry& e, Strictness) {
  if (e.key == "listen") return Set(w.listen, yaml::ReadText(e.value, Q(e.key)));
  if (e.key == "host") return Set(w.host, yaml::ReadText(e.value, Q(e.key)));
  return false;
}

// Top-level keys: the known sections, everything else kept aside.
base::Result<bool> ReadConfigField(Config& cfg, const Entry& e, Strictness strictness) {
  const std::string what = Q(e.key);
  if (e.key == "middleware_url") return Set(cfg.middleware_url, yaml::ReadText(e.value, what));
  if (e.key == "state_dir") return Set(cfg.state_dir, yaml::ReadText(e.value, what));
  if (e.key == "providers") {
    return Set(cfg.providers, DecodeList<Provider>(e.value, e.key, "in a provider", strictness,
                                                   ReadProviderField));
  }
  if (e.key == "plugins") {
    return Set(cfg.plugins, DecodeList<PluginInstance>(e.value, e.key, "in a plugin instance",
                                                       strictness, ReadInstanceField));
  }
  if (e.key == "webhooks") {
    return Set(cfg.webhooks,
               DecodeMapping<Webhooks>(e.value, "in webhooks", "\"webhooks\" must be a mapping",
                                       strictness, ReadWebhooksField));
  }
  return Set(cfg.unknown[e.key], yaml::ToValue(e.value));
}

// What the probe found wrong with the text; caught in ParseFirstDocument.
struct TextProblem {
  std::string message;
};

std::string LineOf(const YAML::Mark& mark) {
  return fmt::format("line {}: ", mark.line + 1);
}

// Walks the first document's parser events before yaml-cpp builds nodes: it
// tells an empty text from an explicit null document (which yaml-cpp's Load
// cannot), stops nesting deeper than kMaxDepth with a clear message, and
// refuses texts that hold a NUL (a path would be cut there by the system) or
// that are not valid UTF-8 once escapes are processed.
class Probe : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    if (value.find('\0') != std::string::npos) {
      throw TextProblem{LineOf(mark) + "a text contains a NUL character"};
    }
    if (!base::IsValidUTF8(yaml::ScalarText(value))) {
      throw TextProblem{LineOf(mark) + "a text is not valid UTF-8"};
    }
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Enter(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Enter(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void Enter(const YAML::Mark& mark) {
    if (++depth_ > yaml::kMaxDepth) {
      throw TextProblem{fmt::format("{}nested more than {} levels deep", LineOf(mark),
                                    yaml::kMaxDepth)};
    }
  }
  int depth_ = 0;
};

// YAML text is UTF-8 without NUL characters; yaml-cpp takes both, and turns a
// raw NUL into bytes that were never in the file.
base::Status CheckRawText(std::string_view text) {
  std::size_t line = 1;
  while (!text.empty()) {
    auto [rune, len] = base::NextRune(text);
    if (rune == base::kReplacementChar && len == 1) {
      return base::Failf("line {}: the text is not valid UTF-8", line);
    }
    if (rune == 0) return base::Failf("line {}: a text contains a NUL character", line);
    if (rune == '\n') ++line;
    text.remove_prefix(len);
  }
  return {};
}

base::Result<YAML::Node> ParseFirstDocument(std::string_view text) {
  TRY(CheckRawText(text));
  std::istringstream probe_input{std::string(text)};
  YAML::Parser parser(probe_input);
  Probe probe;
  try {
    if (!parser.HandleNextDocument(probe)) return base::Fail(kNoDocument);
  } catch (const TextProblem& problem) {
    return base::Fail(base::Error(problem.message));
  }
  return YAML::Load(std::string(text));
}

base::Result<Config> Decode(std::string_view text, Strictness strictness) {
  const YAML::Node root = TRY(ParseFirstDocument(text));
  if (!root.IsNull() && !root.IsMap()) {
    return base::Failf("{}the configuration must be a mapping, not {}", yaml::At(root),
                       yaml::Describe(root));
  }
  return DecodeMapping<Config>(root, "", "", strictness, ReadConfigField);
}

}  // namespace

base::Result<Config> DecodeConfig(std::string_view text, Strictness strictness) {
  try {
    return Decode(text, strictness);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Failf("{}", e.msg);
    return base::Failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

}  // namespace config
