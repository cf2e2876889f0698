/*
 * Parses JSON with Boost.JSON's stream parser under a depth limit, reads object members strictly
 * through Fields, and works on raw JSON text. Fields records each key any accessor except has asks
 * about, and finish rejects the first member never asked for. compact and members first validate
 * the whole text with parse; their scanners then step through the raw characters without bounds
 * checks, relying on that validation. html_safe and quote produce text for output.
 */
#include "platform/json.hpp"

#include <algorithm>

namespace vost::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Doubles and nulls fall to "a value"; find hides nulls, so a null never reaches an error message.
std::string kind_name(bj::kind k) {
  switch (k) {
    case bj::kind::string: return "a string";
    case bj::kind::int64:
    case bj::kind::uint64: return "an integer";
    case bj::kind::bool_: return "a boolean";
    case bj::kind::object: return "an object";
    case bj::kind::array: return "an array";
    default: return "a value";
  }
}

}  // namespace

Result<Parsed> parse_first(std::string_view bytes, std::size_t max_depth) {
  bj::parse_options opt;
  opt.max_depth = max_depth;
  bj::stream_parser p(bj::storage_ptr(), opt);
  boost::system::error_code ec;
  // write_some stops after the first complete value and reports how many bytes it consumed.
  std::size_t used = p.write_some(bytes.data(), bytes.size(), ec);
  // A top-level number such as "12" is not known to end until finish is called.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    // An empty or white-space-only input reads as an early end rather than a syntax error.
    if (ec == bj::error::incomplete || bytes.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return fail("unexpected end of JSON input", ErrorKind::invalid);
    return fail("invalid JSON at offset " + std::to_string(used) + ": " + ec.message(), ErrorKind::invalid);
  }
  Parsed out;
  out.value = p.release();
  // min keeps substr in range should used exceed the input length.
  std::string_view rest = bytes.substr(std::min(used, bytes.size()));
  out.trailing = std::any_of(rest.begin(), rest.end(), [](char c) { return !is_space(c); });
  return out;
}

Result<bj::value> parse(std::string_view bytes, std::size_t max_depth) {
  auto p = parse_first(bytes, max_depth);
  if (!p) return fail(p.error());
  // For example, "{} x" is rejected here.
  if (p->trailing) return fail("trailing data", ErrorKind::invalid);
  return std::move(p->value);
}

