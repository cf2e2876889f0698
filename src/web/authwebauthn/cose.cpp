/*
 * Turns COSE_Key maps into OpenSSL public keys and verifies WebAuthn signatures with them.
 * parse_public_key reads the key type and algorithm, then passes the map to the EC2, OKP or RSA
 * reader. Each reader checks lengths and that the curve suits the algorithm, then builds an
 * EVP_PKEY and stores it shared in PublicKey.key. verify_signature checks that the key's OpenSSL
 * type suits the algorithm family, rewrites ECDSA signatures as canonical DER, sets the RSA
 * padding and runs a one-shot EVP_DigestVerify. After each OpenSSL failure the error queue is
 * cleared, so an old entry cannot come back through a later last_error.
 */
#include "web/authwebauthn/cose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "web/authwebauthn/der.hpp"

namespace vost::authwebauthn {

// Takes the oldest queued OpenSSL error code and then empties the queue, so the next call starts
// clean. An empty queue gives a fixed text instead.
std::string ossl::last_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

namespace cose {

namespace {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as a big-endian unsigned magnitude. A null result on failure is checked by each
// caller.
Bn bignum(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Drops leading zero bytes, so 00 01 00 01 becomes 01 00 01. Input that is all zeros gives an
// empty string, which parse_rsa refuses.
std::string strip_zeros(std::string_view v) {
  while (!v.empty() && v[0] == 0) v.remove_prefix(1);
  return std::string(v);
}

// Imports a public-only key and then runs OpenSSL's quick public check, which for EC refuses a
// point that is not on the named curve. Failures of the import or the check report an invalid key.
// Only a failure to create the parameters or the context reports a setup failure.
Result<ossl::Pkey> from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return fail("cose: key setup failed", ErrorKind::invalid);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    ERR_clear_error();
    return fail("cose: invalid public key", ErrorKind::invalid);
  }
  ossl::Pkey key(raw);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
    ERR_clear_error();
    return fail("cose: invalid public key", ErrorKind::invalid);
  }
  return key;
}

const cbor::Value* member(const cbor::Value& map, std::int64_t label) { return map.find(label); }

Result<std::string> bytes_member(const cbor::Value& map, std::int64_t label, const char* name) {
  const cbor::Value* v = member(map, label);
  if (!v || v->type != cbor::Type::bytes) return fail(std::string("cose: missing or malformed ") + name, ErrorKind::invalid);
  return v->data;
}

// For each curve the table holds the COSE curve number, the OpenSSL group name and the byte length
// of one coordinate. P-521 needs 66 bytes because 521 bits round up to 66 bytes.
struct Curve {
  std::int64_t crv;
  const char* group;
  std::size_t size;
};
constexpr Curve curves[] = {{crv_p256, "P-256", 32}, {crv_p384, "P-384", 48}, {crv_p521, "P-521", 66}};

// Maps each ECDSA algorithm, in its ES and ESP forms, to its one allowed curve. 0 marks a
// non-ECDSA algorithm, and is_ecdsa relies on this because no curve number here is 0.
std::int64_t curve_of(std::int64_t alg) {
  switch (alg) {
    case ES256:
    case ESP256:
      return crv_p256;
    case ES384:
    case ESP384:
      return crv_p384;
    case ES512:
    case ESP512:
      return crv_p521;
    default:
      return 0;
  }
}

Result<PublicKey> parse_ec2(const cbor::Value& map, PublicKey k) {
  const cbor::Value* crv = member(map, -1);
  if (!crv || !crv->as_int()) return fail("cose: missing curve", ErrorKind::invalid);
  k.crv = *crv->as_int();
  const Curve* curve = nullptr;
  for (const auto& c : curves)
    if (c.crv == k.crv) curve = &c;
  if (!curve) return fail("cose: unsupported curve", ErrorKind::invalid);
  // An ES384 key on P-256, for example, is refused here because curve_of(ES384) is crv_p384.
  if (!is_ecdsa(k.alg) || curve_of(k.alg) != k.crv) return fail("cose: algorithm does not match the curve", ErrorKind::invalid);
  auto x = bytes_member(map, -2, "x coordinate");
  if (!x) return fail(x.error());
  auto y = bytes_member(map, -3, "y coordinate");
  if (!y) return fail(y.error());
  if (x->size() != curve->size || y->size() != curve->size) return fail("cose: coordinate has the wrong length", ErrorKind::invalid);
  k.x = std::move(*x);
  k.y = std::move(*y);
  // Builds the uncompressed point, a 0x04 byte followed by x and then y, so a P-256 key gives 1 +
  // 32 + 32 = 65 bytes.
  std::string point = "\x04" + k.x + k.y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return fail("cose: key setup failed", ErrorKind::invalid);
  auto key = from_params("EC", bld.get());
  if (!key) return fail(key.error());
  k.key = ossl::share(std::move(*key));
  return k;
}

Result<PublicKey> parse_okp(const cbor::Value& map, PublicKey k) {
  const cbor::Value* crv = member(map, -1);
  if (!crv || !crv->as_int()) return fail("cose: missing curve", ErrorKind::invalid);
  k.crv = *crv->as_int();
  if (k.crv != crv_ed25519) return fail("cose: unsupported curve", ErrorKind::invalid);
  if (!is_eddsa(k.alg)) return fail("cose: algorithm does not match the curve", ErrorKind::invalid);
  auto x = bytes_member(map, -2, "public key");
  if (!x) return fail(x.error());
  if (x->size() != 32) return fail("cose: coordinate has the wrong length", ErrorKind::invalid);
  k.x = std::move(*x);
  // Ed25519 keys are imported from their raw bytes rather than through the parameter builder and
  // from_params.
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(k.x.data()), k.x.size());
  if (!raw) {
    ERR_clear_error();
    return fail("cose: invalid public key", ErrorKind::invalid);
  }
  k.key = ossl::share(ossl::Pkey(raw));
  return k;
}

