/*
 * Decodes agent replies into Snapshot and ConfigurationSnapshot, and quotes text for display.
 * DecodeSnapshot and DecodeConfiguration parse with json::parse and read members through the take
 * helpers: absent or null keys keep the defaults, and wrongly typed keys fail. DecodeConfiguration
 * also needs service_spec exactly as written. RawMember recovers it by scanning the document text
 * with skip_space, skip_string and skip_value rather than rebuilding it from the parsed tree.
 * Quote builds a double-quoted form that escapes quotes, backslashes, control bytes and malformed
 * UTF-8.
 */
#include "host/replies.hpp"

#include <boost/json.hpp>

#include "platform/json.hpp"

namespace vost::host {

namespace bj = boost::json;

namespace {

// Lenient member access: absent or null leaves out unchanged, another type fails.
bool take(const bj::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}
bool take(const bj::object& o, std::string_view key, bool& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Index just past the string literal starting at s[i] == '"', or npos.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash skips the next character, so an escaped quote (\") does not end the literal.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Index just past the value starting at s[i], or npos.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both braces and brackets, and strings are skipped whole so brackets
    // inside them are not counted. This is enough only because the input is valid JSON, which
    // DecodeConfiguration checks by parsing first.
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // A scalar such as a number, true, false or null ends at the next delimiter or whitespace: in
  // "n": 12} the value text is 12.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r')
    ++i;
  return i;
}

}  // namespace

Result<std::string_view> RawMember(std::string_view doc, std::string_view key) {
  auto bad = [] { return fail("document is not a JSON object", ErrorKind::invalid); };
  std::size_t i = skip_space(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return bad();
  i = skip_space(doc, i + 1);
  std::string_view found;
  bool have = false;
  // An empty object {} gives an empty view, the same answer as an absent key.
  if (i < doc.size() && doc[i] == '}') return std::string_view{};
  for (;;) {
    if (i >= doc.size() || doc[i] != '"') return bad();
    std::size_t end = skip_string(doc, i);
    if (end == std::string_view::npos) return bad();
    // Keys may be written with escapes; compare their decoded text.
    std::string_view literal = doc.substr(i, end - i);
    bool match;
    if (literal.find('\\') == std::string_view::npos) {
      // With no escapes, the key is the literal without its two quotes.
      match = literal.substr(1, literal.size() - 2) == key;
    } else {
      // A key written with escapes is decoded by the JSON parser so it can still match.
      auto decoded = json::parse(literal);
      if (!decoded || !decoded->is_string()) return bad();
      match = decoded->get_string() == key;
    }
    i = skip_space(doc, end);
    if (i >= doc.size() || doc[i] != ':') return bad();
    i = skip_space(doc, i + 1);
    std::size_t value_end = skip_value(doc, i);
    // value_end == i means no value text at all, such as a colon followed directly by a comma.
    if (value_end == std::string_view::npos || value_end == i) return bad();
    // A later match overwrites an earlier one, so a repeated key yields its last value.
    if (match) {
      found = doc.substr(i, value_end - i);
      have = true;
    }
    i = skip_space(doc, value_end);
    if (i < doc.size() && doc[i] == ',') {
      i = skip_space(doc, i + 1);
      continue;
    }
    if (i < doc.size() && doc[i] == '}') break;
    return bad();
  }
  return have ? found : std::string_view{};
}

Result<Snapshot> DecodeSnapshot(std::string_view bytes) {
  auto bad = [] { return fail("host returned invalid reconciliation state", ErrorKind::invalid); };
  // Replies over 1 MiB (1048576 bytes) are refused before parsing.
  if (bytes.size() > 1024 * 1024) return bad();
  auto v = json::parse(bytes);
  if (!v || !v->is_object()) return bad();
  const auto& o = v->get_object();
  Snapshot s;
  // A missing "consistent" leaves it false, so the snapshot reads as not consistent.
  if (!take(o, "consistent", s.Consistent) || !take(o, "disposition", s.Disposition)) return bad();
  // An absent or null state leaves all release and digest fields empty and RollbackBlocked false.
  if (auto* state = o.if_contains("state"); state && !state->is_null()) {
    if (!state->is_object()) return bad();
    const auto& st = state->get_object();
    if (!take(st, "active_release", s.ActiveRelease) || !take(st, "previous_release", s.PreviousRelease) ||
        !take(st, "active_configuration_digest", s.ActiveConfigurationDigest) ||
        !take(st, "previous_configuration_digest", s.PreviousConfigurationDigest) ||
        !take(st, "rollback_blocked", s.RollbackBlocked) ||
        !take(st, "rollback_block_reason", s.RollbackBlockReason))
      return bad();
  }
  return s;
}

Result<ConfigurationSnapshot> DecodeConfiguration(std::string_view bytes) {
  auto bad = [] { return fail("host returned invalid configuration state", ErrorKind::invalid); };
  if (bytes.size() > 1024 * 1024) return bad();
  auto v = json::parse(bytes);
  if (!v || !v->is_object()) return bad();
  const auto& o = v->get_object();
  ConfigurationSnapshot c;
  if (!take(o, "target_id", c.TargetID) || !take(o, "configuration_sha256", c.Digest)) return bad();
  // The bytes were just shown to be a JSON object, so RawMember's scan applies. An absent
  // service_spec yields an empty Spec.
  auto spec = RawMember(bytes, "service_spec");
  if (!spec) return bad();
  c.Spec = std::string(*spec);
  return c;
}

std::string Quote(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    // Printable ASCII from 0x20 to 0x7e passes through; 0x7f falls to the escape path below.
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Keep well-formed multi-byte UTF-8 sequences; escape every other byte.
    std::size_t len = c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      // Rejects overlong three-byte forms (e0 followed by a byte below a0) and surrogates (ed
      // followed by a0 or above).
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      // Rejects overlong four-byte forms (f0 below 90) and code points above U+10FFFF (f4 followed
      // by 90 or above).
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Each rejected byte becomes \x and two lowercase hex digits, so 0xff becomes \xff and a
      // truncated sequence is escaped byte by byte.
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace vost::host
