#pragma once
// The JSON exchange of passkey ceremonies with the browser script.
#include <string>

#include <boost/json/object.hpp>

#include "platform/http/http.hpp"
#include "platform/error.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::authhttp {

// Bodies of the finish endpoints read by ReadPasskeyFinish are bounded below this size.
inline constexpr std::size_t kPasskeyFinishLimit = 163841;

// {"ceremony_token", "credential"}: the credential is the browser's PublicKeyCredential JSON.
struct PasskeyFinish {
  std::string CeremonyToken;  // trimmed, 32 to 128 characters
  std::string Credential;     // 1 to 163,840 bytes of JSON
};

// {"ceremony_token", "public_key", "expires_at"}, for answers that carry a ceremony among
// other members. Refuses as WritePasskeyBegin does.
Result<boost::json::object> PasskeyBeginJSON(const authwebauthn::BeginResult& begin);

// 200 {"ceremony_token", "public_key", "expires_at"} with "Cache-Control" "no-store", JSON
// content type and nosniff. Refuses with "authhttp: invalid passkey ceremony" unless the token
// is at least 32 characters, the options are valid JSON and the expiry is set.
Status WritePasskeyBegin(httpserver::ResponseWriter& w, const authwebauthn::BeginResult& begin);

// POST with media type "application/json" (parameters allowed), one object with no unknown
// keys and nothing but white space after it. Errors: "authhttp: passkey response requires
// POST", "authhttp: passkey response requires application/json", "authhttp: passkey response
// contains trailing data", else "authhttp: invalid passkey response".
Result<PasskeyFinish> ReadPasskeyFinish(httpserver::Request& request);

// Parses the finish body alone (the part of ReadPasskeyFinish after the method and media type).
Result<PasskeyFinish> ParsePasskeyFinish(std::string_view body);

}  // namespace vost::authhttp
