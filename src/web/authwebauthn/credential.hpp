#pragma once
// The stored credential record and its JSON form (binary members in padded standard base64).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vost::authwebauthn {

struct CredentialFlags {
  bool user_present = false;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
};

struct Authenticator {
  std::string aaguid;  // 16 bytes
  std::uint32_t sign_count = 0;
  bool clone_warning = false;
  std::string attachment;  // "platform", "cross-platform" or empty
};

struct CredentialAttestation {
  std::string client_data_json;
  std::string client_data_hash;
  std::string authenticator_data;
  std::string object;
  std::int64_t public_key_algorithm = 0;
};

struct Credential {
  std::string id;
  std::string public_key;  // COSE_Key bytes
  std::string attestation_type;
  std::string attestation_format;
  std::vector<std::string> transport;
  CredentialFlags flags;
  Authenticator authenticator;
  CredentialAttestation attestation;
};

std::string encode_credential(const Credential& c);
// Strict reading; a record without "attestationFormat" whose "attestationType" names a format
// (as older records wrote it) has the value moved over. "cable" reads as "hybrid".
Result<Credential> decode_credential(std::string_view json);

// Transport names as stored: "cable" is the older name of "hybrid".
std::string normalise_transport(std::string_view t);

}  // namespace vost::authwebauthn
