/*
 * Decodes an attestation object's CBOR into its format name, statement and parsed authenticator
 * data, and sends a statement to the handler for its format, which returns the attestation type.
 * The "compound" format is handled here by running the same dispatcher over each inner statement
 * with one shared context. The helpers in the attestation namespace serve the per-format handlers:
 * the bytes that every attestation signature covers, the x5c certificate list, the AAGUID
 * certificate extension and the invalid_attestation error shape.
 */
#include "web/authwebauthn/attestation.hpp"

#include "web/authwebauthn/der.hpp"

namespace vost::authwebauthn {

namespace {

// Searched linearly by is_registered_format; every name here also has a branch in
// verify_attestation_statement.
constexpr std::string_view registered_formats[] = {"none", "packed", "tpm", "android-key", "android-safetynet",
                                                   "fido-u2f", "apple", "compound"};

// Needs an array of at least two maps, each with a text "fmt" and a map "attStmt". Every inner
// statement must verify with the same context, and the result is "compound" rather than the inner
// types.
Outcome<std::string> compound(const cbor::Value& statement, const AttestationContext& ctx) {
  if (statement.type != cbor::Type::array)
    return attestation::invalid("Compound attestation statement is not an array");
  if (statement.items.size() < 2)
    return attestation::invalid("Compound attestation requires at least two statements");
  for (const auto& item : statement.items) {
    const cbor::Value* fmt = item.find("fmt");
    const cbor::Value* stmt = item.find("attStmt");
    if (item.type != cbor::Type::map || !fmt || fmt->type != cbor::Type::text || !stmt)
      return attestation::invalid("Compound attestation holds a malformed statement");
    // Checked before the map test because a nested compound statement is an array and would
    // otherwise fail with the generic malformed message; refusing it also limits the recursion to
    // one level.
    if (fmt->data == "compound") return attestation::invalid("Compound attestation may not nest compound statements");
    if (stmt->type != cbor::Type::map) return attestation::invalid("Compound attestation holds a malformed statement");
    auto r = verify_attestation_statement(fmt->data, *stmt, ctx);
    if (!r) return std::unexpected(r.error());
  }
  return std::string("compound");
}

}  // namespace

bool is_registered_format(std::string_view format) {
  for (auto f : registered_formats)
    if (f == format) return true;
  return false;
}

// Errors raised here are parse_error, as opposed to the invalid_attestation errors raised while
// verifying.
Outcome<AttestationObject> parse_attestation_object(std::string_view raw) {
  auto v = cbor::decode(raw);
  if (!v) return refuse(error_type::parse_error, "Error unmarshalling attestation object", v.error());
  if (v->type != cbor::Type::map) return refuse(error_type::parse_error, "Error unmarshalling attestation object", "not a map");
  const cbor::Value* fmt = v->find("fmt");
  const cbor::Value* stmt = v->find("attStmt");
  const cbor::Value* ad = v->find("authData");
  // A compound statement is an array of statements; every other format's is a map.
  bool stmt_ok = stmt && (stmt->type == cbor::Type::map || stmt->type == cbor::Type::array);
  if (!fmt || fmt->type != cbor::Type::text || !stmt_ok || !ad || ad->type != cbor::Type::bytes)
    return refuse(error_type::parse_error, "Error unmarshalling attestation object", "missing or malformed member");
  auto parsed = parse_authenticator_data(ad->data);
  if (!parsed) return refuse(error_type::parse_error, "Error unmarshalling auth data", parsed.error());
  AttestationObject out;
  out.format = fmt->data;
  out.statement = *stmt;
  // Kept as received because signature checks need these exact bytes, not a re-encoding of
  // auth_data.
  out.raw_auth_data = ad->data;
  out.auth_data = std::move(*parsed);
  return out;
}

Outcome<std::string> verify_attestation_statement(std::string_view format, const cbor::Value& statement,
                                                  const AttestationContext& ctx) {
  // "none" accepts only an empty map, so any content in the statement is refused.
  if (format == "none") {
    if (statement.type != cbor::Type::map || statement.map_size() != 0)
      return attestation::invalid("Attestation format none with attestation present");
    return std::string("none");
  }
  // Dispatched before the map check because a compound statement is an array; every other format
  // needs a map.
  if (format == "compound") return compound(statement, ctx);
  if (statement.type != cbor::Type::map) return attestation::invalid("Attestation statement is not a map");
  if (format == "packed") return attestation::packed(statement, ctx);
  if (format == "tpm") return attestation::tpm(statement, ctx);
  if (format == "android-key") return attestation::android_key(statement, ctx);
  if (format == "android-safetynet") return attestation::android_safetynet(statement, ctx);
  if (format == "fido-u2f") return attestation::fido_u2f(statement, ctx);
  if (format == "apple") return attestation::apple(statement, ctx);
  // Unknown format names end here as invalid_attestation, with the name in the details.
  return refuse(error_type::invalid_attestation, "Attestation format " + std::string(format) + " is unsupported");
}

namespace attestation {

std::unexpected<ProtocolError> invalid(std::string details, std::string info) {
  return refuse(error_type::invalid_attestation, std::move(details), std::move(info));
}

// Concatenated with no separator or length prefix, in the order authData then clientDataHash.
std::string signed_data(const AttestationContext& ctx) {
  std::string out(ctx.auth_data);
  out += ctx.client_data_hash;
  return out;
}

// The certificates keep the x5c order, so front() is the leaf that handlers verify signatures
// with. A missing or empty array and a non-bytes entry are invalid_attestation, while DER that
// fails to parse is invalid_certificate.
Outcome<std::vector<x509::Certificate>> certificates(const cbor::Value& statement, std::string_view format) {
  const cbor::Value* x5c = statement.find("x5c");
  std::string what = std::string(format) + " attestation";
  if (!x5c || x5c->type != cbor::Type::array || x5c->items.empty())
    return invalid("Error retrieving x5c value", what + " has no certificates");
  std::vector<x509::Certificate> out;
  for (const auto& item : x5c->items) {
    if (item.type != cbor::Type::bytes) return invalid("Error retrieving x5c value", what + " has a malformed certificate");
    auto cert = x509::Certificate::from_der(item.data);
    if (!cert) return refuse(error_type::invalid_certificate, "Error parsing certificate from ASN.1 data", cert.error());
    out.push_back(std::move(*cert));
  }
  return out;
}

// An absent extension passes. A present one must be non-critical and hold a single universal OCTET
// STRING whose content equals the AAGUID byte for byte.
Checked check_aaguid_extension(const x509::Certificate& cert, std::string_view aaguid, std::string_view what) {
  auto ext = x509::extension(cert, "1.3.6.1.4.1.45724.1.1.4");
  if (!ext) return {};
  if (ext->critical) return invalid(std::string(what) + " AAGUID extension is marked critical");
  auto item = der::single(ext->value);
  if (!item || item->cls != der::universal || item->tag != der::tag_octet_string || item->content != aaguid)
    return invalid("Certificate AAGUID does not match Auth Data certificate",
                   std::string(what) + " AAGUID extension differs from the authenticator data");
  return {};
}

}  // namespace attestation

}  // namespace vost::authwebauthn
