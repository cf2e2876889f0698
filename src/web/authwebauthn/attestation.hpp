#pragma once
// Attestation objects and the verification of their statements by format.
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "web/authwebauthn/authenticator_data.hpp"
#include "web/authwebauthn/cbor.hpp"
#include "web/authwebauthn/cose.hpp"
#include "web/authwebauthn/error.hpp"
#include "web/authwebauthn/x509.hpp"

namespace vost::authwebauthn {

struct AttestationObject {
  std::string format;
  cbor::Value statement;  // a map, or an array for "compound"
  std::string raw_auth_data;
  AuthenticatorData auth_data;
};

// The CBOR map {"fmt", "attStmt", "authData"}, with the authenticator data parsed.
Outcome<AttestationObject> parse_attestation_object(std::string_view raw);

struct AttestationContext {
  std::string_view auth_data;  // raw bytes as signed
  const AuthenticatorData& parsed;
  std::string_view client_data_hash;
  const cose::PublicKey& credential_key;
  Time now;
  const std::vector<x509::Certificate>& android_roots;
  const std::vector<x509::Certificate>& apple_roots;
};

// Verifies a statement of the given format and returns its attestation type
// ("none", "self", "basic", "attca", "anonca" or "compound").
Outcome<std::string> verify_attestation_statement(std::string_view format, const cbor::Value& statement,
                                                  const AttestationContext& ctx);

// Formats this verifier knows.
bool is_registered_format(std::string_view format);

namespace attestation {
// One handler per format; each returns the attestation type.
Outcome<std::string> packed(const cbor::Value& statement, const AttestationContext& ctx);
Outcome<std::string> fido_u2f(const cbor::Value& statement, const AttestationContext& ctx);
Outcome<std::string> tpm(const cbor::Value& statement, const AttestationContext& ctx);
Outcome<std::string> android_key(const cbor::Value& statement, const AttestationContext& ctx);
Outcome<std::string> android_safetynet(const cbor::Value& statement, const AttestationContext& ctx);
Outcome<std::string> apple(const cbor::Value& statement, const AttestationContext& ctx);

// Shared by the handlers.
Outcome<std::vector<x509::Certificate>> certificates(const cbor::Value& statement, std::string_view format);
// A present id-fido-gen-ce-aaguid extension must be non-critical and equal the AAGUID.
Checked check_aaguid_extension(const x509::Certificate& cert, std::string_view aaguid, std::string_view what);
std::string signed_data(const AttestationContext& ctx);  // authData || clientDataHash
std::unexpected<ProtocolError> invalid(std::string details, std::string info = {});
}  // namespace attestation

}  // namespace vost::authwebauthn
