#include "base/json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

namespace base {

namespace {

// Characters written as they are: printable ASCII but for the quote, the
// backslash and <, >, &. A table keeps the scan free of unpredictable branches.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

bool Plain(unsigned char c) {
  return kPlain[c];
}

// Room for `size` bytes in `out`, grown by doubling so that appends one
// after another copy the text a bounded number of times.
void Reserve(std::string& out, std::size_t size) {
  if (out.capacity() < size) out.reserve(std::max(size, 2 * out.capacity()));
}

// Appends the pieces in one step, inline: std::string's own push_back and
// append are calls that cost more than the few bytes they write here.
template <typename... Pieces>
void Put(std::string& out, const Pieces&... pieces) {
  const std::size_t at = out.size();
  const std::size_t n = (std::string_view(pieces).size() + ...);
  // Grown here: when resize_and_overwrite grows the string itself,
  // libstdc++ 12 passes the new capacity as the size to write.
  Reserve(out, at + n);
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    char* end = p + at;
    ((end = std::copy_n(std::string_view(pieces).data(), std::string_view(pieces).size(), end)), ...);
    return at + n;
  });
}

// JSON text with <, > and & escaped (they occur only in strings).
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
}

// nlohmann's own writing, then escaped.
void AppendSlow(std::string& out, const nlohmann::json& value) {
  AppendEscaped(out, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size() && Plain(p[i])) ++i;
  if (i == s.size()) {
    Put(out, "\"", s, "\"");
    return;
  }
  AppendSlow(out, nlohmann::json(std::string(s)));
}

void Append(std::string& out, const nlohmann::json& value);

// A string field set on an object as it is written.
struct StringField {
  std::string_view key;
  std::string_view value;
};

// The fields in key order, `extra` (when given) in its place among them and
// in place of a field of the same name.
void AppendObject(std::string& out, const nlohmann::json::object_t& fields, const StringField* extra) {
  Put(out, "{");
  bool first = true;
  const auto name = [&](std::string_view key) {
    if (!first) Put(out, ",");
    first = false;
    AppendString(out, key);
    Put(out, ":");
  };
  for (const auto& [key, item] : fields) {
    if (extra != nullptr && extra->key <= key) {
      name(extra->key);
      AppendString(out, extra->value);
      const bool replaced = extra->key == key;
      extra = nullptr;
      if (replaced) continue;
    }
    name(key);
    Append(out, item);
  }
  if (extra != nullptr) {
    name(extra->key);
    AppendString(out, extra->value);
  }
  Put(out, "}");
}

void Append(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      AppendObject(out, value.get_ref<const nlohmann::json::object_t&>(), nullptr);
      return;
    case nlohmann::json::value_t::array: {
      Put(out, "[");
      bool first = true;
      for (const auto& item : value) {
        if (!first) Put(out, ",");
        first = false;
        Append(out, item);
      }
      Put(out, "]");
      return;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      return;
    default:
      AppendSlow(out, value);
  }
}

// About the length of the text when nothing needs escaping: reserved up
// front, so a large string is copied once instead of again when the text
// outgrows it.
std::size_t SizeHint(const nlohmann::json& value) {
  std::size_t size = 2;
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
        size += key.size() + 4 + SizeHint(item);
      }
      return size;
    case nlohmann::json::value_t::array:
      for (const auto& item : value) size += 1 + SizeHint(item);
      return size;
    case nlohmann::json::value_t::string:
      return size + value.get_ref<const std::string&>().size();
    default:
      return 24;
  }
}

}  // namespace

void AppendJSON(std::string& out, const nlohmann::json& value) {
  Reserve(out, out.size() + SizeHint(value));
  Append(out, value);
}

std::string DumpJSON(const nlohmann::json& value) {
  std::string out;
  AppendJSON(out, value);
  return out;
}

