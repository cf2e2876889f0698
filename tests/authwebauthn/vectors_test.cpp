// Every sample of the shared WebAuthn vectors, verified twice: once with the settings its source
// used (so the attestation format itself is exercised), once with the console's settings
// (user verification required, only ES256 offered).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "web/authwebauthn/base64.hpp"
#include "web/authwebauthn/cose.hpp"
#include "web/authwebauthn/roots.hpp"
#include "web/authwebauthn/verifier.hpp"
#include "support/paths.hpp"

namespace vost::authwebauthn {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The samples are read from the source tree at run time, so this path exists only if the build
// defines VOST_SOURCE_DIR as the source root.
const fs::path vectors = fs::path(VOST_SOURCE_DIR) / "tests" / "authwebauthn" / "data" / "webauthn-vectors";

// "" verifies; "clone" verifies with the clone warning; anything else is a fragment of the
// failure's detail or developer text.
struct Sample {
  // Name relative to the samples directory. It must end in ".json", because sample_name cuts the
  // last five characters to build the test name.
  const char* file;
  const char* source;   // with the source's settings
  const char* console;  // with the console's settings
};

// Only this value and "clone" are compared exactly; every other expectation below is looked for as
// a substring of the " | "-joined details and info.
constexpr const char* ok = "";
constexpr const char* uv = "User verification required";
constexpr const char* alg = "Credential public key algorithm not supported";
constexpr const char* cross = "Error validating cross origin";
constexpr const char* not_android = "does not end in the Android hardware attestation roots";
constexpr const char* not_apple = "does not end in the Apple WebAuthn roots";

// Every row names one file in the samples directory, and CoversEverySample checks that each
// ".json" file there has a row. The two columns differ where the console's narrower settings
// change the outcome. For example, the RS256 "none" sample succeeds when all supported algorithms
// are offered, but fails with `alg` when only ES256 is.
const Sample samples[] = {
    // Registration: none.
    {"reg-w3c-none-es256.json", ok, uv},
    {"reg-w3c-none-es256-crossorigin.json", cross, cross},
    {"reg-w3c-none-es256-toporigin.json", cross, cross},
    {"reg-w3c-none-es256-long-credential-id.json", ok, uv},
    {"reg-pywebauthn-none-localhost.json", ok, ok},
    {"reg-pywebauthn-empty-attestation-object.json", "Error unmarshalling attestation object", "Error unmarshalling attestation object"},
    {"reg-simplewebauthn-none.json", ok, ok},
    {"reg-simplewebauthn-none-wrong-challenge.json", "Error validating challenge", "Error validating challenge"},
    {"reg-simplewebauthn-none-wrong-origin.json", "Error validating origin", "Error validating origin"},
    {"reg-simplewebauthn-none-rs256.json", ok, alg},
    {"reg-simplewebauthn-none-android-origin-devicepubkey.json", ok, ok},
    {"reg-yubico-none-largeblob.json", ok, ok},
    // Registration: packed.
    {"reg-w3c-packed-self-es256.json", ok, ok},
    {"reg-w3c-packed-x5c-es256.json", ok, ok},
    {"reg-w3c-packed-x5c-es384.json", ok, uv},
    {"reg-w3c-packed-x5c-es512.json", ok, alg},
    {"reg-w3c-packed-x5c-rs256.json", ok, alg},
    {"reg-w3c-packed-x5c-ed25519.json", ok, uv},
    {"reg-w3c-packed-x5c-ed448.json", "Unsupported Public Key Type", uv},
    {"reg-pywebauthn-packed-x5c-yubikey-firefox.json", ok, ok},
    {"reg-pywebauthn-packed-x5c-eddsa-credential.json", ok, uv},
    {"reg-simplewebauthn-packed-self-es256.json", ok, ok},
    {"reg-simplewebauthn-packed-x5c.json", ok, uv},
    {"reg-simplewebauthn-packed-self-ps256.json", ok, uv},
    {"reg-simplewebauthn-packed-self-ps384.json", ok, uv},
    {"reg-simplewebauthn-packed-x5c-chrome-virtual.json", ok, ok},
    {"reg-simplewebauthn-packed-x5c-aaguid-ext-match.json", ok, ok},
    {"reg-simplewebauthn-packed-x5c-aaguid-ext-mismatch.json", "AAGUID does not match", "AAGUID does not match"},
    {"reg-yubico-packed-yubikey-5-nfc.json", ok, uv},
    {"reg-yubico-packed-yubikey-bio-5.5.5.json", ok, ok},
    {"reg-yubico-packed-yubikey-fips-5-nfc-eddsa.json", ok, alg},
    // Registration: tpm.
    {"reg-w3c-tpm-es256.json", ok, ok},
    {"reg-pywebauthn-tpm-surface-pro-4.json", ok, alg},
    {"reg-pywebauthn-tpm-dell-xps-13.json", ok, alg},
    {"reg-pywebauthn-tpm-lenovo-carbon-x1.json", ok, alg},
    {"reg-pywebauthn-tpm-ecc-pubarea.json", ok, ok},
    {"reg-simplewebauthn-tpm-rs256-dontneeda.json", ok, uv},
    {"reg-simplewebauthn-tpm-rs1-dontneeda.json", ok, uv},
    {"reg-simplewebauthn-tpm-rs256.json", ok, uv},
    {"reg-simplewebauthn-tpm-rs1-fido2netlib.json", ok, uv},
    {"reg-simplewebauthn-tpm-rs256-fido2netlib.json", ok, uv},
    {"reg-simplewebauthn-tpm-san-spec-compliant.json", ok, alg},
    {"reg-simplewebauthn-tpm-san-single-rdn.json", ok, alg},
    {"reg-simplewebauthn-tpm-aaguid-ext-match.json", ok, ok},
    {"reg-simplewebauthn-tpm-aaguid-ext-mismatch.json", "AAGUID does not match", "AAGUID does not match"},
    {"reg-yubico-tpm-windows-hello.json", ok, alg},
    {"reg-yubico-tpm-thinkpad.json", ok, ok},
    // Registration: android-key. Only chains to the vendor roots held by the program verify.
    {"reg-w3c-android-key-es256.json", not_android, not_android},
    {"reg-pywebauthn-android-key-pixel-8a.json", ok, ok},
    {"reg-simplewebauthn-android-key-conformance-a.json", not_android, uv},
    {"reg-simplewebauthn-android-key-conformance-2020.json", not_android, uv},
    {"reg-simplewebauthn-android-key-samsung-s9plus.json", ok, ok},
    // Registration: android-safetynet. Revocation lists are not consulted (no network).
    {"reg-pywebauthn-android-safetynet.json", ok, ok},
    {"reg-simplewebauthn-android-safetynet-cts-false.json", "ctsProfileMatch", "ctsProfileMatch"},
    {"reg-simplewebauthn-android-safetynet-2019.json", ok, ok},
    {"reg-simplewebauthn-android-safetynet-gsr1-revoked.json", ok, ok},
    // Registration: fido-u2f. The token binding status "not-supported" is accepted.
    {"reg-w3c-fido-u2f-es256.json", ok, uv},
    {"reg-pywebauthn-fido-u2f-yubikey-firefox.json", ok, uv},
    {"reg-pywebauthn-fido-u2f-conformance.json", ok, uv},
    {"reg-pywebauthn-fido-u2f-tokenbinding-not-supported.json", ok, uv},
    {"reg-pywebauthn-fido-u2f-tokenbinding-string.json", ok, uv},
    {"reg-simplewebauthn-fido-u2f.json", ok, uv},
    {"reg-simplewebauthn-fido-u2f-sha1-leaf.json", ok, uv},
    {"reg-yubico-fido-u2f-yubikey-neo.json", ok, uv},
    // Registration: apple.
    {"reg-w3c-apple-es256.json", not_apple, uv},
    {"reg-pywebauthn-apple-passkey.json", ok, ok},
    {"reg-simplewebauthn-apple.json", ok, ok},
    {"reg-yubico-apple-ios.json", ok, ok},
    {"reg-yubico-apple-macos.json", ok, ok},
    // Registration: compound.
    {"reg-derived-compound-packed-x5c-and-packed-self.json", ok, ok},
    {"reg-derived-compound-one-statement.json", "at least two statements", "at least two statements"},
    {"reg-derived-compound-nested.json", "may not nest compound", "may not nest compound"},
    {"reg-derived-compound-bad-sub-signature.json", "Signature validation error", "Signature validation error"},
    // Authentication. A counter that did not grow warns and still verifies.
    {"auth-w3c-none-es256.json", ok, uv},
    {"auth-w3c-packed-self-es256.json", ok, uv},
    {"auth-w3c-none-es256-crossorigin.json", cross, cross},
    {"auth-w3c-none-es256-toporigin.json", cross, cross},
    {"auth-w3c-none-es256-long-credential-id.json", ok, ok},
    {"auth-w3c-packed-x5c-es256.json", ok, ok},
    {"auth-w3c-packed-x5c-es384.json", ok, ok},
    {"auth-w3c-packed-x5c-es512.json", ok, uv},
    {"auth-w3c-packed-x5c-rs256.json", ok, uv},
    {"auth-w3c-packed-x5c-ed25519.json", ok, uv},
    {"auth-w3c-packed-x5c-ed448.json", "Error parsing the assertion public key", "Error parsing the assertion public key"},
    {"auth-w3c-tpm-es256.json", ok, ok},
    {"auth-w3c-android-key-es256.json", ok, uv},
    {"auth-w3c-apple-es256.json", ok, uv},
    {"auth-w3c-fido-u2f-es256.json", ok, uv},
    {"auth-pywebauthn-es256-localhost.json", ok, uv},
    {"auth-pywebauthn-rs256.json", ok, ok},
    {"auth-pywebauthn-wrong-public-key.json", "Error validating the assertion signature", "Error validating the assertion signature"},
    {"auth-pywebauthn-es256-uv-not-set.json", uv, uv},
    {"auth-pywebauthn-eddsa.json", ok, uv},
    {"auth-pywebauthn-es256-userhandle.json", ok, ok},
    {"auth-simplewebauthn-es256.json", ok, uv},
    {"auth-simplewebauthn-es256-counter-not-increased.json", "clone", uv},
    {"auth-simplewebauthn-es256-counter-zero.json", ok, uv},
    {"auth-simplewebauthn-es256-json-challenge.json", ok, ok},
    {"auth-yubico-fido-u2f-yubikey-neo.json", ok, uv},
    {"auth-yubico-packed-yubikey-5-nfc.json", ok, uv},
    {"auth-yubico-packed-yubikey-bio-5.5.5.json", ok, ok},
    {"auth-yubico-packed-yubikey-fips-5-nfc-eddsa.json", ok, ok},
    {"auth-yubico-apple-ios.json", ok, ok},
    {"auth-yubico-apple-macos.json", ok, ok},
    {"auth-yubico-none-largeblob.json", ok, ok},
};

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
// the test treats as a missing sample.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// True only when "policy_facts" is an array holding this exact string. An absent key, a non-array
// value or non-string elements all give false.
bool has_fact(const bj::object& doc, std::string_view fact) {
  if (const bj::value* f = doc.if_contains("policy_facts"); f && f->is_array())
    for (const auto& v : f->get_array())
      if (v.is_string() && v.get_string() == fact) return true;
  return false;
}

// Missing keys and non-string values both come back as "", so callers cannot tell an absent field
// from an empty one.
std::string text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The clock the sample needs: the SafetyNet window, else the source's fixed time, else the day
// the samples were collected.
Time clock_for(const bj::object& doc) {
  // Fallback order: "verification_time", then "source_fixed_time", then a fixed instant. The first
  // non-empty text wins, even if it later fails to parse.
  std::string t = text(doc, "verification_time");
  if (t.empty()) t = text(doc, "source_fixed_time");
  if (t.empty()) t = "2026-12-14T00:00:00Z";
  // An unparsable time records a non-fatal failure and falls back to a default-constructed Time.
  // The run then continues against that clock.
  auto parsed = timefmt::parse_rfc3339(t);
  EXPECT_TRUE(parsed.has_value()) << t;
  return parsed.value_or(Time{});
}

// Decodes leniently, so it tolerates variations in base64url input. A failed decode flags the test
// and returns empty bytes instead of aborting the run.
std::string bytes(std::string_view b64url) {
  auto d = decode_lenient_base64url(b64url);
  EXPECT_TRUE(d.has_value()) << b64url;
  return d.value_or("");
}

// "" for success, "clone" for success with the warning, else the failure's texts.
std::string run(const bj::object& doc, bool console) {
  // Each call builds its own Config and Verifier, so the source run and the console run share no
  // state.
  Config cfg;
  cfg.rp_id = text(doc, "rp_id");
  cfg.rp_origins = {text(doc, "origin")};
  cfg.rp_display_name = "Test";
  Time now = clock_for(doc);
  // The instant is captured by value, so the clock stays valid after this function returns.
  cfg.now = [now] { return now; };
  auto verifier = Verifier::New(cfg);
  // A rejected configuration returns text starting with "config: ". It matches none of the
  // expected fragments, so the row fails visibly.
  if (!verifier) return "config: " + verifier.error().message;

  // The base64url-encoded form of the response is preferred over the plain one. Either is
  // serialised back to JSON text because the verifier parses bytes.
  const bj::value* resp = doc.if_contains("response_base64url");
  if (!resp) resp = doc.if_contains("response");
  std::string body = json::encode(*resp);

  SessionData session;
  session.challenge = text(doc, "challenge");
  session.rp_id = cfg.rp_id;
  // The source relaxed user verification unless that is what the sample is about.
  bool relaxed = !console && has_fact(doc, "uv_not_set") && text(doc, "expected_reason").find("user verification") == std::string::npos;
  // Console runs always require user verification. A source run relaxes it only for samples
  // flagged "uv_not_set" whose expected reason does not mention user verification, so a sample
  // that tests exactly that check still fails under both settings.
  session.user_verification = relaxed ? "discouraged" : "required";
  // Details and info are joined, so an expected fragment may sit in either part.
  auto describe = [](const ProtocolError& e) { return e.details + " | " + e.info; };

  BasicUser user;
  user.id = "test-user";
  // Any kind other than "registration" is handled as an authentication.
  if (text(doc, "kind") == "registration") {
    session.user_id = user.id;
    // Offering only ES256 under console settings is what turns the RS256, EdDSA and ES512 rows
    // into `alg` failures.
    session.cred_params = console ? std::vector<CredentialParameter>{{"public-key", cose::ES256}} : supported_credential_parameters();
    auto parsed = ParseCredentialCreationResponseBytes(body);
    if (!parsed) return describe(parsed.error());
    auto cred = verifier->CreateCredential(user, *parsed, session);
    if (!cred) return describe(cred.error());
    // On success the record must carry an ID and the sign count the attestation's authenticator
    // data reported.
    EXPECT_FALSE(cred->id.empty());
    EXPECT_EQ(cred->authenticator.sign_count, parsed->attestation_object.auth_data.sign_count);
    return "";
  }

  auto parsed = ParseCredentialRequestResponseBytes(body);
  if (!parsed) return describe(parsed.error());
  // `at` throws when "stored_credential" is missing, which fails the test instead of verifying
  // against a blank record.
  const bj::object& stored = doc.at("stored_credential").as_object();
  // The user ID comes from the stored handle if one is given, else the response's user handle,
  // else stays "test-user". The session is then bound to that same ID.
  if (std::string uh = text(stored, "user_handle"); !uh.empty())
    user.id = bytes(uh);
  else if (!parsed->user_handle.empty())
    user.id = parsed->user_handle;
  Credential cred;
  cred.id = bytes(text(stored, "id"));
  cred.public_key = bytes(text(stored, "public_key_cose"));
  // The JSON number is read as a 64-bit integer and narrowed to the 32-bit counter the record
  // holds.
  cred.authenticator.sign_count = static_cast<std::uint32_t>(stored.at("sign_count").to_number<std::int64_t>());
  const bj::value* be = stored.if_contains("backup_eligible");
  // Without a stored value, eligibility is copied from the response's own flag, so the
  // backup-eligibility consistency check cannot fire by accident.
  cred.flags.backup_eligible = be ? be->as_bool() : parsed->authenticator_data.has(flag::backup_eligible);
  user.credentials = {cred};
  session.user_id = user.id;
  // The allowed list holds just this credential, so ownership and allowed-list checks pass
  // whenever the IDs agree.
  session.allowed_credentials = {cred.id};
  auto updated = verifier->ValidateLogin(user, *parsed, session);
  if (!updated) return describe(updated.error());
  EXPECT_EQ(updated->id, cred.id);
  // A clone warning must leave the stored count unchanged. Otherwise the count must advance to the
  // response's value.
  if (updated->authenticator.clone_warning) {
    EXPECT_EQ(updated->authenticator.sign_count, cred.authenticator.sign_count);
    return "clone";
  }
  EXPECT_EQ(updated->authenticator.sign_count, parsed->authenticator_data.sign_count);
  return "";
}

class VectorTest : public ::testing::TestWithParam<Sample> {};

TEST_P(VectorTest, VerifiesOrFailsForItsReason) {
  const Sample& s = GetParam();
  auto raw = read_file(vectors / s.file);
  // An empty read means the file is missing or empty. In both cases the sample cannot run.
  ASSERT_FALSE(raw.empty()) << "missing sample " << s.file;
  auto doc = json::parse(raw);
  ASSERT_TRUE(doc && doc->is_object());
  // Source settings run first, then console settings, on the same parsed document.
  for (bool console : {false, true}) {
    std::string expected = console ? s.console : s.source;
    std::string got = run(doc->as_object(), console);
    SCOPED_TRACE(console ? "console settings" : "source settings");
    // Success and "clone" must match exactly, so a plain success cannot satisfy a "clone" row, nor
    // a warning satisfy a plain success. Other expectations need only appear somewhere in the
    // result.
    if (expected.empty() || expected == "clone")
      EXPECT_EQ(got, expected);
    else
      EXPECT_NE(got.find(expected), std::string::npos) << "got: " << (got.empty() ? "success" : got);
  }
}

// Test names may hold only letters, digits and underscores. So ".json" is cut and every other
// character becomes "_": "reg-yubico-packed-yubikey-bio-5.5.5.json" becomes
// "reg_yubico_packed_yubikey_bio_5_5_5". Two files differing only in punctuation would collide.
std::string sample_name(const ::testing::TestParamInfo<Sample>& info) {
  std::string n = info.param.file;
  n = n.substr(0, n.size() - 5);
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Samples, VectorTest, ::testing::ValuesIn(samples), sample_name);

// This checks one direction only: each ".json" file has a row. Rows naming absent files fail in
// VerifiesOrFailsForItsReason. Subdirectories and files with other extensions are skipped.
TEST(VectorTable, CoversEverySample) {
  ASSERT_TRUE(fs::is_directory(vectors)) << vectors;
  std::set<std::string> listed;
  for (const auto& s : samples) listed.insert(s.file);
  for (const auto& e : fs::directory_iterator(vectors)) {
    std::string name = e.path().filename().string();
    if (e.path().extension() == ".json") {
      EXPECT_TRUE(listed.count(name)) << name << " has no row in the table";
    }
  }
}

// The W3C android-key and apple samples chain to the W3C test CA; trusting that CA instead of the
// vendor roots lets the rest of both formats' checks run on them. The synthetic android-key
// sample has empty authorisation lists, so it still lacks the generated origin.
TEST(VectorRoots, W3cChainsAgainstTheirOwnCa) {
  // `from_pem` yields a list of certificates. Its dereference below is assigned as the whole root
  // set for both formats.
  auto ca = x509::from_pem(read_file(vectors / "roots" / "w3c-webauthn-test-vectors-attestation-ca.pem"));
  ASSERT_TRUE(ca);
  // An empty expectation means the registration must succeed. Since `find("")` returns 0, the
  // substring check alone always passes for it, so success is checked separately.
  const std::pair<const char*, const char*> cases[] = {{"reg-w3c-android-key-es256.json", "KM_ORIGIN_GENERATED"},
                                                       {"reg-w3c-apple-es256.json", ""}};
  for (auto [file, expected] : cases) {
    auto doc = json::parse(read_file(vectors / file));
    ASSERT_TRUE(doc);
    const bj::object& d = doc->as_object();
    Config cfg;
    cfg.rp_id = text(d, "rp_id");
    cfg.rp_origins = {text(d, "origin")};
    // Replacing both root sets with the test CA leaves the vendor roots out entirely for this
    // verifier.
    cfg.android_key_roots = *ca;
    cfg.apple_roots = *ca;
    auto verifier = Verifier::New(cfg);
    ASSERT_TRUE(verifier);
    auto parsed = ParseCredentialCreationResponseBytes(json::encode(d.at("response")));
    ASSERT_TRUE(parsed) << parsed.error().details;
    BasicUser user;
    user.id = "u";
    // User verification is discouraged and every supported algorithm is offered, so only the
    // format and chain checks decide the outcome.
    SessionData session{.challenge = text(d, "challenge"), .user_id = "u", .user_verification = "discouraged",
                        .cred_params = supported_credential_parameters()};
    auto cred = verifier->CreateCredential(user, *parsed, session);
    std::string got = cred ? "" : cred.error().details;
    EXPECT_NE(got.find(expected), std::string::npos) << file << ": " << (cred ? "success" : got);
    if (!*expected) {
      EXPECT_TRUE(cred) << file << ": " << got;
    }
  }
}

// Roots are compared by position, so the published file must list the Android roots in the same
// order as the compiled-in set. The loop stops at the shorter of the two lists.
TEST(VectorRoots, CompiledInRootsMatchThePublishedCopies) {
  auto apple = x509::from_pem(read_file(vectors / "roots" / "apple-webauthn-root-ca.pem"));
  auto google = x509::from_pem(read_file(vectors / "roots" / "google-android-attestation-roots-all.pem"));
  ASSERT_TRUE(apple && google);
  // The compiled-in sets are pinned at one Apple root and five Android roots.
  EXPECT_EQ(roots::apple().size(), 1u);
  EXPECT_EQ(roots::android().size(), 5u);
  for (std::size_t i = 0; i < google->size() && i < roots::android().size(); ++i)
    EXPECT_EQ(X509_cmp((*google)[i].get(), roots::android()[i].get()), 0);
  EXPECT_EQ(X509_cmp(apple->front().get(), roots::apple().front().get()), 0);
}

// The bare Android chain ends in Key Attestation CA1, which the program trusts. Its intermediates
// were valid only in early 2026: before then the chain is not yet valid; long after, expiry is
// disregarded.
TEST(VectorRoots, AndroidChainToKeyAttestationCa1) {
  auto chain = x509::from_pem(read_file(vectors / "chains" / "android-key-chain-to-key-attestation-ca1.pem"));
  ASSERT_TRUE(chain);
  // `value()` throws on a malformed literal, so a typo fails the test loudly.
  auto at = [](const char* t) { return timefmt::parse_rfc3339(t).value(); };
  EXPECT_TRUE(x509::verify_chain(*chain, roots::android(), at("2026-03-01T00:00:00Z")));
  EXPECT_TRUE(x509::verify_chain(*chain, roots::android(), at("2030-01-01T00:00:00Z")));
  EXPECT_FALSE(x509::verify_chain(*chain, roots::android(), at("2024-01-01T00:00:00Z")));
  // The same chain at a valid time still fails against the Apple roots, showing that the root set
  // matters as well as the time.
  EXPECT_FALSE(x509::verify_chain(*chain, roots::apple(), at("2026-03-01T00:00:00Z")));
}

}  // namespace
}  // namespace vost::authwebauthn

