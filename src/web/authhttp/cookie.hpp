#pragma once
// The browser session cookie: its settings, setting and clearing it, and reading it back.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::authhttp {

enum class SameSite { Unset, Lax, Strict };

struct CookieConfig {
  std::string Name;
  std::chrono::nanoseconds Lifetime{0};
  authhttp::SameSite SameSite = SameSite::Unset;  // sent as Lax when unset
};

// The console's settings: the configured name, 12 hours, Strict.
inline CookieConfig ConsoleCookie(std::string name = "__Host-vost_session") {
  return CookieConfig{std::move(name), std::chrono::hours(12), SameSite::Strict};
}

// "authhttp: cookie name must use the __Host- prefix", "authhttp: invalid cookie lifetime" or
// "authhttp: SameSite must be Lax or Strict".
Status Validate(const CookieConfig& config);

// Path "/", Secure, HttpOnly, SameSite, Expires = issued + lifetime, Max-Age = lifetime.
// The token must be 32 to 128 characters ("authhttp: invalid session token").
Status SetSession(httpserver::ResponseWriter& w, const CookieConfig& config, std::string_view token, Time issued);
// The same name with an empty value, expired at one second after the epoch, Max-Age 0.
Status ClearSession(httpserver::ResponseWriter& w, const CookieConfig& config);

// The value of the first cookie with the configured name, when the settings are valid and the
// value is 32 to 128 characters.
std::optional<std::string> SessionToken(const httpserver::Request& request, const CookieConfig& config);

struct Cookie {
  std::string Name;
  std::string Value;
};
// Every well-formed cookie of the request's "Cookie" lines, in order; malformed pairs are
// skipped. A non-empty name keeps only cookies of that name.
std::vector<Cookie> ReadCookies(const httpserver::Headers& headers, std::string_view name = {});

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(Time t);

}  // namespace vost::authhttp
