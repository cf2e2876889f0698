/*
 * Parses URL-encoded pairs into a Form that keeps every pair in arrival order, duplicates
 * included, so Get answers with the earliest value and Values with all of them. ParseForm parses a
 * qualifying body before the query, so for a key present in both, Get returns the body's value.
 */
#include "web/authhttp/form.hpp"

#include "platform/text.hpp"

namespace vost::authhttp {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<Error> invalid() { return fail("authhttp: invalid form", ErrorKind::invalid); }

Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A "%" needs two more characters: "a%4" fails here, while "%41" decodes to "A".
      if (i + 2 >= s.size()) return invalid();
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return invalid();
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view Form::Get(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  return {};
}

std::vector<std::string_view> Form::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : values_)
    if (k == key) out.push_back(v);
  return out;
}

bool Form::Has(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return true;
  return false;
}

Status ParseQuery(std::string_view text, Form& out) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return invalid();
    // Empty pairs, as between the two ampersands of "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key) return fail(key.error());
    // A key without "=" gets an empty value, so Has finds it while Get returns empty.
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return fail(value.error());
    out.Add(std::move(*key), std::move(*value));
  }
  return {};
}

Result<Form> ParseForm(httpserver::Request& request, std::size_t limit) {
  Form form;
  const std::string& m = request.method;
  if ((m == "POST" || m == "PUT" || m == "PATCH") &&
      text::media_type(request.headers.get("Content-Type")) == "application/x-www-form-urlencoded") {
    // One byte over the limit is requested so a body of exactly limit bytes passes and one byte
    // more is refused.
    auto body = httpserver::read_body(request, limit + 1);
    if (!body || body->size() > limit) return invalid();
    if (auto st = ParseQuery(*body, form); !st) return fail(st.error());
  }
  if (auto st = ParseQuery(request.query, form); !st) return fail(st.error());
  return form;
}

}  // namespace vost::authhttp
