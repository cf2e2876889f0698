#pragma once
// A software authenticator for tests: it makes creation responses (attestation "none" or
// "packed" self) and assertion responses with an OpenSSL key, the way a browser would send them.
// Every part is exposed so that a test can alter one field and re-sign.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "web/authwebauthn/authenticator_data.hpp"
#include "web/authwebauthn/cbor.hpp"
#include "web/authwebauthn/openssl.hpp"

namespace vost::authwebauthn::testing {

enum class Attestation { none, packed_self };

struct RegistrationParts {
  std::string client_data_json;
  std::string authenticator_data;
  std::string format;
  cbor::Value statement;  // a map
  std::vector<std::string> transports;
  std::int64_t public_key_algorithm = 0;
};

struct AssertionParts {
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::string user_handle;
};

class SoftAuthenticator {
 public:
  // A fresh key pair (COSE algorithm ES256 or ES384) and a random 32-byte credential ID.
  static Result<SoftAuthenticator> create(std::string rp_id, std::string origin, std::int64_t alg = -7);

  // What the next responses carry.
  std::string rp_id;
  std::string origin;
  std::uint8_t flags = flag::user_present | flag::user_verified;
  std::uint32_t sign_count = 0;
  std::string aaguid = std::string(16, '\0');
  std::string credential_id;

  std::int64_t algorithm() const { return alg_; }
  // The credential public key as a COSE_Key.
  std::string cose_public_key() const;

  // {"type","challenge","origin","crossOrigin":false} as a browser writes it.
  std::string client_data(std::string_view type, std::string_view challenge) const;
  // RP ID hash, flags, counter, and attested credential data when attested is set.
  std::string authenticator_data(bool attested) const;
  // ECDSA signature (DER) over data with the credential key.
  Result<std::string> sign(std::string_view data) const;

  // challenge is the options' "challenge" member (unpadded base64url).
  Result<RegistrationParts> registration_parts(std::string_view challenge, Attestation attestation = Attestation::none) const;
  // Signs parts again after a test changed them (packed self only).
  Status resign(RegistrationParts& parts) const;
  std::string registration_json(const RegistrationParts& parts) const;
  Result<std::string> registration_response(std::string_view challenge, Attestation attestation = Attestation::none) const;

  Result<AssertionParts> assertion_parts(std::string_view challenge, std::string_view user_handle) const;
  Status resign(AssertionParts& parts) const;
  std::string assertion_json(const AssertionParts& parts) const;
  Result<std::string> assertion_response(std::string_view challenge, std::string_view user_handle) const;

 private:
  std::int64_t alg_ = -7;
  ossl::SharedPkey key_;
  std::string x_, y_;
};

}  // namespace vost::authwebauthn::testing
