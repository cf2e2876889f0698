// "tpm" attestation statements: TPMT_PUBLIC and TPMS_ATTEST structures and the AIK certificate.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <optional>

#include "web/authwebauthn/attestation.hpp"

namespace vost::authwebauthn::attestation {

namespace {

// TPM algorithm identifiers as they appear in TPMT_PUBLIC and in the attested name.
constexpr std::uint16_t alg_rsa = 0x0001;
constexpr std::uint16_t alg_sha1 = 0x0004;
constexpr std::uint16_t alg_sha256 = 0x000B;
constexpr std::uint16_t alg_sha384 = 0x000C;
constexpr std::uint16_t alg_sha512 = 0x000D;
constexpr std::uint16_t alg_null = 0x0010;
constexpr std::uint16_t alg_ecc = 0x0023;
// Compared with the magic field of TPMS_ATTEST.
constexpr std::uint32_t generated_value = 0xff544347;
constexpr std::uint16_t st_attest_certify = 0x8017;

// Big-endian reader over a TPM structure; any overrun poisons it.
class Cursor {
 public:
  explicit Cursor(std::string_view d) : d_(d) {}
  bool ok() const { return ok_; }
  // True only when nothing failed and every byte was consumed, so one test rejects both overruns
  // and trailing bytes.
  bool done() const { return ok_ && d_.empty(); }
  // Reads n bytes as a big-endian unsigned value, so bytes 01 02 give 0x0102; n must be at most 8
  // to fit. After one short read ok_ stays false and every later read returns 0 or an empty view,
  // so parsers can read a whole structure and check once at the end.
  std::uint64_t number(std::size_t n) {
    if (!ok_ || d_.size() < n) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(d_[i]);
    d_.remove_prefix(n);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  // The returned view points into the cursor's input, so that input must outlive it.
  std::string_view sized() {  // TPM2B: 16-bit size then bytes
    std::size_t n = u16();
    if (!ok_ || d_.size() < n) {
      ok_ = false;
      return {};
    }
    auto v = d_.substr(0, n);
    d_.remove_prefix(n);
    return v;
  }

 private:
  std::string_view d_;
  bool ok_ = true;
};

// The view fields point into the raw pubArea bytes, which must outlive the struct.
struct PubArea {
  std::uint16_t type = 0;
  std::uint16_t name_alg = 0;
  std::uint32_t exponent = 0;   // RSA
  std::uint16_t curve = 0;      // ECC
  std::string_view unique_n;    // RSA modulus
  std::string_view x, y;        // ECC point
};

// Reads TPMT_PUBLIC for RSA and ECC keys only. Optional parameter blocks are skipped depending on
// whether their algorithm is null, and any other key type, short read or trailing byte gives
// nullopt.
std::optional<PubArea> parse_pub_area(std::string_view raw) {
  Cursor c(raw);
  PubArea p;
  p.type = c.u16();
  p.name_alg = c.u16();
  c.u32();     // objectAttributes
  c.sized();   // authPolicy
  if (p.type == alg_rsa) {
    // A non-null symmetric algorithm is followed by four more bytes, which are skipped.
    if (c.u16() != alg_null) c.number(4);  // symmetric: keyBits, mode
    if (c.u16() != alg_null) c.u16();      // scheme: hashAlg
    c.u16();                               // keyBits
    p.exponent = c.u32();
    p.unique_n = c.sized();
  } else if (p.type == alg_ecc) {
    if (c.u16() != alg_null) c.number(4);
    if (c.u16() != alg_null) c.u16();
    p.curve = c.u16();
    if (c.u16() != alg_null) c.u16();      // kdf: hashAlg
    p.x = c.sized();
    p.y = c.sized();
  } else {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return p;
}

struct CertInfo {
  std::uint32_t magic = 0;
  std::uint16_t type = 0;
  std::string_view extra_data;
  std::string_view attested_name;
};

// Reads TPMS_ATTEST with the certify layout: an attested name followed by a qualified name. The
// type field is checked by the caller afterwards.
std::optional<CertInfo> parse_cert_info(std::string_view raw) {
  Cursor c(raw);
  CertInfo ci;
  ci.magic = c.u32();
  ci.type = c.u16();
  c.sized();  // qualifiedSigner
  ci.extra_data = c.sized();
  // clockInfo and firmwareVersion have fixed sizes and are skipped as raw bytes.
  c.number(17);  // clockInfo
  c.number(8);   // firmwareVersion
  ci.attested_name = c.sized();
  c.sized();  // qualifiedName
  if (!c.done()) return std::nullopt;
  return ci;
}

// Drops leading zero bytes so that big-endian integers with different padding compare equal; for
// example, 00 01 00 01 becomes 01 00 01.
std::string strip(std::string_view v) {
  while (!v.empty() && v[0] == 0) v.remove_prefix(1);
  return std::string(v);
}

// Maps the attested name's algorithm to a digest. Other values give nullptr, which the caller
// refuses.
const EVP_MD* name_digest(std::uint16_t alg) {
  switch (alg) {
    case alg_sha1:
      return EVP_sha1();
    case alg_sha256:
      return EVP_sha256();
    case alg_sha384:
      return EVP_sha384();
    case alg_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Curves outside the three mapped here give 0, which key_matches then compares against k.crv.
std::int64_t cose_curve(std::uint16_t tpm_curve) {
  switch (tpm_curve) {
    case 0x0003:
      return cose::crv_p256;
    case 0x0004:
      return cose::crv_p384;
    case 0x0005:
      return cose::crv_p521;
    default:
      return 0;
  }
}

// For RSA, the stripped modulus is compared with k.n as given and the stripped exponent with k.e.
// For ECC, the mapped curve is compared, and the coordinates are stripped on both sides.
bool key_matches(const PubArea& p, const cose::PublicKey& k) {
  if (p.type == alg_rsa) {
    if (k.kty != cose::kty_rsa) return false;
    // An exponent of zero in pubArea means the default 65537, written as four big-endian bytes 00
    // 01 00 01 and stripped to 01 00 01 before comparison.
    std::uint32_t e = p.exponent == 0 ? 65537 : p.exponent;
    std::string e_bytes;
    for (int shift = 24; shift >= 0; shift -= 8) e_bytes += static_cast<char>((e >> shift) & 0xff);
    return strip(p.unique_n) == k.n && strip(e_bytes) == k.e;
  }
  return k.kty == cose::kty_ec2 && cose_curve(p.curve) == k.crv && strip(p.x) == strip(k.x) && strip(p.y) == strip(k.y);
}

struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};

// Yields the numeric dotted form because the last argument forbids names. A failure and a
// truncated result both give an empty string.
std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The TPM manufacturer, model and version attributes of the SAN's directory name.
bool has_tpm_identity(const x509::Certificate& cert) {
  // An absent or undecodable extension gives null. ERR_clear_error then drops whatever that left
  // on OpenSSL's error queue, so it cannot surface in later calls.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) return false;
  bool manufacturer = false, model = false, version = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_DIRNAME) continue;
    X509_NAME* dn = gn->d.directoryName;
    for (int j = 0; j < X509_NAME_entry_count(dn); ++j) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(dn, j);
      std::string oid = oid_text(X509_NAME_ENTRY_get_object(e));
      bool filled = ASN1_STRING_length(X509_NAME_ENTRY_get_data(e)) > 0;
      // Each matching entry overwrites its flag, so a later empty entry for the same attribute
      // clears an earlier filled one. Entries from every directory name in the SAN count.
      if (oid == "2.23.133.2.1") manufacturer = filled;
      if (oid == "2.23.133.2.2") model = filled;
      if (oid == "2.23.133.2.3") version = filled;
    }
  }
  return manufacturer && model && version;
}

// True when the extended key usage lists the AIK purpose; a missing or undecodable extension gives
// false.
bool has_aik_purpose(const x509::Certificate& cert) {
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr)));
  ERR_clear_error();
  if (!eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i)
    if (oid_text(sk_ASN1_OBJECT_value(eku.get(), i)) == "2.23.133.8.3") return true;
  return false;
}