Result<PublicKey> parse_rsa(const cbor::Value& map, PublicKey k) {
  if (!is_rsa(k.alg)) return fail("cose: algorithm does not match the key type", ErrorKind::invalid);
  auto n = bytes_member(map, -1, "modulus");
  if (!n) return fail(n.error());
  auto e = bytes_member(map, -2, "exponent");
  if (!e) return fail(e.error());
  k.n = strip_zeros(*n);
  k.e = strip_zeros(*e);
  // After stripping, the exponent may be at most 8 bytes; the usual 65537 takes 3. An empty
  // modulus or exponent means the member held only zeros.
  if (k.n.empty() || k.e.empty() || k.e.size() > 8) return fail("cose: invalid public key", ErrorKind::invalid);
  Bn bn_n = bignum(k.n), bn_e = bignum(k.e);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return fail("cose: key setup failed", ErrorKind::invalid);
  auto key = from_params("RSA", bld.get());
  if (!key) return fail(key.error());
  k.key = ossl::share(std::move(*key));
  return k;
}

}  // namespace

// EdDSA algorithms fall to the default and get null. EVP_DigestVerifyInit accepts null for Ed25519
// keys, which hash internally.
const EVP_MD* digest_of(std::int64_t alg) {
  switch (alg) {
    case ES256:
    case ESP256:
    case RS256:
    case PS256:
      return EVP_sha256();
    case ES384:
    case ESP384:
    case RS384:
    case PS384:
      return EVP_sha384();
    case ES512:
    case ESP512:
    case RS512:
    case PS512:
      return EVP_sha512();
    case RS1:
      return EVP_sha1();
    default:
      return nullptr;
  }
}

std::string hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

bool is_ecdsa(std::int64_t alg) { return curve_of(alg) != 0; }
bool is_rsa(std::int64_t alg) {
  return alg == RS256 || alg == RS384 || alg == RS512 || alg == PS256 || alg == PS384 || alg == PS512 || alg == RS1;
}
bool is_eddsa(std::int64_t alg) { return alg == EdDSA || alg == Ed25519; }
bool is_known_algorithm(std::int64_t alg) { return is_ecdsa(alg) || is_rsa(alg) || is_eddsa(alg); }

// The algorithm must be known before the key type is looked at, so an unknown algorithm fails
// first even on a supported key type.
Result<PublicKey> parse_public_key(const cbor::Value& map) {
  if (map.type != cbor::Type::map) return fail("cose: key is not a map", ErrorKind::invalid);
  const cbor::Value* kty = member(map, 1);
  const cbor::Value* alg = member(map, 3);
  if (!kty || !kty->as_int()) return fail("cose: missing key type", ErrorKind::invalid);
  if (!alg || !alg->as_int()) return fail("cose: missing algorithm", ErrorKind::invalid);
  PublicKey k;
  k.kty = *kty->as_int();
  k.alg = *alg->as_int();
  if (!is_known_algorithm(k.alg)) return fail("cose: unsupported algorithm", ErrorKind::invalid);
  switch (k.kty) {
    case kty_ec2:
      return parse_ec2(map, std::move(k));
    case kty_okp:
      return parse_okp(map, std::move(k));
    case kty_rsa:
      return parse_rsa(map, std::move(k));
    default:
      return fail("cose: unsupported key type", ErrorKind::invalid);
  }
}

