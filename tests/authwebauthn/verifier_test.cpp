// Ceremonies end to end with the software authenticator: options, the checks of registration and
// assertion (one failing case each, in tables), counters, flags and discoverable logins.
#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "web/authwebauthn/cose.hpp"
#include "web/authwebauthn/testing/soft_authenticator.hpp"
#include "web/authwebauthn/verifier.hpp"

namespace vost::authwebauthn {
namespace {

using testing::Attestation;
using testing::SoftAuthenticator;

// These match the soft authenticator's RP ID and origin, so unmodified ceremonies pass the origin
// and RP hash checks.
const std::string rp = "example.org";
const std::string origin = "https://example.org";
// Every session expiry and timeout below is measured from this fixed instant through
// `Config::now`.
const Time now = from_unix_seconds(1'800'000'000);

// The timeouts chosen here appear as 120000 and 300000 ms in the encoded options. `value()` throws
// if the configuration were ever rejected.
Verifier make_verifier() {
  Config c;
  c.rp_id = rp;
  c.rp_display_name = "Quarnel Vost Console";
  c.rp_origins = {origin};
  c.login_timeout = std::chrono::minutes(2);
  c.registration_timeout = std::chrono::minutes(5);
  c.now = [] { return now; };
  return Verifier::New(c).value();
}

// `value()` throws if the authenticator cannot be made for the requested algorithm.
SoftAuthenticator make_authenticator(std::int64_t alg = cose::ES256) { return SoftAuthenticator::create(rp, origin, alg).value(); }

// The ID is what the user entity carries, base64url-encoded, in creation options, and what
// sessions bind to.
BasicUser make_user(std::string id = "user-1") {
  BasicUser u;
  u.id = std::move(id);
  u.name = "alice";
  u.display_name = "Alice";
  return u;
}

// Info is appended only when present, so expected fragments can be matched against details alone.
std::string describe(const ProtocolError& e) { return e.details + (e.info.empty() ? "" : " | " + e.info); }

// Registers a with the verifier and returns the stored record.
Credential enroll(const Verifier& v, const BasicUser& user, const SoftAuthenticator& a) {
  // Only ES256 is offered and packed self-attestation is used, the path the assertion tests build
  // on.
  auto begin = v.BeginMediatedRegistration(user, {.credential_parameters = {{"public-key", cose::ES256}}});
  EXPECT_TRUE(begin);
  auto body = a.registration_response(begin->options.at("challenge").as_string(), Attestation::packed_self);
  EXPECT_TRUE(body);
  auto parsed = ParseCredentialCreationResponseBytes(*body);
  EXPECT_TRUE(parsed) << describe(parsed.error());
  auto cred = v.CreateCredential(user, *parsed, begin->session);
  EXPECT_TRUE(cred) << describe(cred.error());
  // Failures are EXPECTs rather than ASSERTs, so a failed enrolment still returns an empty
  // Credential and the caller continues.
  return cred.value_or(Credential{});
}

TEST(Options, CreationAndRequestOptionsAreExactlyAsListed) {
  Verifier v = make_verifier();
  BasicUser user = make_user();
  // A fixed challenge keeps the encoded options byte-for-byte reproducible.
  std::string challenge(32, '\x01');
  auto reg = v.BeginMediatedRegistration(user, {.challenge = challenge,
                                                .credential_parameters = {{"public-key", cose::ES256}},
                                                .resident_key = "required",
                                                .conveyance = "none"});
  ASSERT_TRUE(reg);
  std::string c64 = encoding::base64url(challenge);
  // Exact text equality also pins key order, the timeout from registration_timeout and
  // `requireResidentKey` following `residentKey`.
  EXPECT_EQ(json::encode(reg->options),
            R"({"rp":{"name":"Quarnel Vost Console","id":"example.org"},"user":{"name":"alice","displayName":"Alice","id":"dXNlci0x"},)"
            R"("challenge":")" + c64 + R"(","pubKeyCredParams":[{"type":"public-key","alg":-7}],"timeout":300000,)"
            R"("authenticatorSelection":{"requireResidentKey":true,"residentKey":"required","userVerification":"required"},"attestation":"none"})");
  // The session keeps the challenge in its base64url form, the same text the client data will
  // carry.
  EXPECT_EQ(reg->session.challenge, c64);
  EXPECT_EQ(reg->session.user_id, "user-1");
  EXPECT_EQ(reg->session.user_verification, "required");
  ASSERT_EQ(reg->session.cred_params.size(), 1u);
  EXPECT_TRUE(reg->session.allowed_credentials.empty());

  // A non-discoverable login needs at least one credential on the user.
  EXPECT_EQ(v.BeginMediatedLogin(user).error().details, "Found no credentials for user");
  Credential a, b;
  a.id = "credential-a";
  // Only credential-a has transports, and credential-b's entry in the expected JSON has no
  // "transports" key, so empty lists are left out.
  a.transport = {"internal", "hybrid"};
  b.id = "credential-b";
  user.credentials = {a, b};
  auto login = v.BeginMediatedLogin(user, {.challenge = challenge});
  ASSERT_TRUE(login);
  EXPECT_EQ(json::encode(login->options),
            R"({"challenge":")" + c64 + R"(","timeout":120000,"rpId":"example.org","allowCredentials":[)"
            R"({"type":"public-key","id":"Y3JlZGVudGlhbC1h","transports":["internal","hybrid"]},{"type":"public-key","id":"Y3JlZGVudGlhbC1i"}],)"
            R"("userVerification":"required"})");
  EXPECT_EQ(login->session.user_id, "user-1");
  EXPECT_EQ(login->session.allowed_credentials, (std::vector<std::string>{"credential-a", "credential-b"}));

  // A discoverable login binds no user and lists no credentials. Its challenge is drawn by the
  // verifier, so only its decoded length, 32 bytes, is checked.
  auto discoverable = v.BeginDiscoverableMediatedLogin();
  ASSERT_TRUE(discoverable);
  EXPECT_TRUE(discoverable->options.at("allowCredentials").as_array().empty());
  EXPECT_TRUE(discoverable->session.user_id.empty());
  auto drawn = encoding::decode_base64url(discoverable->options.at("challenge").as_string());
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->size(), 32u);
}

TEST(Options, ConfigurationRules) {
  struct Case {
    std::string rp_id;
    std::vector<std::string> origins;
    std::string error;
  };
  // Single-label names such as "intranet" are refused, while "localhost" and IPv4 and IPv6
  // literals are accepted. An empty error means the configuration is accepted.
  const Case cases[] = {
      {"example.org", {}, "must provide at least one value to the 'RPOrigins' field"},
      {"", {origin}, "field 'RPID' is not a valid domain string: empty value provided"},
      {"https://example.org", {origin}, "field 'RPID' is not a valid domain string: the scheme component must be empty"},
      {"example.org:443", {origin}, "field 'RPID' is not a valid domain string: the port component must be empty"},
      {"example.org/x", {origin}, "field 'RPID' is not a valid domain string: the path component must be empty"},
      {"example.org?a", {origin}, "field 'RPID' is not a valid domain string: the query component must be empty"},
      {"example.org#a", {origin}, "field 'RPID' is not a valid domain string: the fragment component must be empty"},
      {"intranet", {origin}, "field 'RPID' is not a valid domain string: the domain component must actually be a domain"},
      {"localhost", {origin}, ""},
      {"192.0.2.7", {origin}, ""},
      {"::1", {origin}, ""},
  };
  // An accepted configuration maps to "", so one comparison covers both outcomes.
  for (const auto& c : cases) {
    auto v = Verifier::New(Config{.rp_id = c.rp_id, .rp_origins = c.origins});
    EXPECT_EQ(v ? "" : v.error().message, c.error) << c.rp_id;
  }
  // Timeouts default to 300 s, or 120 s when user verification is discouraged.
  auto def = Verifier::New(Config{.rp_id = rp, .rp_origins = {origin}});
  ASSERT_TRUE(def);
  // With no timeouts configured, the default applies: 300000 ms unless user verification is
  // discouraged.
  EXPECT_EQ(def->config().login_timeout, std::chrono::milliseconds(300'000));
  Config discouraged{.rp_id = rp, .rp_origins = {origin}};
  discouraged.authenticator_selection.user_verification = "discouraged";
  // Discouraging user verification lowers the default registration timeout to 120000 ms.
  EXPECT_EQ(Verifier::New(discouraged)->config().registration_timeout, std::chrono::milliseconds(120'000));
}

TEST(Registration, BuildsTheRecord) {
  Verifier v = make_verifier();
  BasicUser user = make_user();
  SoftAuthenticator a = make_authenticator();
  // A non-zero count and a distinct AAGUID show that both are copied from the authenticator data
  // into the record.
  a.sign_count = 3;
  a.aaguid = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  // Each format gets a new registration session but the same authenticator, so the credential ID
  // and key are the same in both passes.
  for (auto att : {Attestation::none, Attestation::packed_self}) {
    auto begin = v.BeginMediatedRegistration(user, {.credential_parameters = {{"public-key", cose::ES256}}});
    ASSERT_TRUE(begin);
    auto body = a.registration_response(begin->options.at("challenge").as_string(), att);
    ASSERT_TRUE(body);
    auto parsed = ParseCredentialCreationResponseBytes(*body);
    ASSERT_TRUE(parsed);
    auto cred = v.CreateCredential(user, *parsed, begin->session);
    ASSERT_TRUE(cred) << describe(cred.error());
    EXPECT_EQ(cred->id, a.credential_id);
    EXPECT_EQ(cred->public_key, a.cose_public_key());
    EXPECT_EQ(cred->attestation_format, att == Attestation::none ? "none" : "packed");
    EXPECT_EQ(cred->attestation_type, att == Attestation::none ? "none" : "self");
    // Transports and the "platform" attachment come from what the soft authenticator reports in
    // its response.
    EXPECT_EQ(cred->transport, (std::vector<std::string>{"internal", "hybrid"}));
    EXPECT_TRUE(cred->flags.user_present && cred->flags.user_verified);
    EXPECT_FALSE(cred->flags.backup_eligible || cred->flags.backup_state);
    EXPECT_EQ(cred->authenticator.aaguid, a.aaguid);
    EXPECT_EQ(cred->authenticator.sign_count, 3u);
    EXPECT_EQ(cred->authenticator.attachment, "platform");
    // The stored client data hash is SHA-256 over the raw client data JSON, not over a re-encoded
    // form.
    EXPECT_EQ(cred->attestation.client_data_hash, crypto::sha256_bytes(parsed->client_data_json));
    EXPECT_EQ(cred->attestation.object, parsed->attestation_object_raw);
    EXPECT_EQ(cred->attestation.authenticator_data, parsed->attestation_object.raw_auth_data);
    EXPECT_EQ(cred->attestation.public_key_algorithm, cose::ES256);
  }
}

// One failing case per registration check. Each case starts from a valid packed self-attested
// response: `setup` changes the authenticator or the session before the response is made,
// `tamper` changes the made response, which is signed again unless `resign` is cleared.
struct RegistrationCase {
  // Defaults give a valid ES256 user and authenticator. Setup functions replace them where a row
  // needs to.
  BasicUser user = make_user();
  SoftAuthenticator authenticator = make_authenticator();
  SessionData session;
  testing::RegistrationParts parts;
  // Defaults to signing again after tampering, so only the targeted check fails. Rows that tamper
  // with the signature or statement turn it off.
  bool resign = true;
};

TEST(Registration, EveryCheckHasAFailingCase) {
  using Change = std::function<void(RegistrationCase&)>;
  // Replaces the first occurrence of `from`. The text must be present, because `replace` at `npos`
  // throws `std::out_of_range`.
  auto client = [](std::string from, std::string to) -> Change {
    return [from, to](RegistrationCase& c) {
      auto& j = c.parts.client_data_json;
      j.replace(j.find(from), from.size(), to);
    };
  };
  struct Row {
    const char* name;
    Change setup, tamper;
    std::string error;
  };
  // Every row must be rejected, and its error fragment is looked for anywhere in the joined
  // details and info. The "top origin" and "token binding" rows swap out the `crossOrigin` member,
  // so the text they replace must be in the client data.
  const Row rows[] = {
      {"session of another user", [](auto& c) { c.session.user_id = "user-2"; }, {}, "ID mismatch for User and Session"},
      {"expired session", [](auto& c) { c.session.expires = now - std::chrono::seconds(1); }, {}, "Session has Expired"},
      {"ceremony type", {}, client("webauthn.create", "webauthn.get"), "Error validating ceremony type"},
      {"challenge", [](auto& c) { c.session.challenge = encoding::base64url(std::string(32, 'x')); }, {}, "Error validating challenge"},
      {"origin of another host", {}, client("https://example.org", "https://evil.example"), "Error validating origin"},
      {"origin with another port", {}, client("https://example.org", "https://example.org:8443"), "Error validating origin"},
      {"origin with another scheme", {}, client("https://example.org", "http://example.org"), "Error validating origin"},
      {"cross origin", {}, client("\"crossOrigin\":false", "\"crossOrigin\":true"), "Error validating cross origin"},
      {"top origin", {}, client("\"crossOrigin\":false", "\"topOrigin\":\"https://example.org\""), "Error validating top origin"},
      {"token binding status", {}, client("\"crossOrigin\":false", "\"tokenBinding\":{\"status\":\"bound\"}"),
       "Invalid token binding status"},
      {"RP ID hash", [](auto& c) { c.authenticator.rp_id = "other.org"; }, {}, "RP Hash mismatch"},
      {"user presence", [](auto& c) { c.authenticator.flags = flag::user_verified; }, {}, "User presence flag not set"},
      {"user verification", [](auto& c) { c.authenticator.flags = flag::user_present; }, {}, "User verification required"},
      {"attested credential data", {}, [](auto& c) { c.parts.authenticator_data = c.authenticator.authenticator_data(false); },
       "Attestation missing attested credential data flag"},
      {"bytes after the authenticator data", {}, [](auto& c) { c.parts.authenticator_data += '\0'; }, "Error unmarshalling auth data"},
      {"algorithm not offered", [](auto& c) { c.session.cred_params = {{"public-key", cose::ES384}}; }, {},
       "Credential public key algorithm not supported"},
      {"none with a statement", {}, [](auto& c) { c.parts.format = "none"; }, "Attestation format none with attestation present"},
      {"unknown format", {}, [](auto& c) { c.parts.format = "bogus"; }, "Attestation format bogus is unsupported"},
      {"self attestation algorithm", {},
       [](auto& c) {
         // The algorithm in the statement becomes ES384 while the credential key stays ES256. The
         // statement is kept unsigned so the change survives.
         c.resign = false;
         c.parts.statement.items[1] = cbor::Value::integer(cose::ES384);
       },
       "Self attestation algorithm does not match the credential key"},
      {"self attestation signature", {},
       [](auto& c) {
         c.resign = false;
         // Flipping the last bit of the signature bytes, with no new signature, leaves a
         // well-formed but wrong signature.
         c.parts.statement.items[3].data.back() ^= 1;
       },
       "Signature validation error"},
      {"ECDAA", {},
       [](auto& c) {
         c.resign = false;
         // Adding an "ecdaaKeyId" entry alongside the others selects the ECDAA path the verifier
         // refuses.
         c.parts.statement.items.push_back(cbor::Value::text_string("ecdaaKeyId"));
         c.parts.statement.items.push_back(cbor::Value::byte_string("k"));
       },
       "ECDAA attestation is not implemented"},
  };
  Verifier v = make_verifier();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh case per row keeps one row's setup from leaking into the next.
    RegistrationCase c;
    auto begin = v.BeginMediatedRegistration(c.user, {.credential_parameters = {{"public-key", cose::ES256}}});
    ASSERT_TRUE(begin);
    c.session = begin->session;
    // Expiry is reset to five minutes after `now`, so only the "expired session" setup, which runs
    // after this, makes the session stale.
    c.session.expires = now + std::chrono::minutes(5);
    if (row.setup) row.setup(c);
    // Parts are built after setup, so changed flags or RP ID end up in the signed data. They use
    // the challenge from the options, so a row that changes the session's challenge produces a
    // mismatch.
    c.parts = c.authenticator.registration_parts(begin->options.at("challenge").as_string(), Attestation::packed_self).value();
    if (row.tamper) row.tamper(c);
    // Only "packed" statements are signed again. A row that switches the format to "none" keeps
    // its statement unsigned.
    if (c.resign && c.parts.format == "packed") {
      ASSERT_TRUE(c.authenticator.resign(c.parts));
    }
    auto parsed = ParseCredentialCreationResponseBytes(c.authenticator.registration_json(c.parts));
    // A parse failure counts as a rejection too, because some tampering, such as trailing bytes,
    // may be caught while parsing.
    Outcome<Credential> got = parsed ? v.CreateCredential(c.user, *parsed, c.session) : std::unexpected(parsed.error());
    ASSERT_FALSE(got) << "accepted";
    EXPECT_NE(describe(got.error()).find(row.error), std::string::npos) << describe(got.error());
  }
}

TEST(Registration, OriginMatchesByWebOrigin) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org", true},         {"https://example.org:443", true}, {"https://example.org/sign-in", true},
      {"HTTPS://EXAMPLE.ORG", true},         {"https://example.org:444", false}, {"https://sub.example.org", false},
      {"http://example.org", false},         {"android:apk-key-hash:abc", false},
  };
  // Scheme and host compare case-insensitively, an explicit default port equals none, and the path
  // is ignored. Another port, scheme or subdomain does not match.
  for (const auto& [o, accepted] : cases) EXPECT_EQ(origin_matches(o, {origin}), accepted) << o;
  // A non-URL origin, such as an Android APK key hash, matches only an identical entry.
  EXPECT_TRUE(origin_matches("android:apk-key-hash:abc", {"android:apk-key-hash:abc"}));
  // For "http", port 80 is the default, so the two forms match.
  EXPECT_TRUE(origin_matches("http://localhost", {"http://localhost:80"}));
}

TEST(Registration, Es384CredentialIsRefusedWhenOnlyEs256IsOffered) {
  Verifier v = make_verifier();
  BasicUser user = make_user();
  SoftAuthenticator a = make_authenticator(cose::ES384);
  auto begin = v.BeginMediatedRegistration(user, {.credential_parameters = {{"public-key", cose::ES256}}});
  // The authenticator's default attestation is used. The refusal comes from the key's algorithm
  // not being offered.
  auto parsed = ParseCredentialCreationResponseBytes(a.registration_response(begin->options.at("challenge").as_string()).value());
  ASSERT_TRUE(parsed);
  auto got = v.CreateCredential(user, *parsed, begin->session);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().details, "Credential public key algorithm not supported");
}

// A user with a registered soft authenticator and a second user with their own.
struct Accounts {
  Verifier v = make_verifier();
  SoftAuthenticator a = make_authenticator();
  SoftAuthenticator other = make_authenticator();
  BasicUser alice = make_user("alice-id");
  BasicUser bob = make_user("bob-id");

