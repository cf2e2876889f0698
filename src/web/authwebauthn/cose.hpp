#pragma once
// COSE public keys (EC2, OKP, RSA) and the signature algorithms WebAuthn uses with them.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "web/authwebauthn/cbor.hpp"
#include "web/authwebauthn/openssl.hpp"

namespace vost::authwebauthn::cose {

// Key types and curves as registered for COSE.
inline constexpr std::int64_t kty_okp = 1;
inline constexpr std::int64_t kty_ec2 = 2;
inline constexpr std::int64_t kty_rsa = 3;
inline constexpr std::int64_t crv_p256 = 1;
inline constexpr std::int64_t crv_p384 = 2;
inline constexpr std::int64_t crv_p521 = 3;
inline constexpr std::int64_t crv_ed25519 = 6;

// Algorithms.
inline constexpr std::int64_t ES256 = -7;
inline constexpr std::int64_t ES384 = -35;
inline constexpr std::int64_t ES512 = -36;
inline constexpr std::int64_t ESP256 = -9;  // fully specified ECDSA on one curve
inline constexpr std::int64_t ESP384 = -51;
inline constexpr std::int64_t ESP512 = -52;
inline constexpr std::int64_t EdDSA = -8;
inline constexpr std::int64_t Ed25519 = -19;
inline constexpr std::int64_t RS256 = -257;
inline constexpr std::int64_t RS384 = -258;
inline constexpr std::int64_t RS512 = -259;
inline constexpr std::int64_t PS256 = -37;
inline constexpr std::int64_t PS384 = -38;
inline constexpr std::int64_t PS512 = -39;
inline constexpr std::int64_t RS1 = -65535;

bool is_ecdsa(std::int64_t alg);
bool is_rsa(std::int64_t alg);
bool is_eddsa(std::int64_t alg);
bool is_known_algorithm(std::int64_t alg);

struct PublicKey {
  std::int64_t kty = 0;
  std::int64_t alg = 0;
  std::int64_t crv = 0;  // EC2 and OKP
  std::string x, y;      // EC2 coordinates; OKP public key in x
  std::string n, e;      // RSA modulus and exponent, without leading zero bytes
  ossl::SharedPkey key;

  Status verify(std::string_view data, std::string_view signature) const;
};

// Reads a COSE_Key, checking coordinate lengths, the point, and that curve and algorithm agree.
Result<PublicKey> parse_public_key(const cbor::Value& map);
Result<PublicKey> parse_public_key(std::string_view cose_bytes);

// Verifies signature over data with key by the COSE algorithm alg; the key's type must suit alg.
// ECDSA signatures are ASN.1 DER, with BER integer encodings tolerated.
Status verify_signature(EVP_PKEY* key, std::int64_t alg, std::string_view data, std::string_view signature);

// The digest an algorithm signs with; null for EdDSA and unknown algorithms.
const EVP_MD* digest_of(std::int64_t alg);
// Hash of data with md, raw bytes.
std::string hash(const EVP_MD* md, std::string_view data);

// Public keys equal in type and value.
bool same_key(const EVP_PKEY* a, const EVP_PKEY* b);

// Rewrites an ECDSA signature as canonical DER.
Result<std::string> canonical_ecdsa_signature(std::string_view signature);

}  // namespace vost::authwebauthn::cose