Fields::Fields(const bj::object& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

Result<Fields> Fields::of(const bj::value& v, std::string prefix) {
  if (!v.is_object())
    return fail(prefix.empty() ? std::string("value must be an object") : "field \"" + prefix + "\" must be an object",
                ErrorKind::invalid);
  return Fields(v.get_object(), std::move(prefix));
}

std::string Fields::name(std::string_view key) const {
  return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
}

const bj::value* Fields::find(std::string_view key) {
  // The key is recorded even when absent or null, so finish accepts any key that was asked for.
  if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) seen_.emplace_back(key);
  auto it = object_.find(key);
  if (it == object_.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// This does not record the key, so finish still rejects it unless some accessor asks for it.
bool Fields::has(std::string_view key) {
  auto it = object_.find(key);
  return it != object_.end() && !it->value().is_null();
}

// Expects key and v to be in scope at each use.
#define VOST_WRONG_TYPE(what) \
  fail("field \"" + name(key) + "\" must be " what ", not " + kind_name(v->kind()), ErrorKind::invalid)

Status Fields::text(std::string_view key, std::string& out) {
  const bj::value* v = find(key);
  if (!v) return {};
  if (!v->is_string()) return VOST_WRONG_TYPE("a string");
  out = std::string(v->get_string());
  return {};
}

Status Fields::text(std::string_view key, std::optional<std::string>& out) {
  const bj::value* v = find(key);
  if (!v) return {};
  if (!v->is_string()) return VOST_WRONG_TYPE("a string");
  out = std::string(v->get_string());
  return {};
}

Status Fields::integer(std::string_view key, std::int64_t& out) {
  const bj::value* v = find(key);
  if (!v) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // A uint64 is only produced for values above INT64_MAX.
  if (v->is_uint64()) return fail("field \"" + name(key) + "\" overflows an integer", ErrorKind::invalid);
  return VOST_WRONG_TYPE("an integer");
}

Status Fields::integer(std::string_view key, int& out) {
  // Starting from out leaves it unchanged when the key is absent or null. A value such as
  // 3000000000 fails the range check.
  std::int64_t wide = out;
  if (auto r = integer(key, wide); !r) return r;
  if (wide < INT32_MIN || wide > INT32_MAX)
    return fail("field \"" + name(key) + "\" overflows an integer", ErrorKind::invalid);
  out = static_cast<int>(wide);
  return {};
}

Status Fields::boolean(std::string_view key, bool& out) {
  const bj::value* v = find(key);
  if (!v) return {};
  if (!v->is_bool()) return VOST_WRONG_TYPE("a boolean");
  out = v->get_bool();
  return {};
}

Status Fields::texts(std::string_view key, std::vector<std::string>& out) {
  const bj::value* v = find(key);
  if (!v) return {};
  if (!v->is_array()) return VOST_WRONG_TYPE("an array");
  // out is replaced only after every item has proved to be a string.
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (!item.is_string())
      return fail("field \"" + name(key) + "\" must hold only strings", ErrorKind::invalid);
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
  return {};
}

Status Fields::object(std::string_view key, const bj::object*& out) {
  const bj::value* v = find(key);
  // Cleared first, so a null pointer always means absent or null.
  out = nullptr;
  if (!v) return {};
  if (!v->is_object()) return VOST_WRONG_TYPE("an object");
  out = &v->get_object();
  return {};
}

Status Fields::array(std::string_view key, const bj::array*& out) {
  const bj::value* v = find(key);
  out = nullptr;
  if (!v) return {};
  if (!v->is_array()) return VOST_WRONG_TYPE("an array");
  out = &v->get_array();
  return {};
}

Status Fields::value(std::string_view key, const bj::value*& out) {
  // Never fails; a null output means absent or null.
  out = find(key);
  return {};
}

#undef VOST_WRONG_TYPE

Status Fields::finish() const {
  // Reports the first unknown member in the object's order.
  for (const auto& member : object_) {
    if (std::find(seen_.begin(), seen_.end(), std::string_view(member.key())) == seen_.end())
      return fail("unknown field \"" + name(member.key()) + "\"", ErrorKind::invalid);
  }
  return {};
}

std::string encode(const bj::value& v) { return bj::serialize(v); }

// Also escapes U+2028 and U+2029, whose UTF-8 forms are E2 80 A8 and E2 80 A9. In valid serialised
// JSON these characters appear only inside strings, where the escapes keep their meaning.
std::string html_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

Result<std::string> compact(std::string_view raw) {
  // Validated first; the scan below does no checking of its own.
  if (auto v = parse(raw); !v) return fail(v.error());
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      out += c;
      // The escaped character is copied at once, so \" does not end the string.
      if (c == '\\' && i + 1 < raw.size()) out += raw[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (!is_space(c)) {
      out += c;
    }
  }
  return out;
}

std::string quote(std::string_view text) { return bj::serialize(bj::value(bj::string(text))); }

namespace {

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// Index just past the string literal opening at s[i]; s is valid JSON.
std::size_t past_string(std::string_view s, std::size_t i) {
  // No bounds check is made; the closing quote is assumed present.
  for (++i; s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  return i + 1;
}

// Index just past the value starting at s[i]; s is valid JSON.
std::size_t past_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return past_string(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_space(s[i])) ++i;
    return i;
  }
  // The depth count ignores brackets inside strings, because strings are skipped whole.
  std::size_t depth = 0;
  for (;;) {
    char c = s[i];
    if (c == '"') {
      i = past_string(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
}

}  // namespace

Result<std::vector<Member>> members(std::string_view raw, std::size_t max_depth) {
  auto v = parse(raw, max_depth);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("value must be an object", ErrorKind::invalid);
  std::vector<Member> out;
  out.reserve(v->get_object().size());
  // skip_space(raw, 0) is the index of "{", so i lands on the first key or on "}".
  std::size_t i = skip_space(raw, skip_space(raw, 0) + 1);  // past "{"
  while (raw[i] != '}') {
    std::size_t key_end = past_string(raw, i);
    std::string_view literal = raw.substr(i, key_end - i);
    std::string key;
    if (literal.find('\\') == std::string_view::npos) {
      key = literal.substr(1, literal.size() - 2);
    } else {
      auto decoded = parse(literal);
      if (!decoded || !decoded->is_string()) return fail("invalid JSON object key", ErrorKind::invalid);
      key = decoded->get_string();
    }
    std::size_t start = skip_space(raw, skip_space(raw, key_end) + 1);  // past ":"
    std::size_t end = past_value(raw, start);
    // The value is a view into raw, which must outlive the result.
    out.push_back(Member{std::move(key), raw.substr(start, end - start)});
    i = skip_space(raw, end);
    // The loop stops at the closing "}" of the object.
    if (raw[i] == ',') i = skip_space(raw, i + 1);
  }
  return out;
}

}  // namespace vost::json
