// Vendor formats: "android-key", "android-safetynet" and "apple".
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "web/authwebauthn/attestation.hpp"
#include "web/authwebauthn/base64.hpp"
#include "web/authwebauthn/der.hpp"

namespace vost::authwebauthn::attestation {

namespace {

// Context tags and values read from the authorization lists in the Android key description
// extension.
constexpr std::uint32_t tag_purpose = 1;
constexpr std::uint32_t tag_all_applications = 600;
constexpr std::uint32_t tag_origin = 702;
constexpr std::int64_t purpose_sign = 2;
constexpr std::int64_t origin_generated = 0;

struct AuthorizationList {
  bool all_applications = false;
  bool origin_generated = false;
  bool purpose_sign = false;
};

// Walks a SEQUENCE of context-tagged entries. Entries of other classes and unknown tags are
// skipped, and any undecodable entry or value gives nullopt. allApplications is set by the tag's
// presence alone.
std::optional<AuthorizationList> read_authorizations(const der::Item& seq) {
  if (seq.cls != der::universal || seq.tag != der::tag_sequence) return std::nullopt;
  AuthorizationList out;
  der::Reader r(seq.content);
  while (!r.empty()) {
    auto item = r.next();
    if (!item) return std::nullopt;
    if (item->cls != der::context) continue;
    if (item->tag == tag_all_applications) {
      out.all_applications = true;
    } else if (item->tag == tag_origin) {
      // The origin is an explicitly tagged INTEGER; a later origin entry overwrites an earlier
      // result.
      auto inner = der::single(item->content);
      if (!inner) return std::nullopt;
      auto v = der::small_integer(*inner);
      if (!v) return std::nullopt;
      out.origin_generated = *v == origin_generated;
    } else if (item->tag == tag_purpose) {
      auto set = der::single(item->content);
      if (!set || set->tag != der::tag_set) return std::nullopt;
      der::Reader values(set->content);
      while (!values.empty()) {
        auto v = values.next();
        if (!v) return std::nullopt;
        auto n = der::small_integer(*v);
        if (!n) return std::nullopt;
        if (*n == purpose_sign) out.purpose_sign = true;
      }
    }
  }
  return out;
}

struct KeyDescription {
  std::string_view challenge;
  AuthorizationList software, tee;
};

// The first four elements are skipped unread, and then the challenge must be an OCTET STRING.
// After uniqueId is skipped, the next two elements are the software and TEE lists; any elements
// after them are ignored.
std::optional<KeyDescription> read_key_description(std::string_view ext) {
  auto seq = der::single(ext);
  if (!seq || seq->tag != der::tag_sequence) return std::nullopt;
  der::Reader r(seq->content);
  for (int i = 0; i < 4; ++i)  // versions and security levels
    if (!r.next()) return std::nullopt;
  auto challenge = r.expect(der::tag_octet_string);
  if (!challenge) return std::nullopt;
  if (!r.next()) return std::nullopt;  // uniqueId
  auto sw = r.next();
  if (!sw) return std::nullopt;
  auto tee = r.next();
  if (!tee) return std::nullopt;
  auto sw_list = read_authorizations(*sw);
  auto tee_list = read_authorizations(*tee);
  if (!sw_list || !tee_list) return std::nullopt;
  return KeyDescription{challenge->content, *sw_list, *tee_list};
}

// Turns a failed chain check against the given roots at the given time into an invalid_certificate
// error that names the vendor.
Checked chain_to(const std::vector<x509::Certificate>& certs, const std::vector<x509::Certificate>& roots, Time now,
                 std::string_view vendor) {
  if (auto s = x509::verify_chain(certs, roots, now); !s)
    return refuse(error_type::invalid_certificate, "Attestation certificate chain does not end in the " + std::string(vendor) + " roots",
                  s.error());
  return {};
}

const char* const safetynet_host = "attest.android.com";

}  // namespace

// Verifies the signature over authData and clientDataHash with the leaf key, requires the leaf key
// to be the credential key, and checks the chain to the Android roots. It then reads the key
// description extension. Success is "basic".
Outcome<std::string> android_key(const cbor::Value& statement, const AttestationContext& ctx) {
  const cbor::Value* alg = statement.find("alg");
  const cbor::Value* sig = statement.find("sig");
  if (!alg || !alg->as_int()) return invalid("Error retrieving alg value");
  if (!sig || sig->type != cbor::Type::bytes) return invalid("Error retrieving sig value");
  auto certs = certificates(statement, "android-key");
  if (!certs) return std::unexpected(certs.error());
  const auto& leaf = certs->front();
  if (auto s = cose::verify_signature(leaf.public_key(), *alg->as_int(), signed_data(ctx), sig->data); !s)
    return refuse(error_type::invalid_signature, "Signature validation error", s.error());
  if (!cose::same_key(leaf.public_key(), ctx.credential_key.key.get()))
    return invalid("Certificate public key does not match public key in authData");
  if (auto s = chain_to(*certs, ctx.android_roots, ctx.now, "Android hardware attestation"); !s)
    return std::unexpected(s.error());
  auto ext = x509::extension(leaf, "1.3.6.1.4.1.11129.2.1.17");
  if (!ext) return invalid("Attestation certificate extensions missing 1.3.6.1.4.1.11129.2.1.17");
  auto desc = read_key_description(ext->value);
  if (!desc) return invalid("Unable to parse Android key description");
  // The extension's challenge must equal clientDataHash byte for byte.
  if (desc->challenge != ctx.client_data_hash) return invalid("Attestation challenge not equal to clientDataHash");
  // allApplications in either list is refused, while origin and purpose need to be satisfied by
  // only one of the two lists.
  if (desc->software.all_applications || desc->tee.all_applications)
    return invalid("Attestation authorization list contains the all applications field");
  if (!desc->software.origin_generated && !desc->tee.origin_generated)
    return invalid("Attestation authorization list origin is not KM_ORIGIN_GENERATED");
  if (!desc->software.purpose_sign && !desc->tee.purpose_sign)
    return invalid("Attestation authorization list purpose does not include KM_PURPOSE_SIGN");
  return std::string("basic");
}

// No alg or sig is read. The binding comes from the nonce extension and from the leaf key matching
// the credential key. Success is "anonca".
Outcome<std::string> apple(const cbor::Value& statement, const AttestationContext& ctx) {
  auto certs = certificates(statement, "apple");
  if (!certs) return std::unexpected(certs.error());
  const auto& leaf = certs->front();
  auto ext = x509::extension(leaf, "1.2.840.113635.100.8.2");
  if (!ext) return invalid("Attestation certificate extensions missing 1.2.840.113635.100.8.2");
  // SEQUENCE { [1] EXPLICIT OCTET STRING nonce }
  std::optional<std::string_view> nonce;
  // Each nesting level is parsed with der::single; any mismatch leaves nonce empty and leads to
  // the error below.
  if (auto seq = der::single(ext->value); seq && seq->tag == der::tag_sequence) {
    if (auto tagged = der::single(seq->content); tagged && tagged->cls == der::context && tagged->tag == 1) {
      if (auto octets = der::single(tagged->content); octets && octets->tag == der::tag_octet_string) nonce = octets->content;
    }
  }
  if (!nonce) return invalid("Unable to parse apple attestation certificate extensions");
  // The nonce must be the raw SHA-256 digest of authData followed by clientDataHash.
  if (*nonce != crypto::sha256_bytes(signed_data(ctx))) return invalid("Attestation certificate does not contain expected nonce");
  if (!cose::same_key(leaf.public_key(), ctx.credential_key.key.get()))
    return invalid("Certificate public key does not match public key in authData");
  if (auto s = chain_to(*certs, ctx.apple_roots, ctx.now, "Apple WebAuthn"); !s) return std::unexpected(s.error());
  return std::string("anonca");
}

// Splits the response into header, payload and signature, and checks the leaf from the header's
// x5c against the SafetyNet host name. It then verifies the JWS signature with that leaf and
// checks the nonce, ctsProfileMatch and the timestamp in the payload.
Outcome<std::string> android_safetynet(const cbor::Value& statement, const AttestationContext& ctx) {
  namespace bj = boost::json;
  const cbor::Value* ver = statement.find("ver");
  const cbor::Value* response = statement.find("response");
  if (!ver || ver->type != cbor::Type::text || ver->data.empty()) return invalid("Unable to find the version of SafetyNet");
  if (!response || response->type != cbor::Type::bytes) return invalid("Unable to find the SafetyNet response");
  std::string_view jws = response->data;
  auto dot1 = jws.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : jws.find('.', dot1 + 1);
  // Exactly two dots are required: for "a.b.c", dot1 is 1 and dot2 is 3, and a third dot is
  // refused.
  if (dot2 == std::string_view::npos || jws.find('.', dot2 + 1) != std::string_view::npos)
    return invalid("Error finding cert issued to correct hostname", "SafetyNet response is not a compact JWS");
  auto header_raw = decode_lenient_base64url(jws.substr(0, dot1));
  auto payload_raw = decode_lenient_base64url(jws.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = decode_lenient_base64url(jws.substr(dot2 + 1));
  if (!header_raw || !payload_raw || !signature) return invalid("Error parsing the SafetyNet response", "bad base64url");
  auto header = json::parse(*header_raw);
  auto payload = json::parse(*payload_raw);
  if (!header || !payload || !header->is_object() || !payload->is_object())
    return invalid("Error parsing the SafetyNet response", "header or payload is not a JSON object");
  const bj::object& h = header->get_object();
  const bj::object& p = payload->get_object();

  const bj::value* x5c = h.if_contains("x5c");
  if (!x5c || !x5c->is_array() || x5c->get_array().empty() || !x5c->get_array()[0].is_string())
    return invalid("Error getting certificate from x5c cert chain");
  // Only the first x5c entry is used, decoded as standard base64 rather than base64url.
  auto der = encoding::decode_base64(x5c->get_array()[0].get_string());
  if (!der) return invalid("Error getting certificate from x5c cert chain", der.error().message);
  auto leaf = x509::Certificate::from_der(*der);
  if (!leaf) return refuse(error_type::invalid_certificate, "Error parsing certificate from ASN.1 data", leaf.error());
  // Any return other than 1 is refused, and the error queue is cleared because a failed match may
  // leave entries on it.
  if (X509_check_host(leaf->get(), safetynet_host, 0, 0, nullptr) != 1) {
    ERR_clear_error();
    return invalid("Error finding cert issued to correct hostname");
  }

  const bj::value* alg = h.if_contains("alg");
  std::int64_t cose_alg = 0;
  std::string sig = *signature;
  if (alg && alg->is_string()) {
    std::string_view a = alg->get_string();
    if (a == "RS256") cose_alg = cose::RS256;
    if (a == "RS384") cose_alg = cose::RS384;
    if (a == "RS512") cose_alg = cose::RS512;
    if (a == "PS256") cose_alg = cose::PS256;
    if (a == "ES256") cose_alg = cose::ES256;
    if (a == "ES384") cose_alg = cose::ES384;
  }
  // Algorithms not named above leave cose_alg at 0 and are refused.
  if (cose_alg == 0) return invalid("Unsupported SafetyNet signature algorithm");
  if (cose::is_ecdsa(cose_alg)) {
    // JWS writes ECDSA signatures as r || s; the verifier takes DER.
    if (sig.empty() || sig.size() % 2 != 0 || sig.size() > 132) return invalid("Failed to verify the SafetyNet signature");
    auto half = sig.size() / 2;
    auto integer = [](std::string_view v) {
      std::string out = "\x02";
      std::string body(v);
      while (body.size() > 1 && body[0] == 0 && !(static_cast<std::uint8_t>(body[1]) & 0x80)) body.erase(0, 1);
      if (static_cast<std::uint8_t>(body[0]) & 0x80) body.insert(0, 1, '\0');
      out += static_cast<char>(body.size());
      return out + body;
    };
    std::string seq = integer(std::string_view(sig).substr(0, half)) + integer(std::string_view(sig).substr(half));
    std::string prefix = "\x30";
    // The sequence needs the two-byte length form at 128 bytes or more. For a 64-byte ES256
    // signature whose r starts with 0x80 and s with 0x12, r becomes 35 bytes and s 34, giving a
    // 69-byte sequence with the prefix 30 45.
    if (seq.size() >= 128) prefix += '\x81';
    prefix += static_cast<char>(seq.size());
    sig = prefix + seq;
  }
  // The signing input is the header and payload as received, up to the second dot.
  if (auto s = cose::verify_signature(leaf->public_key(), cose_alg, jws.substr(0, dot2), sig); !s)
    return refuse(error_type::invalid_signature, "Failed to verify the SafetyNet signature", s.error());

  const bj::value* nonce = p.if_contains("nonce");
  // Unlike apple, the expected nonce is the standard base64 text of the SHA-256 digest, not the
  // raw digest.
  std::string expected = encoding::base64(crypto::sha256_bytes(signed_data(ctx)));
  if (!nonce || !nonce->is_string() || nonce->get_string() != expected)
    return invalid("Invalid nonce for in SafetyNet response");
  const bj::value* cts = p.if_contains("ctsProfileMatch");
  if (!cts || !cts->is_bool() || !cts->get_bool()) return invalid("ctsProfileMatch attribute of the JWT payload is false");
  const bj::value* ts = p.if_contains("timestampMs");
  if (!ts || !(ts->is_int64() || ts->is_uint64())) return invalid("SafetyNet response has no timestamp");
  std::int64_t stamp = ts->is_int64() ? ts->get_int64() : static_cast<std::int64_t>(ts->get_uint64());
  // A response is accepted only when its millisecond timestamp lies between one minute before now
  // and now. With now_ms at 1,000,000, a stamp of 940,000 passes, while 939,999 and 1,000,001 are
  // refused.
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.now.time_since_epoch()).count();
  if (stamp > now_ms) return invalid("SafetyNet response with timestamp after current time");
  if (stamp < now_ms - 60'000) return invalid("SafetyNet response with timestamp before one minute ago");
  return std::string("basic");
}

}  // namespace vost::authwebauthn::attestation
