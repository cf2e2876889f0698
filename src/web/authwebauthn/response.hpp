#pragma once
// The browser's PublicKeyCredential JSON for creation and assertion, parsed leniently as
// browsers write it, with the client data and authenticator structures decoded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/authwebauthn/attestation.hpp"
#include "web/authwebauthn/authenticator_data.hpp"
#include "web/authwebauthn/client_data.hpp"
#include "web/authwebauthn/error.hpp"

namespace vost::authwebauthn {

struct ParsedCredentialCreationData {
  std::string id;      // as sent, base64url text
  std::string raw_id;  // bytes
  std::string authenticator_attachment;  // kept only when "platform" or "cross-platform"
  std::string client_data_json;
  ClientData client_data;
  std::string attestation_object_raw;
  AttestationObject attestation_object;
  std::vector<std::string> transports;
  std::int64_t public_key_algorithm = 0;  // as reported by the client
  std::string public_key;                 // SubjectPublicKeyInfo reported by the client
};

struct ParsedCredentialAssertionData {
  std::string id;
  std::string raw_id;
  std::string authenticator_attachment;
  std::string client_data_json;
  ClientData client_data;
  std::string authenticator_data_raw;
  AuthenticatorData authenticator_data;
  std::string signature;
  std::string user_handle;
};

Outcome<ParsedCredentialCreationData> ParseCredentialCreationResponseBytes(std::string_view body);
Outcome<ParsedCredentialAssertionData> ParseCredentialRequestResponseBytes(std::string_view body);

}  // namespace vost::authwebauthn
