/*
 * Parses the JSON a browser posts after a passkey creation or assertion into the parsed creation
 * and assertion records. Both parsers share read_common for the top-level id, rawId, type and
 * attachment. They then pull their base64url members from the nested response object with binary,
 * and finally decode the client data and either the attestation object or the authenticator data.
 * The first failure stops parsing and returns a refusal. The JSON root lives in each parser's
 * frame because Common points into it.
 */
#include "web/authwebauthn/response.hpp"

#include "platform/json.hpp"
#include "web/authwebauthn/base64.hpp"
#include "web/authwebauthn/credential.hpp"

namespace vost::authwebauthn {

namespace bj = boost::json;

namespace {

// response points into the caller's JSON root and is valid only while that root lives.
struct Common {
  std::string id, raw_id, attachment;
  const bj::object* response = nullptr;
};

// Top-level members shared by both responses; `root` keeps the parsed document alive.
Outcome<Common> read_common(std::string_view body, bj::value& root, std::string_view what) {
  std::string parse_error = "Parse error for " + std::string(what);
  auto parsed = json::parse_first(body);
  if (!parsed) return refuse(error_type::invalid_request, parse_error, parsed.error());
  // Anything after the first JSON value is rejected, so a body cannot carry a second document.
  if (parsed->trailing) return refuse(error_type::invalid_request, "body contains trailing data");
  root = std::move(parsed->value);
  const bj::object* obj = root.if_object();
  if (!obj) return refuse(error_type::invalid_request, parse_error, "not a JSON object");
  Common c;
  const bj::value* id = obj->if_contains("id");
  if (!id || !id->is_string()) return refuse(error_type::invalid_request, parse_error, "Missing ID");
  c.id.assign(id->get_string());
  auto id_bytes = decode_lenient_base64url(c.id);
  // id must decode to at least one byte; an empty or undecodable id is refused.
  if (!id_bytes || id_bytes->empty()) return refuse(error_type::invalid_request, parse_error, "ID not base64url encoded");
  c.raw_id = *id_bytes;
  // rawId is optional. When it is present and decodes to non-empty bytes, those bytes replace the
  // ones decoded from id.
  if (const bj::value* raw = obj->if_contains("rawId"); raw && raw->is_string()) {
    auto d = decode_lenient_base64url(raw->get_string());
    if (!d) return refuse(error_type::invalid_request, parse_error, "rawId not base64url encoded");
    if (!d->empty()) c.raw_id = std::move(*d);
  }
  const bj::value* type = obj->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "public-key")
    return refuse(error_type::invalid_request, parse_error, "Type not public-key");
  // Any other attachment value, or a non-string, is dropped silently rather than rejected.
  if (const bj::value* a = obj->if_contains("authenticatorAttachment"); a && a->is_string()) {
    std::string_view v = a->get_string();
    if (v == "platform" || v == "cross-platform") c.attachment.assign(v);
  }
  const bj::value* response = obj->if_contains("response");
  if (!response || !response->is_object()) return refuse(error_type::invalid_request, parse_error, "Missing response");
  c.response = &response->get_object();
  return c;
}

// A binary member; absent or null gives empty bytes unless the member is required.
Outcome<std::string> binary(const bj::object& o, std::string_view key, bool required, std::string_view what) {
  const bj::value* v = o.if_contains(key);
  // Null counts as absent; for example, "userHandle": null yields empty bytes, not an error.
  if (!v || v->is_null()) {
    if (required) return refuse(error_type::invalid_request, "Parse error for " + std::string(what), "Missing " + std::string(key));
    return std::string();
  }
  if (!v->is_string())
    return refuse(error_type::invalid_request, "Parse error for " + std::string(what), std::string(key) + " is not a string");
  auto d = decode_lenient_base64url(v->get_string());
  if (!d) return refuse(error_type::invalid_request, "Parse error for " + std::string(what), std::string(key) + " not base64url encoded");
  return std::move(*d);
}

Outcome<ClientData> client_data(std::string_view raw) {
  auto cd = parse_client_data(raw);
  if (!cd) return refuse(error_type::parse_error, "Error unmarshalling client data JSON", cd.error());
  return std::move(*cd);
}

}  // namespace