namespace vost::authwebauthn {
namespace {

// The SafetyNet timestamp must lie within the minute before the verification time.
TEST(VectorClock, SafetyNetTimestampWindow) {
  auto doc = json::parse(read_file(vectors / "reg-pywebauthn-android-safetynet.json"));
  ASSERT_TRUE(doc);
  const bj::object& d = doc->as_object();
  // The sample's clock lies 10 s (to the whole second) after the JWS timestampMs.
  Time sample_clock = timefmt::parse_rfc3339(text(d, "verification_time")).value();
  // Offsets are applied to the sample's clock, which is 10 s past the timestamp. So 0 means 10 s
  // elapsed and 45 means 55 s, both inside the minute. 55 means 65 s, which is too old. -11 puts
  // the clock 1 s before the timestamp.
  const std::pair<std::chrono::seconds, const char*> cases[] = {
      {std::chrono::seconds(0), ""},
      {std::chrono::seconds(45), ""},
      {std::chrono::seconds(55), "SafetyNet response with timestamp before one minute ago"},
      {std::chrono::seconds(-11), "SafetyNet response with timestamp after current time"},
  };
  for (auto [offset, expected] : cases) {
    Time at = sample_clock + offset;
    // The clock lives in Config, so each offset needs its own verifier.
    auto verifier = Verifier::New(Config{.rp_id = text(d, "rp_id"), .rp_origins = {text(d, "origin")}, .now = [at] { return at; }});
    auto parsed = ParseCredentialCreationResponseBytes(json::encode(d.at("response")));
    ASSERT_TRUE(verifier && parsed);
    BasicUser user;
    user.id = "u";
    SessionData session{.challenge = text(d, "challenge"), .user_id = "u", .user_verification = "discouraged",
                        .cred_params = supported_credential_parameters()};
    auto cred = verifier->CreateCredential(user, *parsed, session);
    // Details are compared exactly, and "" stands for acceptance.
    EXPECT_EQ(cred ? "" : cred.error().details, expected) << offset.count();
  }
}

}  // namespace
}  // namespace vost::authwebauthn
