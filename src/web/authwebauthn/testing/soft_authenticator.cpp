/*
 * Acts as an authenticator in tests: generates an EC key pair for ES256 or ES384 and builds the
 * registration and assertion responses a browser would send. create draws the key and a random
 * credential ID; client_data, authenticator_data and sign assemble and sign the bytes. The *_parts
 * methods return the pieces so a test can alter them and call resign before rendering them with
 * registration_json or assertion_json, while the *_response methods run every step at once.
 */
#include "web/authwebauthn/testing/soft_authenticator.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "web/authwebauthn/cose.hpp"

namespace vost::authwebauthn::testing {

namespace bj = boost::json;

Result<SoftAuthenticator> SoftAuthenticator::create(std::string rp_id, std::string origin, std::int64_t alg) {
  // Only ES256 on P-256 and ES384 on P-384 are supported; any other algorithm fails as invalid
  // before a key is generated.
  const char* group = alg == cose::ES256 ? "P-256" : alg == cose::ES384 ? "P-384" : nullptr;
  if (!group) return fail("soft authenticator: unsupported algorithm", ErrorKind::invalid);
  EVP_PKEY* raw = EVP_EC_gen(group);
  if (!raw) {
    // OpenSSL's error queue is cleared on every failure path here and below, so a stale error does
    // not show up in a later OpenSSL call.
    ERR_clear_error();
    return fail("soft authenticator: key generation failed");
  }
  SoftAuthenticator a;
  a.key_ = ossl::share(ossl::Pkey(raw));
  a.alg_ = alg;
  a.rp_id = std::move(rp_id);
  a.origin = std::move(origin);
  // The buffer is larger than an uncompressed P-384 point, which is 1 + 2×48 = 97 bytes.
  unsigned char point[133];
  std::size_t len = 0;
  // The point must be uncompressed: a leading 0x04 followed by X and Y of equal length.
  if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 || len < 3 || point[0] != 4) {
    ERR_clear_error();
    return fail("soft authenticator: cannot read the public key");
  }
  // For P-256, len is 65, so half is 32: X is bytes 1 to 32 and Y is bytes 33 to 64.
  std::size_t half = (len - 1) / 2;
  a.x_.assign(reinterpret_cast<char*>(point) + 1, half);
  a.y_.assign(reinterpret_cast<char*>(point) + 1 + half, half);
  // The credential ID is 32 bytes from the system secure source.
  auto id = random_bytes(or_system(Random{}), 32);
  if (!id) return fail(id.error());
  a.credential_id = std::move(*id);
  return a;
}

// COSE EC2 key map: label 1 is the key type, 3 the algorithm, -1 the curve, -2 and -3 the X and Y
// coordinates.
std::string SoftAuthenticator::cose_public_key() const {
  using cbor::Value;
  std::int64_t crv = alg_ == cose::ES256 ? cose::crv_p256 : cose::crv_p384;
  return cbor::encode(Value::map_of({Value::integer(1), Value::integer(cose::kty_ec2), Value::integer(3), Value::integer(alg_),
                                     Value::integer(-1), Value::integer(crv), Value::integer(-2), Value::byte_string(x_),
                                     Value::integer(-3), Value::byte_string(y_)}));
}

std::string SoftAuthenticator::client_data(std::string_view type, std::string_view challenge) const {
  bj::object o;
  o["type"] = type;
  o["challenge"] = challenge;
  o["origin"] = origin;
  o["crossOrigin"] = false;
  return json::encode(o);
}

// Layout: SHA-256 of the RP ID, one flags byte, a four-byte big-endian sign count and, for
// registration, the attested credential data; a sign_count of 258 gives the bytes 00 00 01 02.
std::string SoftAuthenticator::authenticator_data(bool attested) const {
  std::string out = crypto::sha256_bytes(rp_id);
  std::uint8_t f = flags;
  if (attested) f |= flag::attested_credential_data;
  out += static_cast<char>(f);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((sign_count >> shift) & 0xff);
  if (attested) {
    out += aaguid;
    // The credential ID length goes before the ID as two big-endian bytes; a 32-byte ID gives 00
    // 20.
    out += static_cast<char>((credential_id.size() >> 8) & 0xff);
    out += static_cast<char>(credential_id.size() & 0xff);
    out += credential_id;
    out += cose_public_key();
  }
  return out;
}

// The first EVP_DigestSign call, with a null buffer, reports the largest signature size; the
// second signs, and the resize trims to the real length because DER-encoded ECDSA signatures vary
// in size.
Result<std::string> SoftAuthenticator::sign(std::string_view data) const {
  struct MdFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  };
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  const EVP_MD* digest = alg_ == cose::ES256 ? EVP_sha256() : EVP_sha384();
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, digest, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return fail("soft authenticator: signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return fail("soft authenticator: signing failed");
  }
  sig.resize(len);
  return sig;
}