Outcome<ParsedCredentialCreationData> ParseCredentialCreationResponseBytes(std::string_view body) {
  constexpr std::string_view what = "Registration";
  bj::value root;
  auto c = read_common(body, root, what);
  if (!c) return std::unexpected(c.error());
  const bj::object& r = *c->response;
  ParsedCredentialCreationData out;
  out.id = std::move(c->id);
  out.raw_id = std::move(c->raw_id);
  out.authenticator_attachment = std::move(c->attachment);

  auto cdj = binary(r, "clientDataJSON", true, what);
  if (!cdj) return std::unexpected(cdj.error());
  out.client_data_json = std::move(*cdj);
  auto ao = binary(r, "attestationObject", true, what);
  if (!ao) return std::unexpected(ao.error());
  out.attestation_object_raw = std::move(*ao);
  auto pk = binary(r, "publicKey", false, what);
  if (!pk) return std::unexpected(pk.error());
  out.public_key = std::move(*pk);
  // When present and not null, publicKeyAlgorithm must be a signed 64-bit integer; absent or null
  // leaves it at 0.
  if (const bj::value* alg = r.if_contains("publicKeyAlgorithm"); alg && !alg->is_null()) {
    if (!alg->is_int64()) return refuse(error_type::invalid_request, "Parse error for Registration", "publicKeyAlgorithm is not an integer");
    out.public_key_algorithm = alg->get_int64();
  }
  // Non-string entries are skipped, and each string goes through normalise_transport. A non-array
  // "transports" is ignored.
  if (const bj::value* t = r.if_contains("transports"); t && t->is_array()) {
    for (const auto& item : t->get_array())
      if (item.is_string()) out.transports.push_back(normalise_transport(item.get_string()));
  }

  // Client data is decoded only after every member has been read, so a missing member is reported
  // before malformed client data JSON.
  auto cd = client_data(out.client_data_json);
  if (!cd) return std::unexpected(cd.error());
  out.client_data = std::move(*cd);
  // Attestation parse errors propagate unchanged, while client data and auth data failures are
  // relabelled as parse_error with their own message.
  auto att = parse_attestation_object(out.attestation_object_raw);
  if (!att) return std::unexpected(att.error());
  out.attestation_object = std::move(*att);
  return out;
}

Outcome<ParsedCredentialAssertionData> ParseCredentialRequestResponseBytes(std::string_view body) {
  constexpr std::string_view what = "Assertion";
  bj::value root;
  auto c = read_common(body, root, what);
  if (!c) return std::unexpected(c.error());
  const bj::object& r = *c->response;
  ParsedCredentialAssertionData out;
  out.id = std::move(c->id);
  out.raw_id = std::move(c->raw_id);
  out.authenticator_attachment = std::move(c->attachment);

  auto cdj = binary(r, "clientDataJSON", true, what);
  if (!cdj) return std::unexpected(cdj.error());
  out.client_data_json = std::move(*cdj);
  auto ad = binary(r, "authenticatorData", true, what);
  if (!ad) return std::unexpected(ad.error());
  out.authenticator_data_raw = std::move(*ad);
  auto sig = binary(r, "signature", true, what);
  if (!sig) return std::unexpected(sig.error());
  out.signature = std::move(*sig);
  // userHandle is optional here; the discoverable login later compares it with the owning user's
  // ID.
  auto uh = binary(r, "userHandle", false, what);
  if (!uh) return std::unexpected(uh.error());
  out.user_handle = std::move(*uh);

  auto cd = client_data(out.client_data_json);
  if (!cd) return std::unexpected(cd.error());
  out.client_data = std::move(*cd);
  auto parsed = parse_authenticator_data(out.authenticator_data_raw);
  if (!parsed) return refuse(error_type::parse_error, "Error unmarshalling auth data", parsed.error());
  out.authenticator_data = std::move(*parsed);
  return out;
}

}  // namespace vost::authwebauthn
