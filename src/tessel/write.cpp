/*
 * Implements the text rules under the writers. NormalizeText scans UTF-8 with valid_sequence and
 * replaces bad bytes, EscapeHTML escapes five characters, and CanonicalURL normalises, trims by
 * decoded code point and judges a URL by its scheme. WriteString is the single path to the Writer,
 * and the detail helpers finish every check before any byte is written.
 */
#include "tessel/write.hpp"

#include <cstdint>
#include <vector>

namespace vost::tessel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // Bytes left from i; each branch checks this before reading continuation bytes.
  const std::size_t left = s.size() - i;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 fall outside this range because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
    // The allowed range of the second byte narrows per lead byte; for example, E0 80 80 is refused
    // because 0x80 is below 0xA0.
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    return (b(i + 2) & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    return (b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// Decodes the code point of a well-formed sequence of length n at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (n) {
    case 1: return b(i);
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

// Unicode White_Space, plus the byte order mark.
bool trimmable(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Go-style %q of a string: double quotes with backslash escapes.
std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string URLSafetyError::Message() const {
  const std::string& sentinel = ErrUnsafeURL().message;
  // A refused scheme takes precedence over any reason; with neither set, only the sentinel text is
  // returned.
  if (!Scheme.empty()) return sentinel + ": scheme " + quoted(Scheme) + " is not allowed";
  if (Reason.empty()) return sentinel;
  return sentinel + ": " + Reason;
}

Error URLSafetyError::ToError() const { return Error{Message(), ErrorKind::invalid}; }

std::string NormalizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_invalid_run = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = valid_sequence(text, i);
    // Each invalid byte advances by one, but only the first of a run emits the replacement; E2 82
    // FF yields a single U+FFFD.
    if (n == 0) {
      if (!in_invalid_run) out += kReplacement;
      in_invalid_run = true;
      ++i;
      continue;
    }
    in_invalid_run = false;
    // NUL is well formed with length 1 yet is still replaced, and it ends any invalid run, so a
    // following bad byte gets its own replacement.
    if (text[i] == '\0') {
      out += kReplacement;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<std::string, URLSafetyError> CanonicalURL(std::string_view raw) {
  // Normalising first makes every position a valid sequence start, which the code point loop below
  // relies on to advance.
  const std::string text = NormalizeText(raw);
  const std::string_view s = text;

  // Code points with their byte offsets; the text is valid UTF-8 after normalisation.
  struct Point {
    std::size_t at, len;
    char32_t c;
  };
  std::vector<Point> points;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i);
    points.push_back({i, n, decode(s, i, n)});
    i += n;
  }
  std::size_t first = 0, last = points.size();
  while (first < last && trimmable(points[first].c)) ++first;
  while (last > first && trimmable(points[last - 1].c)) --last;
  // Empty or all-whitespace input is accepted as an empty URL.
  if (first == last) return std::string();
  const std::size_t begin = points[first].at;
  const std::size_t end = points[last - 1].at + points[last - 1].len;
  const std::string_view trimmed = s.substr(begin, end - begin);

  // Only the trimmed span is checked, so leading or trailing tabs and newlines are removed rather
  // than refused.
  for (std::size_t k = first; k < last; ++k) {
    if (points[k].c < 0x20 || points[k].c == 0x7F) {
      return std::unexpected(URLSafetyError{"", "control characters are not allowed"});
    }
  }

  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::string(trimmed);
  // A /, ? or # before the first colon makes the text a relative reference, such as a/b:c, which
  // is returned unchanged.
  if (trimmed.substr(0, colon).find_first_of("/?#") != std::string_view::npos) {
    return std::string(trimmed);
  }
  const std::string_view scheme = trimmed.substr(0, colon);
  // The scheme must start with a letter, so 1x:y and :y are both refused as ambiguous syntax.
  bool valid = !scheme.empty() && ascii_letter(scheme[0]);
  for (std::size_t k = 1; valid && k < scheme.size(); ++k) {
    const char c = scheme[k];
    valid = ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.';
  }
  if (!valid) return std::unexpected(URLSafetyError{"", "ambiguous scheme syntax"});

  std::string lower(scheme);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Compared in lower case, so HTTPS:x passes, while the returned text keeps its original case.
  if (lower == "tel" || lower == "http" || lower == "https" || lower == "mailto") {
    return std::string(trimmed);
  }
  return std::unexpected(URLSafetyError{std::move(lower), ""});
}

Status WriteString(Writer* w, std::string_view s) {
  if (w == nullptr) return fail(ErrNilWriter());
  auto n = w->Write(s);
  if (!n) return fail(n.error());
  // A writer that takes fewer bytes than offered counts as an error even though it reported
  // success.
  if (*n < s.size()) return fail("short write");
  return {};
}

namespace detail {

Status WriteEscaped(Writer* w, std::string_view text) {
  // Normalisation precedes escaping, so replacement characters rather than raw invalid bytes reach
  // the page.
  return WriteString(w, EscapeHTML(NormalizeText(text)));
}

Status WriteURLText(Writer* w, std::string_view text) {
  auto url = CanonicalURL(text);
  // A refusal returns before WriteString, so nothing is written.
  if (!url) return fail(url.error().ToError());
  return WriteString(w, EscapeHTML(*url));
}

}  // namespace detail
}  // namespace vost::tessel
