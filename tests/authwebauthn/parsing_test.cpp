// Parsers and encodings: response JSON, stored records, CBOR, COSE keys, signatures and
// authenticator data.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "web/authwebauthn/base64.hpp"
#include "web/authwebauthn/cose.hpp"
#include "web/authwebauthn/credential.hpp"
#include "web/authwebauthn/response.hpp"
#include "web/authwebauthn/session.hpp"
#include "web/authwebauthn/testing/soft_authenticator.hpp"

namespace vost::authwebauthn {
namespace {

using cbor::Value;

// Each call creates a new authenticator for example.org and signs over a fixed challenge string.
// The body only has to parse, not verify against a session.
std::string assertion_body() {
  auto a = testing::SoftAuthenticator::create("example.org", "https://example.org").value();
  return a.assertion_response("Y2hhbGxlbmdl", "user").value();
}

// Whitespace after the JSON object is accepted. Any further value or stray character, whether it
// is valid JSON or not, fails with the trailing-data detail.
TEST(Responses, TrailingDataIsRefused) {
  std::string body = assertion_body();
  EXPECT_TRUE(ParseCredentialRequestResponseBytes(body + " \n"));
  for (std::string extra : {"{}", "{\"x\":1}", "x"}) {
    auto r = ParseCredentialRequestResponseBytes(body + extra);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().details, "body contains trailing data");
  }
}

TEST(Responses, BinaryMembersAreReadLeniently) {
  // Padding and surrounding quotes are both tolerated, and all three spellings decode to the same
  // two bytes.
  EXPECT_EQ(decode_lenient_base64url("aGk").value(), "hi");
  EXPECT_EQ(decode_lenient_base64url("aGk=").value(), "hi");
  EXPECT_EQ(decode_lenient_base64url("\"aGk\"").value(), "hi");
  // Three characters carry 18 bits: two whole bytes plus two leftover bits, which are dropped
  // instead of refused.
  EXPECT_EQ(decode_lenient_base64url("bbb").value().size(), 2u);  // unused bits ignored
  // In the URL-safe alphabet, '-' is 62 (111110), '_' is 63 (111111) and '8' is 60 (111100). Their
  // bits regroup as 11111011 11111111 plus two dropped bits, which gives 0xfb 0xff.
  EXPECT_EQ(decode_lenient_base64url("-_8").value(), "\xfb\xff");
  EXPECT_FALSE(decode_lenient_base64url("a+b/"));  // the standard alphabet is not base64url
  // Five characters leave one six-bit character after a full group of four, which cannot form a
  // byte, so this length is refused.
  EXPECT_FALSE(decode_lenient_base64url("abcde"));

  // Padded members parse like unpadded ones.
  auto doc = json::parse(assertion_body()).value();
  // Holds a mutable reference into the parsed document so the signature member can be rewritten in
  // place before re-encoding.
  auto& r = doc.as_object()["response"].as_object();
  std::string sig(r["signature"].as_string());
  while (sig.size() % 4) sig += '=';
  // The signature is now padded with '=' up to a multiple of four characters.
  r["signature"] = sig;
  auto parsed = ParseCredentialRequestResponseBytes(json::encode(doc));
  // On failure, .info carries the parser's detail text, which makes a regression readable.
  ASSERT_TRUE(parsed) << parsed.error().info;
}

TEST(Responses, TopLevelMembers) {
  auto doc = json::parse(assertion_body()).value();
  // Each case copies the document, so the cases never see one another's edits. Passing null
  // removes the member instead of setting it.
  auto with = [&](std::string_view key, boost::json::value v) {
    auto d = doc;
    if (v.is_null())
      d.as_object().erase(key);
    else
      d.as_object()[key] = v;
    return ParseCredentialRequestResponseBytes(json::encode(d));
  };
  EXPECT_EQ(with("type", "public-keys").error().info, "Type not public-key");
  // An empty ID is reported as not base64url, which is a different error from an absent ID.
  EXPECT_EQ(with("id", "").error().info, "ID not base64url encoded");
  EXPECT_EQ(with("id", nullptr).error().info, "Missing ID");
  EXPECT_EQ(with("authenticatorAttachment", "platform")->authenticator_attachment, "platform");
  // Only "platform" is kept. "roaming" reads back as an empty attachment.
  EXPECT_EQ(with("authenticatorAttachment", "roaming")->authenticator_attachment, "");
  // A JSON array and an empty body are both refused.
  EXPECT_FALSE(ParseCredentialRequestResponseBytes("[]"));
  EXPECT_FALSE(ParseCredentialRequestResponseBytes(""));
}

TEST(Responses, CreationTransportsAndClientReportedAlgorithm) {
  auto a = testing::SoftAuthenticator::create("example.org", "https://example.org").value();
  // The registration parts are edited before serialising, to exercise what the parser does with
  // client-reported fields.
  auto parts = a.registration_parts("Y2hhbGxlbmdl").value();
  parts.transports = {"usb", "cable"};
  parts.public_key_algorithm = -257;
  auto parsed = ParseCredentialCreationResponseBytes(a.registration_json(parts));
  ASSERT_TRUE(parsed);
  // The transport "cable" is read as "hybrid", and "usb" passes through unchanged.
  EXPECT_EQ(parsed->transports, (std::vector<std::string>{"usb", "hybrid"}));
  // The client-reported algorithm is kept as given, even though it differs from the
  // authenticator's own key.
  EXPECT_EQ(parsed->public_key_algorithm, -257);
  EXPECT_EQ(parsed->attestation_object.format, "none");
  // The credential ID is taken from the authenticator data inside the attestation object.
  EXPECT_EQ(parsed->attestation_object.auth_data.credential_id, a.credential_id);
}

TEST(Records, CredentialJsonRoundTripsWithStandardBase64) {
  Credential c;
  // The bytes 0xfb 0xff force '+' and '/' into the standard base64 output. The embedded NUL checks
  // that IDs are handled as binary, not as C strings.
  c.id = std::string("\xfb\xff\x00id", 5);
  c.public_key = "key";
  c.attestation_type = "self";
  c.attestation_format = "packed";
  c.transport = {"internal"};
  c.flags = {true, true, false, false};
  // A 16-byte AAGUID of 0x01 bytes, which encodes as the run of "AQEB" groups seen below.
  c.authenticator = {std::string(16, '\x01'), 7, true, "platform"};
  c.attestation = {"cd", "hash", "ad", "obj", -7};
  std::string text = encode_credential(c);
  EXPECT_EQ(text,
            R"({"id":"+/8AaWQ=","publicKey":"a2V5","attestationType":"self","attestationFormat":"packed","transport":["internal"],)"
            R"("flags":{"userPresent":true,"userVerified":true,"backupEligible":false,"backupState":false},)"
            R"("authenticator":{"AAGUID":"AQEBAQEBAQEBAQEBAQEBAQ==","signCount":7,"cloneWarning":true,"attachment":"platform"},)"
            R"("attestation":{"clientDataJSON":"Y2Q=","clientDataHash":"aGFzaA==","authenticatorData":"YWQ=","object":"b2Jq","publicKeyAlgorithm":-7}})");
  // Decoding and then re-encoding yields the identical text, so member order and encoding stay
  // stable.
  auto back = decode_credential(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_credential(*back), text);

  // Empty members are omitted.
  Credential bare;
  bare.id = "i";
  bare.public_key = "k";
  // Empty strings and vectors are left out, but the flags object is always written in full, and
  // authenticator and attestation still appear as empty objects.
  EXPECT_EQ(encode_credential(bare),
            R"({"id":"aQ==","publicKey":"aw==","flags":{"userPresent":false,"userVerified":false,"backupEligible":false,"backupState":false},"authenticator":{},"attestation":{}})");
}

TEST(Records, OlderRecordsAreReadForward) {
  // A record whose attestationType holds a format name is read with that value moved to
  // attestationFormat, and the old "cable" transport is renamed "hybrid".
  auto c = decode_credential(R"({"id":"aQ==","publicKey":"aw==","attestationType":"packed","transport":["cable","usb"]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->attestation_format, "packed");
  EXPECT_EQ(c->attestation_type, "");
  EXPECT_EQ(c->transport, (std::vector<std::string>{"hybrid", "usb"}));
  // A value that is not a format name stays in attestationType.
  auto typed = decode_credential(R"({"id":"aQ==","publicKey":"aw==","attestationType":"self"})");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->attestation_type, "self");
  EXPECT_EQ(typed->attestation_format, "");
  // Unknown members are refused, an ID in the base64url alphabet is refused because records use
  // standard base64, and a signCount of 4294967296 (2^32) exceeds the 32-bit range.
  EXPECT_FALSE(decode_credential(R"({"id":"aQ==","publicKey":"aw==","extra":1})"));
  EXPECT_FALSE(decode_credential(R"({"id":"a-_","publicKey":"aw=="})"));
  EXPECT_FALSE(decode_credential(R"({"id":"aQ==","authenticator":{"signCount":4294967296}})"));
}

TEST(Records, SessionDataRoundTrips) {
  SessionData s;
  s.challenge = "Y2hhbGxlbmdl";
  s.rp_id = "example.org";
  s.user_id = "user";
  s.allowed_credentials = {"a", "b"};
  s.expires = from_unix_seconds(1'800'000'000) + std::chrono::milliseconds(500);
  s.user_verification = "required";
  s.cred_params = {{"public-key", -7}};
  // user_id and allowed_credentials are written in standard base64, and the half second after the
  // whole second is kept as ".5" in the expiry text.
  std::string text = encode_session_data(s);
  EXPECT_EQ(text,
            R"({"challenge":"Y2hhbGxlbmdl","rpId":"example.org","user_id":"dXNlcg==","allowed_credentials":["YQ==","Yg=="],)"
            R"("expires":"2027-01-15T08:00:00.5Z","userVerification":"required","credParams":[{"type":"public-key","alg":-7}]})");
  auto back = decode_session_data(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_session_data(*back), text);

  // A discoverable session has no expiry. It is written as the zero time and read back as no
  // value, so the round trip keeps it unset.
  SessionData discoverable{.challenge = "Y2hhbGxlbmdl", .user_verification = "required"};
  std::string d = encode_session_data(discoverable);
  EXPECT_EQ(d, R"({"challenge":"Y2hhbGxlbmdl","expires":"0001-01-01T00:00:00Z","userVerification":"required"})");
  EXPECT_FALSE(decode_session_data(d)->expires.has_value());
  // The challenge is required, and unknown members are refused.
  EXPECT_FALSE(decode_session_data("{}"));
  EXPECT_FALSE(decode_session_data(R"({"challenge":"x","unknown":1})"));
}

TEST(Cbor, DecodesAndRefusesMalformedInput) {
  Value map = Value::map_of({Value::integer(1), Value::integer(-7), Value::text_string("k"),
                             Value::array_of({Value::byte_string("b"), Value::integer(1'000'000)})});
  std::string bytes = cbor::encode(map);
  auto back = cbor::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find(1)->as_int(), -7);
  EXPECT_EQ(back->find("k")->items[1].as_int(), 1'000'000);
  EXPECT_EQ(cbor::encode(*back), bytes);

  // decode() requires the whole input to be one item. decode_first() stops after the first item
  // and reports how many bytes it consumed, which here equals the original length.
  EXPECT_EQ(cbor::decode(bytes + '\0').error().message, "cbor: trailing data");
  EXPECT_EQ(cbor::decode_first(bytes + '\0')->size, bytes.size());
  // Input cut short by one byte is refused.
  EXPECT_FALSE(cbor::decode(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(cbor::decode(""));
  EXPECT_EQ(cbor::decode("\xa2\x01\x01\x01\x02").error().message, "cbor: duplicate map key");
  // A hundred repeated prefix bytes around one item nest past the decoder's depth limit.
  EXPECT_EQ(cbor::decode(std::string(100, '\x81') + '\x01').error().message, "cbor: nesting too deep");
  EXPECT_FALSE(cbor::decode("\x5b\xff\xff\xff\xff\xff\xff\xff\xff"));  // a length no input can hold
  EXPECT_FALSE(cbor::decode("\xff"));
  // Tags 6 to 20 read alike in their one-byte and two-byte forms (a fuzzer found the mismatch).
  EXPECT_FALSE(cbor::decode(std::string("\xc6\x00", 2)));
  EXPECT_FALSE(cbor::decode(std::string("\xd8\x06\x00", 3)));
  EXPECT_TRUE(cbor::decode(std::string("\xd8\x15\x00", 3)));

  // Indefinite lengths are accepted.
  auto indef = cbor::decode("\x9f\x5f\x41\x61\x41\x62\xff\xbf\x01\x02\xff\xff");
  ASSERT_TRUE(indef) << indef.error().message;
  // The chunks of the indefinite byte string are joined into one value, and the indefinite map is
  // searched by key like a definite one.
  EXPECT_EQ(indef->items[0].data, "ab");
  EXPECT_EQ(indef->items[1].find(1)->as_int(), 2);
  EXPECT_FALSE(cbor::decode("\x5f\x61\x61\xff"));  // text chunk inside a byte string
}

// Builds a COSE map with key type 2 and the given algorithm, curve and coordinates, so each case
// can change exactly one field. x sits at label -2 and y at label -3, the labels used to read them
// from the good key.
Value ec2_key(std::int64_t alg, std::int64_t crv, std::string x, std::string y) {
  return Value::map_of({Value::integer(1), Value::integer(2), Value::integer(3), Value::integer(alg), Value::integer(-1),
                        Value::integer(crv), Value::integer(-2), Value::byte_string(std::move(x)), Value::integer(-3),
                        Value::byte_string(std::move(y))});
}

TEST(Cose, KeysAreCheckedBeforeUse) {
  auto a = testing::SoftAuthenticator::create("example.org", "https://example.org").value();
  auto good = cbor::decode(a.cose_public_key()).value();
  // The real coordinates come from a valid authenticator key, so only the field under test is
  // wrong in each case.
  std::string x = good.find(-2)->data, y = good.find(-3)->data;
  ASSERT_TRUE(cose::parse_public_key(good));
  EXPECT_EQ(cose::parse_public_key(ec2_key(cose::ES384, 1, x, y)).error().message, "cose: algorithm does not match the curve");
  EXPECT_EQ(cose::parse_public_key(ec2_key(cose::ES256, 4, x, y)).error().message, "cose: unsupported curve");
  // Dropping one byte of x gives the wrong coordinate length.
  EXPECT_EQ(cose::parse_public_key(ec2_key(cose::ES256, 1, x.substr(1), y)).error().message, "cose: coordinate has the wrong length");
  std::string off = y;
  // Flipping the lowest bit of y takes the point off the curve, so the key fails as invalid
  // instead of failing on its length.
  off.back() ^= 1;
  EXPECT_EQ(cose::parse_public_key(ec2_key(cose::ES256, 1, x, off)).error().message, "cose: invalid public key");
  EXPECT_EQ(cose::parse_public_key(ec2_key(cose::RS256, 1, x, y)).error().message, "cose: algorithm does not match the curve");
  EXPECT_EQ(cose::parse_public_key(ec2_key(-999, 1, x, y)).error().message, "cose: unsupported algorithm");
  // An OKP-shaped map with one coordinate of len bytes, all 0x07. Only EdDSA on curve 6 with 32
  // bytes is accepted.
  auto okp = [](std::int64_t alg, std::int64_t crv, std::size_t len) {
    return Value::map_of({Value::integer(1), Value::integer(1), Value::integer(3), Value::integer(alg), Value::integer(-1),
                          Value::integer(crv), Value::integer(-2), Value::byte_string(std::string(len, '\x07'))});
  };
  EXPECT_EQ(cose::parse_public_key(okp(cose::EdDSA, 7, 57)).error().message, "cose: unsupported curve");  // Ed448
  EXPECT_EQ(cose::parse_public_key(okp(cose::ES256, 6, 32)).error().message, "cose: algorithm does not match the curve");
  EXPECT_TRUE(cose::parse_public_key(okp(cose::EdDSA, 6, 32)));
  // A COSE key must be a map, so an empty array is refused.
  EXPECT_FALSE(cose::parse_public_key(Value::array_of({})));
}

// ECDSA signatures with non-minimal (BER) integers verify like their DER form.
TEST(Cose, EcdsaSignaturesTolerateBerIntegers) {
  auto a = testing::SoftAuthenticator::create("example.org", "https://example.org").value();
  auto key = cose::parse_public_key(a.cose_public_key()).value();
  std::string der = a.sign("data").value();
  ASSERT_TRUE(key.verify("data", der));
  // Re-encode r and s with two extra leading zero bytes each.
  std::string_view body(der);
  body.remove_prefix(2);
  std::string ber;
  for (int i = 0; i < 2; ++i) {
    // Each INTEGER is a tag, a one-byte length and a value. It is written again with a length two
    // larger and two zero bytes in front.
    std::size_t len = static_cast<std::uint8_t>(body[1]);
    ber += '\x02';
    ber += static_cast<char>(len + 2);
    ber += std::string(2, '\0');
    ber += body.substr(2, len);
    body.remove_prefix(2 + len);
  }
  // The outer SEQUENCE header is rebuilt around the two longer integers.
  ber = std::string("\x30") + static_cast<char>(ber.size()) + ber;
  EXPECT_TRUE(key.verify("data", ber));
  EXPECT_FALSE(key.verify("other", ber));
  // A trailing byte after the sequence, and an empty sequence, are both refused.
  EXPECT_FALSE(key.verify("data", ber + '\0'));
  EXPECT_FALSE(key.verify("data", "\x30\x00"));
}

// RSA keys with PKCS#1 v1.5 (SHA-256 and SHA-1) and PSS, built from an OpenSSL key.
TEST(Cose, RsaSignatureSchemes) {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  ASSERT_NE(raw, nullptr);
  ossl::Pkey pkey(raw);
  BIGNUM *n = nullptr, *e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  // BN_bn2bin writes the modulus and exponent as big-endian bytes, the form a COSE RSA key
  // carries. The BIGNUMs are freed once they have been copied.
  std::string nb(static_cast<std::size_t>(BN_num_bytes(n)), '\0'), eb(static_cast<std::size_t>(BN_num_bytes(e)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
  BN_free(n);
  BN_free(e);
  // Signs "msg" with the given digest, using PSS padding when asked. The 512-byte buffer holds the
  // 256-byte signature of a 2048-bit key and is then trimmed to the real length.
  auto sign = [&](const EVP_MD* md, bool pss) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, raw);
    if (pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    std::size_t len = 512;
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, reinterpret_cast<const unsigned char*>("msg"), 3);
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  };
  struct Row {
    std::int64_t alg;
    const EVP_MD* md;
    bool pss;
  };
  for (const Row& row : {Row{cose::RS256, EVP_sha256(), false}, Row{cose::RS1, EVP_sha1(), false}, Row{cose::PS256, EVP_sha256(), true},
                         Row{cose::PS384, EVP_sha384(), true}}) {
    SCOPED_TRACE(row.alg);
    // An RSA COSE map with key type 3, the row's algorithm, the modulus at label -1 and the
    // exponent at label -2.
    auto key = cose::parse_public_key(Value::map_of({Value::integer(1), Value::integer(3), Value::integer(3), Value::integer(row.alg),
                                                     Value::integer(-1), Value::byte_string(nb), Value::integer(-2), Value::byte_string(eb)}));
    ASSERT_TRUE(key) << key.error().message;
    std::string sig = sign(row.md, row.pss);
    EXPECT_TRUE(key->verify("msg", sig));
    // A one-letter change to the message must fail.
    EXPECT_FALSE(key->verify("msh", sig));
    std::string other = sign(row.md, !row.pss);
    EXPECT_FALSE(key->verify("msg", other));  // the other padding does not pass
  }
}

TEST(AuthenticatorDataFormat, ParsesExactly) {
  auto a = testing::SoftAuthenticator::create("example.org", "https://example.org").value();
  // Four distinct bytes show that the sign count is read big-endian and not reversed.
  a.sign_count = 0x01020304;
  std::string ad = a.authenticator_data(true);
  auto parsed = parse_authenticator_data(ad);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sign_count, 0x01020304u);
  EXPECT_EQ(parsed->credential_id, a.credential_id);
  EXPECT_EQ(parsed->credential_public_key, a.cose_public_key());
  EXPECT_EQ(parse_authenticator_data(ad + "x").error().message, "authenticator data has trailing bytes");
  // 36 bytes is one short of the fixed header: a 32-byte RP ID hash, one flags byte and a
  // four-byte counter.
  EXPECT_FALSE(parse_authenticator_data(ad.substr(0, 36)));
  EXPECT_FALSE(parse_authenticator_data(ad.substr(0, ad.size() - 1)));
  // Extension data announced but missing, and present.
  std::string with_ext = ad;
  // Byte 32 is the flags byte that follows the RP ID hash. Setting the extension flag without any
  // data must fail, and appending a CBOR map satisfies it.
  with_ext[32] = static_cast<char>(with_ext[32] | flag::extension_data);
  EXPECT_FALSE(parse_authenticator_data(with_ext));
  with_ext += cbor::encode(Value::map_of({Value::text_string("credProtect"), Value::integer(2)}));
  EXPECT_TRUE(parse_authenticator_data(with_ext));
  // The 16 bytes are written as lower-case hex in groups of 8-4-4-4-12. Any other length is
  // refused.
  EXPECT_EQ(format_uuid(std::string("\xdf\x85\x0e\x09\xdb\x6a\xfb\xdf\xab\x51\x69\x77\x91\x50\x6c\xfc", 16)).value(),
            "df850e09-db6a-fbdf-ab51-697791506cfc");
  EXPECT_FALSE(format_uuid("short"));
}

}  // namespace
}  // namespace vost::authwebauthn
