#include "platform/text.hpp"

#include <set>

namespace vost::text {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

namespace {

std::size_t token_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_token_char(s[i])) ++i;
  return i;
}

// Length of the quoted string at the start of s (which begins with '"'), or 0 when it is
// not closed.
std::size_t quoted_length(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

}  // namespace

std::optional<std::string> media_type(std::string_view value) {
  auto semi = value.find(';');
  std::string_view type = trim_ows(value.substr(0, semi));
  auto slash = type.find('/');
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1)))
    return std::nullopt;

  std::set<std::string, std::less<>> names;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (!rest.empty()) {
    rest = trim_ows(rest.substr(1));  // past the ';'
    if (rest.empty()) break;          // a trailing ";" is tolerated
    auto n = token_length(rest);
    if (n == 0) return std::nullopt;
    std::string name = lower(rest.substr(0, n));
    rest = trim_ows(rest.substr(n));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trim_ows(rest.substr(1));
    auto v = !rest.empty() && rest.front() == '"' ? quoted_length(rest) : token_length(rest);
    if (v == 0) return std::nullopt;
    rest = trim_ows(rest.substr(v));
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    if (!names.insert(std::move(name)).second) return std::nullopt;
  }
  return lower(type);
}

}  // namespace vost::text