// Checks run in order: version 3, empty subject, TPM identity in the SAN, AIK purpose, not a CA,
// then the AAGUID extension.
Checked check_aik_certificate(const x509::Certificate& aik, std::string_view aaguid) {
  if (aik.version() != 3) return invalid("AIK certificate version is not 3");
  if (!x509::subject_empty(aik)) return invalid("AIK certificate subject is not empty");
  if (!has_tpm_identity(aik)) return invalid("AIK certificate subject alternative name lacks the TPM manufacturer, model or version");
  if (!has_aik_purpose(aik)) return invalid("AIK certificate lacks the key purpose 2.23.133.8.3");
  if (x509::is_ca(aik)) return invalid("AIK certificate is a CA certificate");
  return check_aaguid_extension(aik, aaguid, "AIK certificate");
}

}  // namespace

// Checks the statement fields, then pubArea against the credential key, certInfo's fixed fields,
// extraData and the attested name, and finally the AIK signature over certInfo and the AIK
// certificate. Success is "attca".
Outcome<std::string> tpm(const cbor::Value& statement, const AttestationContext& ctx) {
  const cbor::Value* ver = statement.find("ver");
  const cbor::Value* alg = statement.find("alg");
  const cbor::Value* sig = statement.find("sig");
  const cbor::Value* cert_info = statement.find("certInfo");
  const cbor::Value* pub_area = statement.find("pubArea");
  if (!ver || ver->type != cbor::Type::text || ver->data != "2.0") return invalid("WebAuthn only supports TPM 2.0 currently");
  if (!alg || !alg->as_int()) return invalid("Error retrieving alg value");
  if (!sig || sig->type != cbor::Type::bytes) return invalid("Error retrieving sig value");
  if (statement.find("ecdaaKeyId")) return refuse(error_type::not_implemented, "ECDAA attestation is not implemented");
  if (!cert_info || cert_info->type != cbor::Type::bytes || !pub_area || pub_area->type != cbor::Type::bytes)
    return invalid("Error retrieving certInfo or pubArea value");

  auto pub = parse_pub_area(pub_area->data);
  if (!pub) return invalid("Unable to decode TPMT_PUBLIC in attestation statement");
  if (!key_matches(*pub, ctx.credential_key)) return invalid("Mismatch between credential public key and pubArea key");

  auto info = parse_cert_info(cert_info->data);
  if (!info) return invalid("Unable to decode TPMS_ATTEST in attestation statement");
  if (info->magic != generated_value) return invalid("Magic is not set to TPM_GENERATED_VALUE");
  if (info->type != st_attest_certify) return invalid("Type is not set to TPM_ST_ATTEST_CERTIFY");

  const EVP_MD* md = cose::digest_of(*alg->as_int());
  if (!md) return invalid("Unsupported TPM attestation algorithm");
  // extraData must be the digest, under the statement's alg, of authData followed by
  // clientDataHash.
  if (cose::hash(md, signed_data(ctx)) != info->extra_data) return invalid("ExtraData is not set to hash of attToBeSigned");

  // The attested name is a two-byte big-endian name algorithm followed by the digest of pubArea.
  // For 00 0B, the remaining bytes must equal the SHA-256 digest of pubArea's raw bytes.
  if (info->attested_name.size() < 2) return invalid("Attested name is malformed");
  auto name_alg = static_cast<std::uint16_t>((static_cast<std::uint8_t>(info->attested_name[0]) << 8) |
                                             static_cast<std::uint8_t>(info->attested_name[1]));
  const EVP_MD* name_md = name_digest(name_alg);
  if (!name_md || cose::hash(name_md, pub_area->data) != info->attested_name.substr(2))
    return invalid("Hash value mismatch attested and pubArea");

  auto certs = certificates(statement, "tpm");
  if (!certs) return std::unexpected(certs.error());
  const auto& aik = certs->front();
  // The AIK signs the raw certInfo bytes, not the authenticator data.
  if (auto s = cose::verify_signature(aik.public_key(), *alg->as_int(), cert_info->data, sig->data); !s)
    return refuse(error_type::invalid_signature, "Signature validation error", s.error());
  if (auto s = check_aik_certificate(aik, ctx.parsed.aaguid); !s) return std::unexpected(s.error());
  return std::string("attca");
}

}  // namespace vost::authwebauthn::attestation
