/*
 * Splits raw authenticator data into the fields of AuthenticatorData by walking a string_view
 * forward: a fixed 37-byte prefix, then the attested credential data and the extensions, each only
 * when its flag bit is set. The two CBOR sections are measured with cbor::decode_first and kept as
 * their original bytes. Any byte left after the last present section fails the parse. format_uuid
 * renders a 16-byte AAGUID as grouped hexadecimal.
 */
#include "web/authwebauthn/authenticator_data.hpp"

#include "platform/encoding.hpp"
#include "web/authwebauthn/cbor.hpp"

namespace vost::authwebauthn {

Result<AuthenticatorData> parse_authenticator_data(std::string_view raw) {
  // The prefix is 32 bytes of RP ID hash, one flags byte and a four-byte signature counter.
  constexpr std::size_t fixed = 37;
  if (raw.size() < fixed) return fail("authenticator data is too short", ErrorKind::invalid);
  AuthenticatorData ad;
  ad.rp_id_hash.assign(raw.substr(0, 32));
  ad.flags = static_cast<std::uint8_t>(raw[32]);
  // The counter is big-endian, so bytes 00 00 01 02 give 258.
  for (int i = 33; i < 37; ++i) ad.sign_count = (ad.sign_count << 8) | static_cast<std::uint8_t>(raw[i]);
  std::string_view rest = raw.substr(fixed);
  if (ad.has(flag::attested_credential_data)) {
    // The minimum is 16 bytes of AAGUID plus the two-byte big-endian credential ID length.
    if (rest.size() < 18) return fail("attested credential data is too short", ErrorKind::invalid);
    ad.aaguid.assign(rest.substr(0, 16));
    std::size_t len = (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[16])) << 8) | static_cast<std::uint8_t>(rest[17]);
    rest.remove_prefix(18);
    if (len == 0 || len > max_credential_id_length) return fail("credential ID length is invalid", ErrorKind::invalid);
    if (rest.size() < len) return fail("attested credential data is too short", ErrorKind::invalid);
    ad.credential_id.assign(rest.substr(0, len));
    rest.remove_prefix(len);
    auto key = cbor::decode_first(rest);
    if (!key) return fail("credential public key", key.error());
    if (key->value.type != cbor::Type::map) return fail("credential public key is not a map", ErrorKind::invalid);
    // Only the bytes the first CBOR item took are kept, so any extensions that follow stay in
    // rest.
    ad.credential_public_key.assign(rest.substr(0, key->size));
    rest.remove_prefix(key->size);
  }
  if (ad.has(flag::extension_data)) {
    auto ext = cbor::decode_first(rest);
    if (!ext) return fail("extensions", ext.error());
    if (ext->value.type != cbor::Type::map) return fail("extensions are not a map", ErrorKind::invalid);
    ad.extensions.assign(rest.substr(0, ext->size));
    rest.remove_prefix(ext->size);
  }
  if (!rest.empty()) return fail("authenticator data has trailing bytes", ErrorKind::invalid);
  return ad;
}

Result<std::string> format_uuid(std::string_view b) {
  if (b.size() != 16) return fail("AAGUID is not a UUID", ErrorKind::invalid);
  std::string h = encoding::hex(b);
  // The 32 hex characters are split at 8, 12, 16 and 20, giving the 8-4-4-4-12 groups.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace vost::authwebauthn
