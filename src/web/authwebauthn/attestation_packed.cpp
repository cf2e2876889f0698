// "packed" and "fido-u2f" attestation statements.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "web/authwebauthn/attestation.hpp"

namespace vost::authwebauthn::attestation {

namespace {

// Requires version 3, exactly one two-character country, exactly one unit equal to "Authenticator
// Attestation", a non-empty first organisation and common name, an acceptable AAGUID extension and
// a non-CA certificate. The first failing check decides the message.
Checked check_packed_leaf(const x509::Certificate& leaf, std::string_view aaguid) {
  if (leaf.version() != 3) return invalid("Attestation certificate version is not 3");
  auto country = x509::subject_values(leaf, "2.5.4.6");
  auto org = x509::subject_values(leaf, "2.5.4.10");
  auto unit = x509::subject_values(leaf, "2.5.4.11");
  auto name = x509::subject_values(leaf, "2.5.4.3");
  if (country.size() != 1 || country[0].size() != 2) return invalid("Attestation certificate subject lacks a country");
  if (org.empty() || org[0].empty()) return invalid("Attestation certificate subject lacks an organisation");
  if (unit.size() != 1 || unit[0] != "Authenticator Attestation")
    return invalid("Attestation certificate subject unit is not \"Authenticator Attestation\"");
  if (name.empty() || name[0].empty()) return invalid("Attestation certificate subject lacks a common name");
  if (auto s = check_aaguid_extension(leaf, aaguid, "Attestation certificate"); !s) return s;
  if (x509::is_ca(leaf)) return invalid("Attestation certificate is a CA certificate");
  return {};
}

// Asks OpenSSL for the EC group name and accepts either spelling of the P-256 curve; a non-EC key
// or a failed query gives false.
bool is_p256(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

}  // namespace

Outcome<std::string> packed(const cbor::Value& statement, const AttestationContext& ctx) {
  const cbor::Value* alg = statement.find("alg");
  const cbor::Value* sig = statement.find("sig");
  if (!alg || !alg->as_int()) return invalid("Error retrieving alg value");
  if (!sig || sig->type != cbor::Type::bytes) return invalid("Error retrieving sig value");
  std::string data = signed_data(ctx);
  // An ECDAA statement is refused as not implemented before the x5c test, so it never reaches the
  // self-attestation branch.
  if (statement.find("ecdaaKeyId"))
    return refuse(error_type::not_implemented, "ECDAA attestation is not implemented");
  if (statement.find("x5c")) {
    auto certs = certificates(statement, "packed");
    if (!certs) return std::unexpected(certs.error());
    // certificates rejects an empty x5c, so front() exists here.
    const auto& leaf = certs->front();
    // The signature is checked with the leaf key first; only then are the leaf's subject and
    // extensions checked.
    if (auto s = cose::verify_signature(leaf.public_key(), *alg->as_int(), data, sig->data); !s)
      return refuse(error_type::invalid_signature, "Signature validation error", s.error());
    if (auto s = check_packed_leaf(leaf, ctx.parsed.aaguid); !s) return std::unexpected(s.error());
    return std::string("basic");
  }
  // With no certificate the statement is self attestation: its alg must equal the credential
  // key's, and the credential key itself must verify the signature.
  if (*alg->as_int() != ctx.credential_key.alg)
    return invalid("Self attestation algorithm does not match the credential key");
  if (auto s = ctx.credential_key.verify(data, sig->data); !s)
    return refuse(error_type::invalid_signature, "Signature validation error", s.error());
  return std::string("self");
}

Outcome<std::string> fido_u2f(const cbor::Value& statement, const AttestationContext& ctx) {
  const cbor::Value* sig = statement.find("sig");
  const cbor::Value* x5c = statement.find("x5c");
  if (!sig || sig->type != cbor::Type::bytes) return invalid("Error retrieving sig value");
  // Unlike packed, exactly one certificate is required, so a chain of two is refused here.
  if (!x5c || x5c->type != cbor::Type::array || x5c->items.size() != 1)
    return invalid("Error retrieving x5c value", "fido-u2f attestation needs exactly one certificate");
  auto certs = certificates(statement, "fido-u2f");
  if (!certs) return std::unexpected(certs.error());
  EVP_PKEY* cert_key = certs->front().public_key();
  if (!is_p256(cert_key)) return invalid("Attestation certificate key is not an EC P-256 key");
  const cose::PublicKey& key = ctx.credential_key;
  if (key.kty != cose::kty_ec2 || key.crv != cose::crv_p256)
    return refuse(error_type::unsupported_key, "Credential public key is not an EC P-256 key");
  // The signed message is a zero byte, the RP ID hash, the client data hash, the credential ID, a
  // 0x04 byte and the raw x and y coordinates, in that order.
  std::string message(1, '\0');
  message += ctx.parsed.rp_id_hash;
  message += ctx.client_data_hash;
  message += ctx.parsed.credential_id;
  message += '\x04';
  message += key.x;
  message += key.y;
  // The algorithm is fixed at ES256 rather than read from the statement, which is read here for no
  // alg.
  if (auto s = cose::verify_signature(cert_key, cose::ES256, message, sig->data); !s)
    return refuse(error_type::invalid_signature, "Signature validation error", s.error());
  return std::string("basic");
}

}  // namespace vost::authwebauthn::attestation
