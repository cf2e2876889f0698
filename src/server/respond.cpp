/*
 * Implements the shared helpers: strict JSON request reading, HTML-safe JSON replies, buffered
 * page rendering and error reporting under the request ID. It also checks query values, error
 * texts, credential IDs and release digests. readJSON underlies both readJSONTexts and the
 * decoding overload, so all three refuse the same content types, sizes and trailing data.
 */
#include "server/respond.hpp"

#include <algorithm>
#include <cctype>

#include "platform/encoding.hpp"
#include "platform/errorlog.hpp"
#include "web/requestmeta/requestmeta.hpp"

namespace vost::server {

Result<boost::json::value> readJSON(httpserver::Request& request) {
  // The match is exact, so "application/json; charset=utf-8" is refused as "JSON required".
  if (request.headers.get("Content-Type") != "application/json") return fail("JSON required", ErrorKind::invalid);
  auto body = httpserver::read_body(request, kJSONBodyLimit);
  if (!body) return fail(body.error());
  auto parsed = json::parse_first(*body);
  if (!parsed) return fail(parsed.error());
  if (parsed->trailing) return fail("trailing JSON", ErrorKind::invalid);
  return std::move(parsed->value);
}

Status readJSON(httpserver::Request& request, const std::function<Status(const boost::json::value&)>& decode) {
  auto v = readJSON(request);
  if (!v) return fail(v.error());
  return decode(*v);
}

bool readJSONTexts(httpserver::Request& request,
                   std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  auto v = readJSON(request);
  if (!v) return false;
  // Members are read in the listed order and the first refusal ends the read; finish gives the
  // answer once all are read.
  auto f = json::Fields::of(*v);
  if (!f) return false;
  for (auto [key, out] : members)
    if (!f->text(key, *out)) return false;
  return static_cast<bool>(f->finish());
}

void writeJSON(httpserver::ResponseWriter& w, int status, const boost::json::value& value) {
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.write_header(status);
  std::string body = json::html_safe(json::encode(value));
  body += '\n';
  (void)w.write(body);
}

void writeError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  boost::json::object o;
  o["error"] = message;
  writeJSON(w, status, o);
}

std::string_view requestID(const httpserver::Request& request) {
  const auto* meta = requestmeta::MetadataOf(request);
  return meta ? std::string_view(meta->RequestID) : std::string_view();
}

void reportError(const httpserver::Request& request, std::string_view what, const Error& error) {
  errorlog::Report(what, error, requestID(request));
}

bool internalFailure(const Error& error) {
  return error.is(ErrorKind::other) || error.is(ErrorKind::unavailable) || error.is(ErrorKind::timeout);
}

void render(httpserver::ResponseWriter& w, const httpserver::Request& request, const Component& page) {
  std::string out;
  // A missing component counts as a render failure, so it too is reported and answered 500.
  Status st = page ? page(request, out) : Status(fail("render: missing component"));
  if (!st) {
    reportError(request, "page could not be rendered", st.error());
    return httpserver::text_error(w, 500, "render unavailable");
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(200);
  (void)w.write(out);
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low: the byte 0xC3 becomes "%C3" and a space becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> randomID(std::size_t n, const Random& random) { return random_token(or_system(random), n); }

std::string boundedError(std::string_view text) {
  constexpr std::size_t kMax = 512;
  std::size_t n = std::min(text.size(), kMax);
  // Cut before a character that would not fit whole; a longer run of continuation bytes is
  // not UTF-8 anyway and is cut where it stands.
  if (n < text.size()) {
    // Walks back over at most three continuation bytes from the cut and cuts at a lead byte found
    // there. A three-byte character starting at byte 511 stops at 511, so n becomes 511. If bytes
    // 509 to 512 are all continuations, the walk stops on a continuation byte and n stays 512.
    std::size_t back = n;
    while (back > 0 && n - back < 3 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    if ((static_cast<unsigned char>(text[back]) & 0xC0) != 0x80) n = back;
  }
  std::string out(text.substr(0, n));
  // Control characters are replaced only after the cut, so the length is unchanged; bytes of 128
  // and above are kept.
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return out;
}

std::string boundedError(const Error& error) { return boundedError(error.message); }

std::pair<std::string, bool> decodeCredentialID(std::string_view text) {
  // 1,366 characters is the unpadded length for 1,024 bytes, so longer text is refused before
  // decoding.
  if (text.empty() || text.size() > 1366) return {{}, false};
  auto bytes = encoding::decode_base64url(text);
  if (!bytes || bytes->size() < 16 || bytes->size() > 1024) return {{}, false};
  // Re-encoding must give back the same text, so any other spelling of the same bytes is refused.
  if (encoding::base64url(*bytes) != text) return {{}, false};
  return {std::move(*bytes), true};
}

Result<std::string> releaseDigest(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped, but a lone "/" stays. The length 71 is "sha256-" plus 64
  // characters, so "/r/sha256-" followed by 64 characters and "/" yields those 64.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() != 71 || !name.starts_with("sha256-"))
    return fail("release does not expose a content digest", ErrorKind::invalid);
  // Digests are lower case everywhere; an upper-case name is not a release this console made.
  auto digest = name.substr(7);
  if (!encoding::is_digest(digest)) return fail("release digest is invalid", ErrorKind::invalid);
  return std::string(digest);
}

}  // namespace vost::server
