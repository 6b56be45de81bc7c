// The catalogue document's JSON form, read and written.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "catalog/index.h"

namespace catalog {
namespace {

using Json = nlohmann::json;

// Reads the members of one JSON object into fields, naming the path of a
// value of the wrong type ("plugins[0].versions[1].size must be an integer").
class Reader {
 public:
  // Keeps a reference to `object`, which must outlive the Reader; `where` is the path of this
  // object, empty at the document root.
  Reader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  base::Status Text(const char* key, std::string& out) const {
    const Json* v = Member(key);
    // An absent or null member leaves `out` as it was, so the defaults set by the caller stand.
    if (v == nullptr) return {};
    if (!v->is_string()) return Wrong(key, "a string");
    out = v->get<std::string>();
    return {};
  }
  base::Status Integer(const char* key, std::int64_t& out) const {
    const Json* v = Member(key);
    if (v == nullptr) return {};
    // Floats fail is_number_integer; an unsigned value above INT64_MAX, such as
    // 18446744073709551615, is refused before the signed conversion.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      return Wrong(key, "an integer");
    }
    out = v->get<std::int64_t>();
    return {};
  }
  base::Status Bool(const char* key, bool& out) const {
    const Json* v = Member(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Wrong(key, "true or false");
    out = v->get<bool>();
    return {};
  }
  // Each string is appended to `out`, so the items before a bad one are already in it when the
  // error returns.
  base::Status Texts(const char* key, std::vector<std::string>& out) const {
    return List(key, [&](const Json& item, const std::string& where) -> base::Status {
      if (!item.is_string()) return base::Failf("{} must be a string", where);
      out.push_back(item.get<std::string>());
      return {};
    });
  }
  // Calls `each` with every item of the list under `key` and its path.
  template <typename Fn>
  base::Status List(const char* key, Fn each) const {
    const Json* v = Member(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Wrong(key, "a list");
    // The first failing item stops the walk; its error carries the item's path, such as
    // "plugins[0].versions[1]" when where_ is "plugins[0]" and the key is "versions".
    for (std::size_t i = 0; i < v->size(); ++i) {
      TRY(each((*v)[i], fmt::format("{}[{}]", Path(key), i)));
    }
    return {};
  }

 private:
  const Json* Member(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  // At the root the key stands alone, so top-level errors read "plugins must be a list".
  std::string Path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }
  base::Status Wrong(const char* key, const char* kind) const {
    return base::Failf("{} must be {}", Path(key), kind);
  }

  const Json& object_;
  std::string where_;
};

base::Status MustBeObject(const Json& v, const std::string& where) {
  if (v.is_object()) return {};
  // The root is passed an empty path and is named "the catalogue" instead.
  return base::Failf("{} must be an object", where.empty() ? "the catalogue" : where);
}

// Tool, Version and Entry are decoded the same way: reject a non-object, then read each known key
// through a Reader rooted at the item's path, stopping at the first bad value.
base::Result<Tool> DecodeTool(const Json& v, const std::string& where) {
  TRY(MustBeObject(v, where));
  const Reader r(v, where);
  Tool t;
  TRY(r.Text("name", t.name));
  TRY(r.Bool("read_only", t.read_only));
  TRY(r.Bool("vision", t.vision));
  TRY(r.Text("summary", t.summary));
  return t;
}

base::Result<Version> DecodeVersion(const Json& v, const std::string& where) {
  TRY(MustBeObject(v, where));
  const Reader r(v, where);
  Version out;
  TRY(r.Text("version", out.version));
  TRY(r.Integer("host_api", out.host_api));
  TRY(r.Text("released", out.released));
  TRY(r.Integer("size", out.size));
  TRY(r.Text("bundle", out.bundle));
  TRY(r.Text("signature", out.signature));
  TRY(r.Text("changelog", out.changelog));
  TRY(r.Texts("platforms", out.platforms));
  TRY(r.Text("status", out.status));
  TRY(r.Text("reason", out.reason));
  TRY(r.Text("webhook", out.webhook));
  TRY(r.List("tools", [&](const Json& item, const std::string& path) -> base::Status {
    out.tools.push_back(TRY(DecodeTool(item, path)));
    return {};
  }));
  // The document key is "credentials" while the field is creds; VersionJSON writes the same key.
  TRY(r.Texts("credentials", out.creds));
  TRY(r.Texts("egress_from", out.egress_from));
  TRY(r.Bool("web", out.web));
  return out;
}

base::Result<Entry> DecodeEntry(const Json& v, const std::string& where) {
  TRY(MustBeObject(v, where));
  const Reader r(v, where);
  Entry e;
  TRY(r.Text("name", e.name));
  TRY(r.Text("summary", e.summary));
  TRY(r.Text("category", e.category));
  TRY(r.Text("publisher", e.publisher));
  TRY(r.Text("docs_url", e.docs_url));
  TRY(r.Text("source_url", e.source_url));
  TRY(r.List("versions", [&](const Json& item, const std::string& path) -> base::Status {
    e.versions.push_back(TRY(DecodeVersion(item, path)));
    return {};
  }));
  return e;
}

void SetText(Json& out, const char* key, const std::string& value) {
  // Empty values are left out when writing; DecodeIndex leaves a missing key empty, so the round
  // trip keeps them.
  if (!value.empty()) out[key] = value;
}
void SetList(Json& out, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) out[key] = values;
}

Json VersionJSON(const Version& v) {
  // These six keys are always written, even when empty or zero.
  Json out = {{"version", v.version}, {"host_api", v.host_api}, {"released", v.released},
              {"size", v.size},       {"bundle", v.bundle},     {"signature", v.signature}};
  SetText(out, "changelog", v.changelog);
  SetList(out, "platforms", v.platforms);
  SetText(out, "status", v.status);
  SetText(out, "reason", v.reason);
  SetText(out, "webhook", v.webhook);
  if (!v.tools.empty()) {
    Json tools = Json::array();
    for (const Tool& t : v.tools) {
      Json tool = {{"name", t.name}, {"read_only", t.read_only}, {"summary", t.summary}};
      // vision and web are written only when true; a missing key decodes to the false default.
      if (t.vision) tool["vision"] = true;
      tools.push_back(std::move(tool));
    }
    out["tools"] = std::move(tools);
  }
  SetList(out, "credentials", v.creds);
  SetList(out, "egress_from", v.egress_from);
  if (v.web) out["web"] = true;
  return out;
}

// The zero time, written for a catalogue without generated_at.
constexpr const char* kNoTime = "0001-01-01T00:00:00Z";

}  // namespace

base::Result<Index> DecodeIndex(std::string_view text) {
  const Json doc = TRY(base::ParseJSON(text));
  TRY(MustBeObject(doc, ""));
  const Reader r(doc, "");
  Index index;
  // The zero time, which a catalogue without a time is written with, reads
  // back as none.
  std::string generated;
  TRY(r.Text("generated_at", generated));
  // Text has already checked the type. A member that is absent, null or the zero time leaves
  // generated_at unset; any other value must parse as RFC 3339.
  if (doc.contains("generated_at") && !doc["generated_at"].is_null() && generated != kNoTime) {
    index.generated_at = TRY_WRAP(base::ParseRFC3339(generated), "generated_at");
  }
  // A failing entry fails the whole document; no partial Index is returned.
  TRY(r.List("plugins", [&](const Json& item, const std::string& path) -> base::Status {
    index.plugins.push_back(TRY(DecodeEntry(item, path)));
    return {};
  }));
  TRY(r.Text("connector", index.connector));
  return index;
}

nlohmann::json ToJSON(const Index& index) {
  // An Index with no plugins still writes an empty plugins list.
  Json plugins = Json::array();
  for (const Entry& e : index.plugins) {
    // name, summary, category, publisher and versions are always written; the two URLs only when
    // set.
    Json entry = {{"name", e.name},
                  {"summary", e.summary},
                  {"category", e.category},
                  {"publisher", e.publisher},
                  {"versions", Json::array()}};
    SetText(entry, "docs_url", e.docs_url);
    SetText(entry, "source_url", e.source_url);
    for (const Version& v : e.versions) entry["versions"].push_back(VersionJSON(v));
    plugins.push_back(std::move(entry));
  }
  // generated_at is always present in the output, unlike the optional keys.
  Json out = {{"generated_at", index.generated_at ? base::FormatRFC3339(*index.generated_at) : kNoTime},
              {"plugins", std::move(plugins)}};
  SetText(out, "connector", index.connector);
  return out;
}

}  // namespace catalog
