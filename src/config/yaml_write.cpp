/*
 * Turns a Config into YAML text in two passes. ConfigDoc and its helpers first build an
 * insertion-ordered nlohmann document holding only what the model sets. EmitBlock then walks that
 * document and writes block-style text with fixed indentation. Every key and text value passes
 * through NulFreeText and EncodeText, which keep it plain only when IsPlainSafe accepts it. A NUL,
 * an unwritable value type, an unknown section named like a known key, or a library exception
 * comes back as an error instead of text.
 */
#include "config/yaml_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "config/scalar.h"

namespace config {
namespace {

// Insertion-ordered, so that the known keys come out in the model's order.
using Doc = nlohmann::ordered_json;

// These are the keys ConfigDoc writes itself; an unknown section with one of these names would
// overwrite it, so ConfigDoc refuses such a section.
constexpr std::array<std::string_view, 5> kKnownSections = {"middleware_url", "state_dir",
                                                            "providers", "plugins", "webhooks"};

// A plain scalar that starts with any of these characters is read as YAML syntax (list item, flow
// collection, comment, anchor, tag, quote and so on), so such text is quoted.
constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

// YAML limits an implicit ("key: value") key to 1024 characters; a longer
// one is written in the explicit "? key" form. The limit is counted in bytes
// here, which is never fewer than characters.
constexpr std::size_t kMaxImplicitKey = 1000;

// Decodes rune by rune and re-encodes each rune, so the result is always well-formed UTF-8; the
// reserve is only a size hint.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, len] = base::NextRune(s);
    base::AppendRune(out, r);
    s.remove_prefix(len);
  }
  return out;
}

bool IsPlainSafe(std::string_view s) {
  // Empty text must be quoted to stay a text, and so must any text that ResolvePlain reads as
  // something other than a string.
  if (s.empty() || !ResolvePlain(s).is_string()) return false;
  if (kIndicators.find(s.front()) != std::string_view::npos || s.starts_with("...")) return false;
  // A reader drops leading and trailing blanks, and a trailing colon or an inner ": " or " #"
  // would start a mapping value or a comment.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  // Non-printable characters need escapes, and only the double-quoted style has them.
  while (!s.empty()) {
    auto [r, len] = base::NextRune(s);
    if (!base::IsPrintable(r)) return false;
    s.remove_prefix(len);
  }
  return true;
}

// The shortest text that reads back as exactly `v`, and as a float: "1.0"
// rather than "1", which would read back as an integer.
std::string FloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, end);
  // For example, 3.0 prints as "3" and becomes "3.0", and -2.0 becomes "-2.0"; text that already
  // has a "." or an exponent is kept as printed.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// The reader refuses a NUL in any text, so the writer never writes one.
base::Result<std::string> NulFreeText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return base::Failf("the text {} contains a NUL character", base::Quote(text));
  }
  return EncodeText(text);
}

base::Result<std::string> ScalarText(const Doc& v) {
  switch (v.type()) {
    case Doc::value_t::null:
      return std::string("null");
    case Doc::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case Doc::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Doc::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Doc::value_t::number_float:
      return FloatText(v.get<double>());
    case Doc::value_t::string:
      return NulFreeText(v.get_ref<const std::string&>());
    case Doc::value_t::array:
      return std::string("[]");
    case Doc::value_t::object:
      return std::string("{}");
    default:
      return base::Failf("cannot write a {} value", v.type_name());
  }
}

bool IsBlock(const Doc& v) {
  return v.is_structured() && !v.empty();
}

// Writes a non-empty mapping or list whose entries start at column `indent`;
// with `after_dash` the first entry continues the line of a "- ".
base::Status EmitBlock(std::string& out, const Doc& v, std::size_t indent, bool after_dash) {
  bool first = true;
  for (const auto& [key, child] : v.items()) {
    if (!(first && after_dash)) out.append(indent, ' ');
    first = false;
    if (v.is_object()) {
      const std::string key_text = TRY(NulFreeText(key));
      // A key over the limit uses the explicit form: "? key" on one line, then ":" on the next
      // line at the same indent, followed by the value as usual.
      if (key_text.size() > kMaxImplicitKey) {
        out += "? " + key_text + "\n";
        out.append(indent, ' ');
        out += ":";
      } else {
        out += key_text + ":";
      }
      // A non-empty child goes on the following lines four columns further in; an empty list or
      // mapping stays on the key's line as "[]" or "{}" through ScalarText.
      if (IsBlock(child)) {
        out += "\n";
        TRY(EmitBlock(out, child, indent + 4, false));
        continue;
      }
      out += " ";
    } else {
      // For example, a list of mappings under "providers:" at indent 4 gives "    - kind: x" and
      // then "      base_url: y", so the item's keys sit two columns right of the dash.
      out += "- ";
      if (IsBlock(child)) {
        TRY(EmitBlock(out, child, indent + 2, true));
        continue;
      }
    }
    out += TRY(ScalarText(child)) + "\n";
  }
  return {};
}

