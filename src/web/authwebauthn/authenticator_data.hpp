#pragma once
// Authenticator data: RP ID hash, flags, signature counter, attested credential data and
// extensions, with nothing allowed after them.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::authwebauthn {

namespace flag {
inline constexpr std::uint8_t user_present = 0x01;
inline constexpr std::uint8_t user_verified = 0x04;
inline constexpr std::uint8_t backup_eligible = 0x08;
inline constexpr std::uint8_t backup_state = 0x10;
inline constexpr std::uint8_t attested_credential_data = 0x40;
inline constexpr std::uint8_t extension_data = 0x80;
}  // namespace flag

inline constexpr std::size_t max_credential_id_length = 1023;

struct AuthenticatorData {
  std::string rp_id_hash;  // 32 bytes
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  // Attested credential data, when the flag is set.
  std::string aaguid;                 // 16 bytes
  std::string credential_id;
  std::string credential_public_key;  // the COSE_Key's CBOR bytes as sent
  std::string extensions;             // the extensions map's CBOR bytes, when the flag is set

  bool has(std::uint8_t f) const { return (flags & f) != 0; }
};

Result<AuthenticatorData> parse_authenticator_data(std::string_view raw);

// The AAGUID in its textual UUID form (8-4-4-4-12 lower-case hexadecimal).
Result<std::string> format_uuid(std::string_view sixteen_bytes);

}  // namespace vost::authwebauthn
