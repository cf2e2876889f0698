/*
 * Parses a response head one line at a time. take resets the response on each status line and
 * collects fields in fields_. On the blank line it either keeps waiting after an interim head
 * (status below 200) or moves the fields into the response, reads Content-Length and returns true.
 */
#include "platform/httpclient/head.hpp"

#include <algorithm>
#include <cstring>

#include "platform/httpstatus.hpp"

namespace vost::httpclient::detail {

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  });
}

// The three-byte view makes NUL one of the characters searched for.
bool is_field_value(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Trailing CR and LF are trimmed too, so lines arrive with or without their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  // At most 19 digits, so the value cannot overflow 64 bits; a sign or an empty string gives
  // nullopt.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

Result<bool> HeadReader::take(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim one) starts afresh.
    response_ = Response{};
    fields_.clear();
    std::string_view rest = trim(line);
    auto sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    int code = 0;
    std::size_t i = 0;
    // Up to three leading digits: "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; no digits
    // give 0.
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    response_.status = code;
    std::string_view reason = trim(rest.substr(i));
    // HTTP/2 has no reason phrase.
    response_.reason = reason.empty() ? std::string(httpstatus::reason(code)) : std::string(reason);
    return false;
  }
  std::string_view text = trim(line);
  if (!text.empty()) {
    auto malformed = [] { return fail("httpclient: malformed response header", ErrorKind::unavailable); };
    if (!is_field_value(text)) return malformed();
    // Folding is checked on the raw line, since text has already lost its leading whitespace.
    if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
      // A folded continuation belongs to the field before it.
      fields_.back().second += ' ';
      fields_.back().second += text;
      return false;
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos || !is_token(text.substr(0, colon))) return malformed();
    fields_.emplace_back(std::string(text.substr(0, colon)), std::string(trim(text.substr(colon + 1))));
    return false;
  }
  // After a 1xx head, or with no status line yet, the blank line only ends that head; the next
  // status line clears its fields.
  if (response_.status < 200) return false;
  for (auto& [name, value] : fields_) response_.headers.add(std::move(name), std::move(value));
  fields_.clear();
  // Only the first Content-Length field is read; one that does not parse leaves content_length
  // empty.
  if (auto cl = response_.headers.get("Content-Length")) response_.content_length = parse_length(*cl);
  return true;
}

}  // namespace vost::httpclient::detail