// Every provider field is written even when empty, unlike credentials and instances, where
// PutIfSet leaves empty texts out.
Doc ProviderDoc(const Provider& p) {
  Doc d = Doc::object();
  d["kind"] = p.kind;
  d["base_url"] = p.base_url;
  d["repos"] = p.repos;
  d["token_env"] = p.token_env;
  d["token_file"] = p.token_file;
  return d;
}

void PutIfSet(Doc& d, const char* key, const std::string& value) {
  if (!value.empty()) d[key] = value;
}

Doc CredentialDoc(const InstanceCredential& c) {
  Doc d = Doc::object();
  PutIfSet(d, "header", c.header);
  d["name"] = c.name;
  PutIfSet(d, "kind", c.kind);
  PutIfSet(d, "username", c.username);
  PutIfSet(d, "token_env", c.token_env);
  PutIfSet(d, "token_file", c.token_file);
  PutIfSet(d, "password_env", c.password_env);
  PutIfSet(d, "password_file", c.password_file);
  return d;
}

Doc InstanceDoc(const PluginInstance& in) {
  Doc d = Doc::object();
  d["id"] = in.id;
  d["plugin"] = in.plugin;
  d["version"] = in.version;
  PutIfSet(d, "alias", in.alias);
  PutIfSet(d, "slug", in.slug);
  PutIfSet(d, "dev_project", in.dev_project);
  // Optional fields write a key only when they hold a value.
  if (in.enabled.has_value()) d["enabled"] = *in.enabled;
  if (!in.config.empty()) {
    Doc& settings = d["config"] = Doc::object();
    for (const auto& [key, value] : in.config) settings[key] = Doc(value);
  }
  if (!in.credentials.empty()) {
    Doc& list = d["credentials"] = Doc::array();
    for (const InstanceCredential& c : in.credentials) list.push_back(CredentialDoc(c));
  }
  if (in.webhook.has_value()) d["webhook"] = *in.webhook;
  PutIfSet(d, "webhook_secret", in.webhook_secret);
  return d;
}

base::Result<Doc> ConfigDoc(const Config& cfg) {
  Doc d = Doc::object();
  d["middleware_url"] = cfg.middleware_url;
  d["state_dir"] = cfg.state_dir;
  // providers is always written, as "providers: []" when there are none; plugins and webhooks are
  // written only when they hold something.
  Doc& providers = d["providers"] = Doc::array();
  for (const Provider& p : cfg.providers) providers.push_back(ProviderDoc(p));
  if (!cfg.plugins.empty()) {
    Doc& plugins = d["plugins"] = Doc::array();
    for (const PluginInstance& in : cfg.plugins) plugins.push_back(InstanceDoc(in));
  }
  if (cfg.webhooks != Webhooks{}) {
    Doc& webhooks = d["webhooks"] = Doc::object();
    PutIfSet(webhooks, "listen", cfg.webhooks.listen);
    PutIfSet(webhooks, "host", cfg.webhooks.host);
  }
  for (const auto& [key, value] : cfg.unknown) {
    if (std::ranges::find(kKnownSections, key) != kKnownSections.end()) {
      return base::Failf("unknown section {} has the name of a known key", base::Quote(key));
    }
    d[key] = Doc(value);
  }
  return d;
}

}  // namespace

std::string EncodeText(std::string_view text) {
  const std::string valid = ValidUtf8(text);
  // base::Quote's escapes (\n, \x7f, \u2028, ...) are YAML's double-quoted escapes too.
  return IsPlainSafe(valid) ? valid : base::Quote(valid);
}

base::Result<std::string> EncodeConfig(const Config& cfg) {
  // Any nlohmann::json exception raised while building or walking the document becomes a returned
  // failure instead of escaping the call.
  try {
    const Doc doc = TRY(ConfigDoc(cfg));
    std::string out;
    TRY(EmitBlock(out, doc, 0, false));
    return out;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

}  // namespace config