std::string DumpJSONWith(const nlohmann::json& object, std::string_view key, std::string_view value) {
  static const nlohmann::json::object_t kNoFields;
  const bool is_object = object.is_object();
  const StringField extra{key, value};
  std::string out;
  out.reserve((is_object ? SizeHint(object) : 2) + key.size() + value.size() + 6);
  AppendObject(out, is_object ? object.get_ref<const nlohmann::json::object_t&>() : kNoFields, &extra);
  return out;
}

std::string DumpJSONIndented(const nlohmann::json& value) {
  std::string out;
  AppendEscaped(out, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  return out;
}

namespace {

// A parser keeps its buffers between documents, so parsers are reused: taken
// from a pool and given back. Not one per thread: some C++ runtimes free a
// thread's storage before running its destructors. After a large document
// the buffers are dropped so a single 8 MiB frame does not pin its memory.
constexpr std::size_t kKeepParserBuffersUpTo = 1 << 20;
static_assert(kMaxJSONDepth == simdjson::DEFAULT_MAX_DEPTH);

class ParserPool {
 public:
  // Never destroyed: a thread may still parse while the process exits.
  static ParserPool& Instance() {
    static ParserPool* pool = new ParserPool();
    return *pool;
  }

  std::unique_ptr<simdjson::dom::parser> Take() {
    {
      const std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto parser = std::move(idle_.back());
        idle_.pop_back();
        return parser;
      }
    }
    return std::make_unique<simdjson::dom::parser>();
  }

  void Give(std::unique_ptr<simdjson::dom::parser> parser) {
    const std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(parser));
  }

 private:
  // As many as threads commonly parse at once.
  static constexpr std::size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> idle_;
};

nlohmann::json Build(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      nlohmann::json obj = nlohmann::json::object();
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      // Assignment keeps the last of duplicate keys, as nlohmann's parser does.
      for (auto field : fields) obj[std::string(field.key)] = Build(field.value);
      return obj;
    }
    case element_type::ARRAY: {
      nlohmann::json arr = nlohmann::json::array();
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (auto item : items) arr.push_back(Build(item));
      return arr;
    }
    case element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case element_type::INT64: {
      // nlohmann reads non-negative integers as unsigned; keep that type.
      const int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) return static_cast<uint64_t>(v);
      return v;
    }
    case element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case element_type::BOOL:
      return e.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

// Whether `text` nests deeper than `limit` anywhere, counted as simdjson
// counts: each array or object is a level, and so is a scalar inside the
// innermost one. An iterative scan that ignores brackets inside strings; it
// must hold for text that is not JSON at all.
bool NestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ',':
      case ':':
        break;
      default:  // a byte of a scalar, or the quote that opens a string
        if (depth + 1 > limit) return true;
        in_string = c == '"';
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) {
  ParserPool& pool = ParserPool::Instance();
  std::unique_ptr<simdjson::dom::parser> parser = pool.Take();
  // simdjson reads up to SIMDJSON_PADDING bytes past the end, so the text is
  // copied into the parser's own padded buffer, which stays with the parser.
  auto doc = parser->parse(text.data(), text.size());
  if (!doc.error()) {
    nlohmann::json out = Build(doc.value_unsafe());
    if (text.size() <= kKeepParserBuffersUpTo) pool.Give(std::move(parser));
    return out;
  }
  if (text.size() <= kKeepParserBuffersUpTo) pool.Give(std::move(parser));
  // Rejections are rare; nlohmann's parser words them with the position, and
  // it accepts the numbers simdjson cannot hold (integers past 64 bits read
  // as doubles), so those documents keep their former meaning. Its document
  // would be as deep as the text, so the depth limit is checked first.
  if (doc.error() == simdjson::DEPTH_ERROR || NestsDeeperThan(text, kMaxJSONDepth)) {
    return Failf("JSON nesting deeper than {} levels", kMaxJSONDepth);
  }
  // nlohmann's parser ends the input at a NUL byte, so "{...}\0junk" would
  // read as the document before it. A NUL has no place anywhere in JSON.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Failf("JSON text holds a NUL byte at offset {}", nul);
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace base
