/*
 * Pretty-prints JSON in two passes. The first pass runs a full parse that builds nothing. The
 * second walks the raw bytes again, copying each token and adding line breaks and indentation. The
 * second pass does no syntax checks of its own: it relies on validation for balanced brackets,
 * complete string escapes and no trailing data. Strings are copied byte for byte, so escapes and
 * number spellings come out unchanged.
 */
#include "platform/json_indent.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>

namespace vost::json {
namespace {

using boost::system::error_code;
using sv = boost::json::string_view;

// Checks syntax, UTF-8 and depth without building a document.
struct Validator {
  // Every maximum is the largest size_t, so no size limit applies and only syntax, encoding and
  // depth can fail.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // Each handler accepts its event and drops it, so only the parser's own checks can report an
  // error.
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(sv, std::size_t, error_code&) { return true; }
  bool on_key(sv, std::size_t, error_code&) { return true; }
  bool on_string_part(sv, std::size_t, error_code&) { return true; }
  bool on_string(sv, std::size_t, error_code&) { return true; }
  bool on_number_part(sv, error_code&) { return true; }
  bool on_int64(std::int64_t, sv, error_code&) { return true; }
  bool on_uint64(std::uint64_t, sv, error_code&) { return true; }
  bool on_double(double, sv, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(sv, error_code&) { return true; }
  bool on_comment(sv, error_code&) { return true; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Status validate(std::string_view raw, std::size_t max_depth) {
  boost::json::parse_options opt;
  opt.max_depth = max_depth;
  boost::json::basic_parser<Validator> p(opt);
  error_code ec;
  // Passing false for the more argument tells the parser the input is complete, so a truncated
  // value is an error. used counts the bytes consumed and is reported as the offset on failure.
  std::size_t used = p.write_some(false, raw.data(), raw.size(), ec);
  if (ec) {
    // Empty or all white-space input gets its own message instead of an offset.
    if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return fail("unexpected end of JSON input", ErrorKind::invalid);
    return fail("invalid JSON at offset " + std::to_string(used) + ": " + ec.message(), ErrorKind::invalid);
  }
  // Anything but white space after the one value counts as a second value and is rejected.
  for (std::size_t i = used; i < raw.size(); ++i)
    if (!is_space(raw[i])) return fail("trailing data", ErrorKind::invalid);
  return {};
}

// Each level adds two spaces, so depth 3 writes a line feed and then six spaces.
void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Copies the string token starting at raw[i] (the opening quote); returns the index of its
// closing quote. The input is valid, so every escape is complete.
std::size_t copy_string(std::string_view raw, std::size_t i, std::string& out) {
  // A backslash skips the byte after it, so an escaped quote never ends the scan. For raw `"a\"b"`
  // at i = 0, the scan stops at index 5, appends all six bytes and returns 5.
  std::size_t start = i;
  for (++i; i < raw.size() && raw[i] != '"'; ++i)
    if (raw[i] == '\\') ++i;
  out.append(raw.substr(start, i - start + 1));
  return i;
}

}  // namespace

Result<std::string> indent(std::string_view raw, const IndentOptions& options) {
  if (auto st = validate(raw, options.max_depth); !st) return fail(st.error());
  std::string out;
  // This is only a first guess at the size; the string still grows if the indentation needs more.
  out.reserve(raw.size() + raw.size() / 2 + 1);
  int depth = 0;
  bool opened = false;  // just wrote "{" or "[": the first member still needs its line
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (is_space(c)) continue;
    // A member's line is opened only when its first non-space byte appears. That way a closing
    // bracket right after its opener stays on the same line, as "{}" or "[]".
    if (opened && c != '}' && c != ']') {
      newline(out, depth);
      opened = false;
    }
    switch (c) {
      case '"':
        i = copy_string(raw, i, out);
        break;
      case '{':
      case '[':
        out += c;
        ++depth;
        opened = true;
        break;
      case '}':
      case ']':
        // Trace for {"a":[]}: "[" raises depth to 2 and sets opened. "]" lowers depth to 1, clears
        // opened and adds no line. "}" lowers depth to 0 and starts a fresh unindented line,
        // giving {, then   "a": [], then }.
        --depth;
        if (opened) opened = false;
        else newline(out, depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      // Numbers and literals contain no white space or structural characters, so copying them one
      // byte at a time reproduces them exactly.
      default:  // number, true, false, null
        out += c;
    }
  }
  if (options.final_newline) out += '\n';
  // Valid JSON holds these characters only inside strings, so escaping the whole text
  // touches nothing else.
  if (options.html_safe) return html_safe(out);
  return out;
}

}  // namespace vost::json