Result<PublicKey> parse_public_key(std::string_view cose_bytes) {
  auto v = cbor::decode(cose_bytes);
  if (!v) return fail(v.error());
  return parse_public_key(*v);
}

Status PublicKey::verify(std::string_view data, std::string_view signature) const {
  if (!key) return fail("cose: no key", ErrorKind::invalid);
  return verify_signature(key.get(), alg, data, signature);
}

// Accepts a DER SEQUENCE of exactly two INTEGERs with nothing left over, and reduces each to its
// magnitude without leading zeros. A value longer than 66 bytes, the P-521 coordinate size, is
// refused, and so is an all-zero value. The values are then re-encoded through ECDSA_SIG, which
// writes minimal DER.
Result<std::string> canonical_ecdsa_signature(std::string_view signature) {
  auto seq = der::single(signature);
  if (!seq || seq->cls != der::universal || seq->tag != der::tag_sequence || !seq->constructed)
    return fail("cose: malformed ECDSA signature", ErrorKind::invalid);
  der::Reader r(seq->content);
  auto ri = r.next();
  if (!ri) return fail("cose: malformed ECDSA signature", ErrorKind::invalid);
  auto si = r.next();
  if (!si || !r.empty()) return fail("cose: malformed ECDSA signature", ErrorKind::invalid);
  auto rv = der::unsigned_integer(*ri);
  auto sv = der::unsigned_integer(*si);
  if (!rv || !sv || rv->empty() || sv->empty() || rv->size() > 66 || sv->size() > 66)
    return fail("cose: malformed ECDSA signature", ErrorKind::invalid);
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  Bn r_bn = bignum(*rv), s_bn = bignum(*sv);
  if (!sig || !r_bn || !s_bn || ECDSA_SIG_set0(sig.get(), r_bn.get(), s_bn.get()) != 1)
    return fail("cose: malformed ECDSA signature", ErrorKind::invalid);
  // ECDSA_SIG_set0 took ownership of both numbers when it succeeded, so the unique_ptrs must let
  // go of them or they would be freed twice.
  r_bn.release();
  s_bn.release();
  unsigned char* out = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &out);
  if (len <= 0) return fail("cose: malformed ECDSA signature", ErrorKind::invalid);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

// When the key's OpenSSL type does not suit the algorithm family, the call fails before any crypto
// runs; an RSA key with ES256 is one example.
Status verify_signature(EVP_PKEY* key, std::int64_t alg, std::string_view data, std::string_view signature) {
  if (!key) return fail("signature: no key", ErrorKind::invalid);
  int id = EVP_PKEY_get_base_id(key);
  std::string canonical;
  if (is_ecdsa(alg)) {
    if (id != EVP_PKEY_EC) return fail("signature: key type does not match the algorithm", ErrorKind::invalid);
    auto c = canonical_ecdsa_signature(signature);
    if (!c) return fail(c.error());
    canonical = std::move(*c);
    // The view now points into canonical, which lives until this function returns.
    signature = canonical;
  } else if (is_rsa(alg)) {
    if (id != EVP_PKEY_RSA) return fail("signature: key type does not match the algorithm", ErrorKind::invalid);
  } else if (is_eddsa(alg)) {
    if (id != EVP_PKEY_ED25519) return fail("signature: key type does not match the algorithm", ErrorKind::invalid);
  } else {
    return fail("signature: unsupported algorithm", ErrorKind::invalid);
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and is set only when the call succeeds.
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, digest_of(alg), nullptr, key) != 1) {
    ERR_clear_error();
    return fail("signature: verification setup failed", ErrorKind::invalid);
  }
  // PSS uses the message digest for MGF1 as well, and lets OpenSSL read the salt length from the
  // signature.
  if (alg == PS256 || alg == PS384 || alg == PS512) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest_of(alg)) != 1) {
      ERR_clear_error();
      return fail("signature: verification setup failed", ErrorKind::invalid);
    }
  } else if (is_rsa(alg)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      ERR_clear_error();
      return fail("signature: verification setup failed", ErrorKind::invalid);
    }
  }
  // Only a result of 1 counts as valid. 0 and negative error results both end in the same refusal.
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (ok != 1) {
    ERR_clear_error();
    return fail("signature: invalid signature", ErrorKind::invalid);
  }
  return {};
}

// Only a result of 1 from EVP_PKEY_eq counts as equal. 0 and negative results both mean different
// keys, and the error queue is cleared either way.
bool same_key(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (!a || !b) return false;
  bool eq = EVP_PKEY_eq(a, b) == 1;
  ERR_clear_error();
  return eq;
}

}  // namespace cose
}  // namespace vost::authwebauthn