  // Each user is enrolled with their own authenticator, so the other credential is valid but
  // belongs to bob.
  Accounts() {
    alice.credentials = {enroll(v, alice, a)};
    bob.credentials = {enroll(v, bob, other)};
  }
};

// One failing case per assertion check, made as in the registration table.
struct AssertionCase {
  SoftAuthenticator authenticator;
  BasicUser user;
  SessionData session;
  testing::AssertionParts parts;
  // Passed to the authenticator as the response's user handle. It names alice by default, so only
  // the user-handle row changes it.
  std::string user_handle = "alice-id";
  bool resign = true;
};

TEST(Assertion, EveryCheckHasAFailingCase) {
  Accounts acc;
  using Change = std::function<void(AssertionCase&)>;
  struct Row {
    const char* name;
    Change setup, tamper;
    std::string error;
    // Session and ownership rows override this with `invalid_request`, and the signature and
    // challenge rows with their own types.
    std::string_view type = error_type::verification_error;
  };
  // Rows are checked in the order the verifier runs its checks only insofar as each one breaks a
  // single check. Setup runs before the assertion is made, tamper after.
  const Row rows[] = {
      {"session of another user", [](auto& c) { c.session.user_id = "bob-id"; }, {}, "ID mismatch for User and Session",
       error_type::invalid_request},
      {"expired session", [](auto& c) { c.session.expires = now - std::chrono::seconds(1); }, {}, "Session has Expired",
       error_type::invalid_request},
      {"allowed list names a credential of another user",
       [&](auto& c) { c.session.allowed_credentials.push_back(acc.bob.credentials[0].id); }, {},
       "User does not own all credentials from the allowed credential list", error_type::invalid_request},
      {"credential of another user, validly signed", [&](auto& c) { c.authenticator = acc.other; }, {},
       "The credential ID provided is not owned by the user", error_type::invalid_request},
      {"credential not on the allowed list",
       [](auto& c) {
         // A copy of alice's credential with a new ID is the only allowed one, so the credential
         // actually used is owned but not allowed.
         Credential spare = c.user.credentials[0];
         spare.id = "spare-credential-id";
         c.user.credentials.push_back(spare);
         c.session.allowed_credentials = {spare.id};
       },
       {}, "The credential ID provided is not in the sessions allowed credential list", error_type::invalid_request},
      {"user handle of another user", [](auto& c) { c.user_handle = "bob-id"; }, {}, "User handle and User ID do not match",
       error_type::invalid_request},
      {"unknown credential without an allowed list",
       [&](auto& c) {
         // With no allowed list, the other authenticator's credential, which is not among alice's,
         // reaches the lookup step and is not found.
         c.session.allowed_credentials.clear();
         c.authenticator = acc.other;
       },
       {}, "Unable to find the credential for the returned credential ID", error_type::invalid_request},
      {"ceremony type", {}, [](auto& c) { c.parts.client_data_json = c.authenticator.client_data("webauthn.create", c.session.challenge); },
       "Error validating ceremony type"},
      {"challenge", {}, [](auto& c) { c.session.challenge = encoding::base64url("another challenge"); }, "Error validating challenge",
       error_type::challenge_mismatch},
      {"origin", [](auto& c) { c.authenticator.origin = "https://evil.example"; }, {}, "Error validating origin"},
      {"RP ID hash", [](auto& c) { c.authenticator.rp_id = "evil.example"; }, {}, "RP Hash mismatch"},
      {"user presence", [](auto& c) { c.authenticator.flags = flag::user_verified; }, {}, "User presence flag not set"},
      {"user verification", [](auto& c) { c.authenticator.flags = flag::user_present; }, {}, "User verification required"},
      {"signature", {},
       [](auto& c) {
         c.resign = false;
         // In authenticator data, bytes 0–31 hold the RP ID hash and byte 32 the flags, so byte 33
         // is the first byte of the counter.
         c.parts.authenticator_data[33] ^= 1;  // counter changed after signing
       },
       "Error validating the assertion signature", error_type::invalid_signature},
      {"backup eligibility changed",
       [](auto& c) { c.authenticator.flags = flag::user_present | flag::user_verified | flag::backup_eligible; }, {},
       "Backup Eligible flag inconsistency detected during login validation"},
      {"backup state without eligibility",
       [](auto& c) { c.authenticator.flags = flag::user_present | flag::user_verified | flag::backup_state; }, {},
       "Backup State Flag is true but Backup Eligible flag is false which is invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The authenticator and user are copied from the accounts, so changes made by a row never
    // reach later rows.
    AssertionCase c{acc.a, acc.alice};
    auto begin = acc.v.BeginMediatedLogin(c.user);
    ASSERT_TRUE(begin);
    c.session = begin->session;
    if (row.setup) row.setup(c);
    // Built from the session challenge after setup. The "challenge" row changes the session
    // afterwards, in tamper, so the response carries the old one.
    c.parts = c.authenticator.assertion_parts(c.session.challenge, c.user_handle).value();
    if (row.tamper) row.tamper(c);
    if (c.resign) {
      ASSERT_TRUE(c.authenticator.resign(c.parts));
    }
    auto parsed = ParseCredentialRequestResponseBytes(c.authenticator.assertion_json(c.parts));
    ASSERT_TRUE(parsed);
    auto got = acc.v.ValidateLogin(c.user, *parsed, c.session);
    ASSERT_FALSE(got) << "accepted";
    // The error must begin with the fragment, which is stricter than the registration table's
    // substring match.
    EXPECT_EQ(describe(got.error()).find(row.error), 0u) << describe(got.error());
    EXPECT_EQ(got.error().type, row.type);
  }
}

TEST(Assertion, CounterWarnsOnCloneWithoutFailing) {
  Accounts acc;
  struct Row {
    std::uint32_t stored, response;
    bool warning;
    std::uint32_t after;
  };
  // Rows are stored, response, warning, count after. A response count at or below a non-zero
  // stored count warns and keeps the stored count (7→5, 7→7). Both counts zero is no warning, and
  // any growth updates the count (7→8, 0→1).
  const Row rows[] = {{7, 5, true, 7}, {7, 7, true, 7}, {0, 0, false, 0}, {7, 8, false, 8}, {0, 1, false, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.stored) + " then " + std::to_string(row.response));
    // Each row works on a copy of alice, so one row's stored count does not carry into the next.
    BasicUser user = acc.alice;
    user.credentials[0].authenticator.sign_count = row.stored;
    acc.a.sign_count = row.response;
    auto begin = acc.v.BeginMediatedLogin(user);
    // An empty user handle is accepted here because the session is already bound to the user.
    auto parsed = ParseCredentialRequestResponseBytes(acc.a.assertion_response(begin->session.challenge, "").value());
    auto got = acc.v.ValidateLogin(user, *parsed, begin->session);
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(got->authenticator.clone_warning, row.warning);
    EXPECT_EQ(got->authenticator.sign_count, row.after);
  }
  // A warning, once set, stays on the record.
  BasicUser user = acc.alice;
  user.credentials[0].authenticator.clone_warning = true;
  // A growing count still updates the stored value while the warning stays set.
  acc.a.sign_count = 100;
  auto begin = acc.v.BeginMediatedLogin(user);
  auto got = acc.v.ValidateLogin(user, ParseCredentialRequestResponseBytes(acc.a.assertion_response(begin->session.challenge, "").value()).value(),
                                 begin->session);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->authenticator.clone_warning);
  EXPECT_EQ(got->authenticator.sign_count, 100u);
}

TEST(Assertion, FlagsOfTheRecordFollowTheResponse) {
  Accounts acc;
  BasicUser user = acc.alice;
  // The stored record is backup-eligible, so a response with BE set passes the consistency check.
  user.credentials[0].flags.backup_eligible = true;
  acc.a.flags = flag::user_present | flag::user_verified | flag::backup_eligible | flag::backup_state;
  auto begin = acc.v.BeginMediatedLogin(user);
  auto got = acc.v.ValidateLogin(user, ParseCredentialRequestResponseBytes(acc.a.assertion_response(begin->session.challenge, "alice-id").value()).value(),
                                 begin->session);
  ASSERT_TRUE(got) << describe(got.error());
  EXPECT_TRUE(got->flags.user_present && got->flags.user_verified && got->flags.backup_eligible && got->flags.backup_state);
}

TEST(Assertion, DiscoverableLogin) {
  Accounts acc;
  auto alice = std::make_shared<BasicUser>(acc.alice);
  std::string seen_id, seen_handle;
  // Records what the verifier passes to it, and finds only "alice-id". Any other handle gives a
  // not-found error that the verifier wraps.
  DiscoverableUserHandler lookup = [&](std::string_view id, std::string_view handle) -> Result<std::shared_ptr<const User>> {
    seen_id = id;
    seen_handle = handle;
    if (handle != "alice-id") return fail("credential not found", ErrorKind::not_found);
    return alice;
  };
  auto begin = acc.v.BeginDiscoverableMediatedLogin();
  ASSERT_TRUE(begin);
  auto respond = [&](std::string_view handle) {
    return ParseCredentialRequestResponseBytes(acc.a.assertion_response(begin->session.challenge, handle).value()).value();
  };
  auto ok = acc.v.ValidatePasskeyLogin(lookup, respond("alice-id"), begin->session);
  ASSERT_TRUE(ok) << describe(ok.error());
  EXPECT_EQ(ok->user->WebAuthnID(), "alice-id");
  EXPECT_EQ(ok->credential.id, acc.a.credential_id);
  // The lookup receives the credential ID from the response, not a value taken from the session.
  EXPECT_EQ(seen_id, acc.a.credential_id);

  auto blank = acc.v.ValidatePasskeyLogin(lookup, respond(""), begin->session);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().details, "Client-side Discoverable Assertion was attempted with a blank User Handle");

  auto unknown = acc.v.ValidatePasskeyLogin(lookup, respond("mallory"), begin->session);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().details, "Failed to lookup Client-side Discoverable Credential: credential not found");

  // A session bound to a user is refused by the discoverable path even when everything else is
  // valid.
  SessionData bound = begin->session;
  bound.user_id = "alice-id";
  auto not_discoverable = acc.v.ValidatePasskeyLogin(lookup, respond("alice-id"), bound);
  ASSERT_FALSE(not_discoverable);
  EXPECT_EQ(not_discoverable.error().details, "Session was not initiated as a client-side discoverable login");

  // The lookup's user must be the one the handle names.
  DiscoverableUserHandler wrong = [&](std::string_view, std::string_view) -> Result<std::shared_ptr<const User>> {
    return std::make_shared<BasicUser>(acc.bob);
  };
  auto mismatch = acc.v.ValidatePasskeyLogin(wrong, respond("alice-id"), begin->session);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().details, "User handle and User ID do not match");
}

}  // namespace
}  // namespace vost::authwebauthn
