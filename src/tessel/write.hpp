#pragma once
// The five writers and the text rules beneath them. Every dynamic value of a page goes
// through one of WriteText, WriteRCDATA, WriteAttr or WriteURL; WriteString is for the
// fixed fragments of a template only.
#include <charconv>
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.hpp"
#include "tessel/component.hpp"

namespace vost::tessel {

// Text the caller vouches for. The console's own templates never create these.
template <class Tag>
class Trusted {
 public:
  explicit Trusted(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};
using TrustedHTML = Trusted<struct HTMLTag>;
using TrustedURL = Trusted<struct URLTag>;
using TrustedCSS = Trusted<struct CSSTag>;
using TrustedJS = Trusted<struct JSTag>;

// A refused URL: Scheme is the refused scheme in lower case (empty for a syntax refusal),
// Reason the short reason (empty when Scheme is set).
struct URLSafetyError {
  std::string Scheme;
  std::string Reason;

  // "tessel: unsafe URL: scheme \"javascript\" is not allowed", "tessel: unsafe URL: <reason>"
  // or the sentinel's message alone.
  std::string Message() const;
  // The same message as an Error of kind invalid, the kind of every refused URL.
  Error ToError() const;
};

// Text conversion: trusted wrappers yield their string; everything else its usual text.
inline std::string StringValue(std::string_view s) { return std::string(s); }
inline std::string StringValue(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string StringValue(const std::string& s) { return s; }
inline std::string StringValue(bool b) { return b ? "true" : "false"; }
inline std::string StringValue(char c) { return std::string(1, c); }
inline std::string StringValue(const Error& e) { return e.message; }
template <class Tag>
std::string StringValue(const Trusted<Tag>& t) { return t.value(); }
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
std::string StringValue(T n) { return std::to_string(n); }
template <std::floating_point T>
std::string StringValue(T x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}
// A value with its own string form.
template <class T>
  requires requires(const T& v) { { v.String() } -> std::convertible_to<std::string>; }
std::string StringValue(const T& v) { return v.String(); }

template <class T>
concept Textual = requires(const T& v) { { StringValue(v) } -> std::same_as<std::string>; };

// Replaces each maximal run of invalid UTF-8 bytes by U+FFFD, then every NUL by U+FFFD.
std::string NormalizeText(std::string_view text);
// The five-character HTML escape in one pass (&, ', <, >, ").
std::string EscapeHTML(std::string_view text);
// Normalises, trims, refuses control characters and schemes outside tel, http, https and
// mailto; relative references pass. Returns the trimmed text unchanged when accepted.
std::expected<std::string, URLSafetyError> CanonicalURL(std::string_view text);

// Writes bytes through w: an absent writer is ErrNilWriter, a partial write "short write".
Status WriteString(Writer* w, std::string_view s);

namespace detail {
Status WriteEscaped(Writer* w, std::string_view text);
Status WriteURLText(Writer* w, std::string_view text);
}  // namespace detail

// Element text. TrustedHTML is written verbatim.
template <Textual T>
Status WriteText(Writer* w, const T& v) { return detail::WriteEscaped(w, StringValue(v)); }
inline Status WriteText(Writer* w, const TrustedHTML& v) { return WriteString(w, v.value()); }

// Content of title and textarea: always escaped, TrustedHTML included.
template <Textual T>
Status WriteRCDATA(Writer* w, const T& v) { return detail::WriteEscaped(w, StringValue(v)); }

// A double-quoted attribute value.
template <Textual T>
Status WriteAttr(Writer* w, const T& v) { return detail::WriteEscaped(w, StringValue(v)); }

// A URL attribute value: canonicalised and checked; a refusal writes nothing.
template <Textual T>
Status WriteURL(Writer* w, const T& v) { return detail::WriteURLText(w, StringValue(v)); }
// A TrustedURL is normalised and escaped but not checked.
inline Status WriteURL(Writer* w, const TrustedURL& v) { return detail::WriteEscaped(w, v.value()); }

}  // namespace vost::tessel

namespace vost::tessel {

template <class T>
inline constexpr bool is_trusted = false;
template <class Tag>
inline constexpr bool is_trusted<Trusted<Tag>> = true;

// Generated templates pass every value through this, so that a template can never hand a
// trusted wrapper to a writer: only hand-written C++ may vouch for text.
template <class T>
const T& Untrusted(const T& v) {
  static_assert(!is_trusted<std::remove_cvref_t<T>>, "templates may not emit trusted values");
  return v;
}

}  // namespace vost::tessel
