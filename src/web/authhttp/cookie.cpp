/*
 * Builds the Set-Cookie lines for the session cookie and parses Cookie request headers back into
 * name and value pairs. SetSession, ClearSession and SessionToken validate the settings first, so
 * an invalid name, lifetime or SameSite value never reaches a header. SetSession and ClearSession
 * share set_cookie, which fixes Path, HttpOnly and Secure. SessionToken narrows ReadCookies to the
 * configured name.
 */
#include "web/authhttp/cookie.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/text.hpp"

namespace vost::authhttp {

namespace {

using namespace std::chrono_literals;

// Printable ASCII except double quote, semicolon and backslash; control bytes and DEL fail.
bool value_char(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool token_length(std::string_view t) { return t.size() >= 32 && t.size() <= 128; }

void set_cookie(httpserver::ResponseWriter& w, const CookieConfig& c, std::string_view value, Time expires,
                std::int64_t max_age) {
  std::string line = c.Name;
  line += '=';
  line += value;
  line += "; Path=/; Expires=";
  line += HTTPDate(expires);
  // A negative age is clamped to 0, which is how ClearSession's -1 becomes Max-Age=0; a 12-hour
  // lifetime gives Max-Age=43200.
  line += "; Max-Age=" + std::to_string(max_age < 0 ? 0 : max_age);
  line += "; HttpOnly; Secure; SameSite=";
  line += c.SameSite == SameSite::Strict ? "Strict" : "Lax";
  w.headers().add("Set-Cookie", line);
}

}  // namespace

Status Validate(const CookieConfig& c) {
  // The explicit length of 7 keeps the leading NUL in the set of refused characters; without it
  // the literal would end at that NUL and nothing would be checked.
  if (!c.Name.starts_with("__Host-") || c.Name.size() > 128 ||
      c.Name.find_first_of(std::string_view("\0\r\n\t ;,", 7)) != std::string::npos)
    return fail("authhttp: cookie name must use the __Host- prefix", ErrorKind::invalid);
  if (c.Lifetime < 5min || c.Lifetime > std::chrono::hours(24 * 30))
    return fail("authhttp: invalid cookie lifetime", ErrorKind::invalid);
  if (c.SameSite != SameSite::Unset && c.SameSite != SameSite::Lax && c.SameSite != SameSite::Strict)
    return fail("authhttp: SameSite must be Lax or Strict", ErrorKind::invalid);
  return {};
}

Status SetSession(httpserver::ResponseWriter& w, const CookieConfig& c, std::string_view token, Time issued) {
  if (auto st = Validate(c); !st) return st;
  if (!token_length(token)) return fail("authhttp: invalid session token", ErrorKind::invalid);
  set_cookie(w, c, token, issued + c.Lifetime, std::chrono::duration_cast<std::chrono::seconds>(c.Lifetime).count());
  return {};
}

Status ClearSession(httpserver::ResponseWriter& w, const CookieConfig& c) {
  if (auto st = Validate(c); !st) return st;
  set_cookie(w, c, "", from_unix_seconds(1), -1);
  return {};
}

std::vector<Cookie> ReadCookies(const httpserver::Headers& headers, std::string_view name) {
  std::vector<Cookie> out;
  for (std::string_view line : headers.values("Cookie")) {
    line = text::trim_ows(line);
    while (!line.empty()) {
      std::string_view part;
      auto semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line = line.substr(semi + 1);
      }
      part = text::trim_ows(part);
      if (part.empty()) continue;
      auto eq = part.find('=');
      // A pair without "=" keeps its whole text as the name and gets an empty value.
      std::string_view n = part.substr(0, eq), v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!text::is_token(n)) continue;
      if (!name.empty() && n != name) continue;
      // One pair of enclosing double quotes is stripped before the characters are checked.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), [](char ch) { return value_char(static_cast<unsigned char>(ch)); })) continue;
      out.push_back(Cookie{std::string(n), std::string(v)});
    }
  }
  return out;
}

std::optional<std::string> SessionToken(const httpserver::Request& request, const CookieConfig& c) {
  if (!Validate(c)) return std::nullopt;
  auto cookies = ReadCookies(request.headers, c.Name);
  // Only the first cookie of that name counts: if it has the wrong length, a later well-sized one
  // is not tried.
  if (cookies.empty() || !token_length(cookies.front().Value)) return std::nullopt;
  return std::move(cookies.front().Value);
}

std::string HTTPDate(Time t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Example: one second after the epoch formats as "Thu, 01 Jan 1970 00:00:01 GMT".
  std::time_t s = static_cast<std::time_t>(unix_seconds(t));
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace vost::authhttp
