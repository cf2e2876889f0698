#pragma once
// Response and request helpers shared by every handler.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace vost::server {

inline constexpr std::size_t kJSONBodyLimit = 524289;  // 512 KiB and one byte

// Requires "Content-Type" to be exactly "application/json" ("JSON required"), reads at most
// kJSONBodyLimit bytes and parses one value; anything but white space after it is
// "trailing JSON". Decoding failures come back as the parser words them.
Result<boost::json::value> readJSON(httpserver::Request& request);
// As above, then hands the value to decode (which refuses unknown keys, e.g. json::Fields).
Status readJSON(httpserver::Request& request, const std::function<Status(const boost::json::value&)>& decode);

// readJSON of one object holding text members only, each stored in its string; an absent
// or null member leaves its string as it was. False on any failure or an unknown key.
bool readJSONTexts(httpserver::Request& request,
                   std::initializer_list<std::pair<std::string_view, std::string*>> members);

// "application/json; charset=utf-8", the status, the value as compact HTML-safe JSON and a newline.
void writeJSON(httpserver::ResponseWriter& w, int status, const boost::json::value& value);
// writeJSON of {"error": message}.
void writeError(httpserver::ResponseWriter& w, int status, std::string_view message);

// The request's ID for the error log; empty without request metadata.
std::string_view requestID(const httpserver::Request& request);
// errorlog::Report under the request's ID.
void reportError(const httpserver::Request& request, std::string_view what, const Error& error);
// A failure of the console itself (store, random source, stored record) rather than a refusal
// of what the caller sent; the caller sees only a fixed message, so the cause is reported.
bool internalFailure(const Error& error);

// A page component renders the whole page into out.
using Component = std::function<Status(const httpserver::Request& request, std::string& out)>;
// Renders into memory first; a failure answers 500 "render unavailable" and sends nothing
// of the page.
void render(httpserver::ResponseWriter& w, const httpserver::Request& request, const Component& page);

// render of the page page_of makes from view (a Result<std::string> of the view).
template <class View, class PageOf>
void renderView(httpserver::ResponseWriter& w, const httpserver::Request& request, const View& view, PageOf page_of) {
  render(w, request, [&view, &page_of](const httpserver::Request&, std::string& out) -> Status {
    auto page = page_of(view);
    if (!page) return fail(page.error());
    out = std::move(*page);
    return {};
  });
}

// text escaped as one query value: unreserved characters and "/" kept, the rest as %XX.
std::string queryEscape(std::string_view text);

// n random bytes as unpadded base64url (18 bytes: 24 characters).
Result<std::string> randomID(std::size_t n, const Random& random = {});

// An error's text with characters below 32 and 127 turned into spaces, cut to 512 bytes.
std::string boundedError(std::string_view text);
std::string boundedError(const Error& error);

// A passkey credential ID in canonical unpadded base64url: 1 to 1,366 characters decoding
// to 16 to 1,024 bytes. Returns the bytes and true, or nothing and false.
std::pair<std::string, bool> decodeCredentialID(std::string_view text);

// The 64 characters after "sha256-" in the last element of a release path.
Result<std::string> releaseDigest(std::string_view path);

}  // namespace vost::server