Result<RegistrationParts> SoftAuthenticator::registration_parts(std::string_view challenge, Attestation attestation) const {
  RegistrationParts p;
  p.client_data_json = client_data("webauthn.create", challenge);
  p.authenticator_data = authenticator_data(true);
  p.transports = {"internal", "hybrid"};
  p.public_key_algorithm = alg_;
  // With attestation none, the statement is an empty map and nothing is signed.
  if (attestation == Attestation::none) {
    p.format = "none";
    p.statement = cbor::Value::map_of({});
    return p;
  }
  p.format = "packed";
  if (auto s = resign(p); !s) return fail(s.error());
  return p;
}

// The packed statement is self-attestation: the algorithm and a signature over the authenticator
// data followed by the SHA-256 of the client data, with no certificate chain; call it again after
// altering parts to keep the signature matching.
Status SoftAuthenticator::resign(RegistrationParts& parts) const {
  auto sig = sign(parts.authenticator_data + crypto::sha256_bytes(parts.client_data_json));
  if (!sig) return fail(sig.error());
  using cbor::Value;
  parts.statement = Value::map_of({Value::text_string("alg"), Value::integer(alg_), Value::text_string("sig"), Value::byte_string(*sig)});
  return {};
}

std::string SoftAuthenticator::registration_json(const RegistrationParts& parts) const {
  using cbor::Value;
  // The attestation object is a CBOR map of fmt, attStmt and authData, then base64url-encoded into
  // the response beside the client data.
  std::string object = cbor::encode(Value::map_of({Value::text_string("fmt"), Value::text_string(parts.format),
                                                   Value::text_string("attStmt"), parts.statement,
                                                   Value::text_string("authData"), Value::byte_string(parts.authenticator_data)}));
  bj::array transports;
  for (const auto& t : parts.transports) transports.emplace_back(t);
  bj::object response{{"clientDataJSON", encoding::base64url(parts.client_data_json)},
                      {"attestationObject", encoding::base64url(object)},
                      {"transports", std::move(transports)},
                      {"publicKeyAlgorithm", parts.public_key_algorithm}};
  bj::object o{{"id", encoding::base64url(credential_id)},
               {"rawId", encoding::base64url(credential_id)},
               {"type", "public-key"},
               {"authenticatorAttachment", "platform"},
               {"response", std::move(response)},
               {"clientExtensionResults", bj::object{}}};
  return json::encode(o);
}

Result<std::string> SoftAuthenticator::registration_response(std::string_view challenge, Attestation attestation) const {
  auto parts = registration_parts(challenge, attestation);
  if (!parts) return fail(parts.error());
  return registration_json(*parts);
}

Result<AssertionParts> SoftAuthenticator::assertion_parts(std::string_view challenge, std::string_view user_handle) const {
  AssertionParts p;
  p.client_data_json = client_data("webauthn.get", challenge);
  p.authenticator_data = authenticator_data(false);
  p.user_handle = user_handle;
  if (auto s = resign(p); !s) return fail(s.error());
  return p;
}

// Assertions are signed over the same concatenation as packed attestation, so changing either part
// needs a new signature.
Status SoftAuthenticator::resign(AssertionParts& parts) const {
  auto sig = sign(parts.authenticator_data + crypto::sha256_bytes(parts.client_data_json));
  if (!sig) return fail(sig.error());
  parts.signature = std::move(*sig);
  return {};
}

std::string SoftAuthenticator::assertion_json(const AssertionParts& parts) const {
  bj::object response{{"clientDataJSON", encoding::base64url(parts.client_data_json)},
                      {"authenticatorData", encoding::base64url(parts.authenticator_data)},
                      {"signature", encoding::base64url(parts.signature)}};
  // An empty user handle leaves userHandle out of the response entirely.
  if (!parts.user_handle.empty()) response["userHandle"] = encoding::base64url(parts.user_handle);
  bj::object o{{"id", encoding::base64url(credential_id)},
               {"rawId", encoding::base64url(credential_id)},
               {"type", "public-key"},
               {"authenticatorAttachment", "platform"},
               {"response", std::move(response)},
               {"clientExtensionResults", bj::object{}}};
  return json::encode(o);
}

Result<std::string> SoftAuthenticator::assertion_response(std::string_view challenge, std::string_view user_handle) const {
  auto parts = assertion_parts(challenge, user_handle);
  if (!parts) return fail(parts.error());
  return assertion_json(*parts);
}

}  // namespace vost::authwebauthn::testing
