// The passkey service: configuration, shared ceremony steps, bootstrap, recovery, readiness.
#include "web/authwebauthn/service/service.hpp"

#include <boost/url/parse.hpp>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/rules.hpp"
#include "web/auth/service.hpp"

namespace vost::authwebauthn {

using namespace std::chrono_literals;

namespace {

// Inactive accounts get the unauthenticated kind with the shared auth message, the same kind a
// refused assertion gets.
std::unexpected<Error> not_active() { return fail(std::string(auth::kAccountNotActive), ErrorKind::unauthenticated); }

// Both bounds are inclusive: with lo 1min and hi 5min, a LoginTTL of exactly 5 minutes passes and
// 5 minutes plus 1ns fails.
bool in(std::chrono::nanoseconds d, std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) {
  return d >= lo && d <= hi;
}

// Only an exact zero takes the default, so a negative duration survives here and is then refused
// by the range check in New.
void or_default(std::chrono::nanoseconds& d, std::chrono::nanoseconds def) {
  if (d.count() == 0) d = def;
}

// Scheme exactly "https", host equal to the RP ID, and nothing else: no port, user
// information, path (not even "/"), query or fragment.
bool exact_origin(std::string_view origin, std::string_view rp_id) {
  auto u = boost::urls::parse_absolute_uri(origin);
  if (!u) return false;
  return u->scheme() == "https" && u->has_authority() && !u->has_userinfo() && !u->has_port() &&
         u->encoded_host() == rp_id && u->encoded_path().empty() && !u->has_query() && !u->has_fragment();
}

// ^[A-Za-z0-9][A-Za-z0-9_.-]{2,63}$
bool valid_username(std::string_view name) {
  // Examples: "ab" is too short, "_ops" starts with a non-alphanumeric, "a.b-c" passes; the
  // 64-byte limit is one leading character plus at most 63 more.
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.size() < 3 || name.size() > 64 || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

// Checks run in order: both pointers, origin against RP ID, display name, defaults, ranges, then
// the verifier; the Service keeps references to the repository and the auth service, so both must
// outlive it.
Result<std::unique_ptr<Service>> New(Repository* repository, auth::Service* sessions, ServiceConfig c) {
  if (!repository || !sessions) return fail("authwebauthn: repository and auth service are required", ErrorKind::invalid);
  if (text::trim_space(c.RPID).empty() || text::trim_space(c.Origin).empty())
    return fail("authwebauthn: relying-party ID and origin are required", ErrorKind::invalid);
  if (!exact_origin(c.Origin, c.RPID))
    return fail("authwebauthn: origin must be the exact HTTPS relying-party origin", ErrorKind::invalid);
  // The trimmed name is stored back, so the verifier receives it without surrounding spaces; the
  // 80 limit counts bytes, not characters.
  c.RPDisplayName = std::string(text::trim_space(c.RPDisplayName));
  if (c.RPDisplayName.empty() || c.RPDisplayName.size() > 80)
    return fail("authwebauthn: relying-party display name is invalid", ErrorKind::invalid);

  or_default(c.EnrollmentLifetime, 15min);
  or_default(c.RegistrationTTL, 5min);
  or_default(c.LoginTTL, 2min);
  or_default(c.ApprovalTTL, 90s);
  or_default(c.SessionLifetime, 12h);
  // As with the durations, only zero takes the default; a negative count is kept and fails the
  // range check below.
  if (c.RequiredCredentialCount == 0) c.RequiredCredentialCount = 2;
  if (!in(c.EnrollmentLifetime, 1min, 60min) || !in(c.RegistrationTTL, 1min, 10min) || !in(c.LoginTTL, 1min, 5min) ||
      !in(c.ApprovalTTL, 30s, 2min) || !in(c.SessionLifetime, 5min, std::chrono::hours(24 * 30)) ||
      c.RequiredCredentialCount < 1 || c.RequiredCredentialCount > 8)
    return fail("authwebauthn: lifetime or credential-count policy is invalid", ErrorKind::invalid);
  // Null sources are replaced once here, and the same clock and randomness are then handed to the
  // verifier, so both always agree.
  c.Random = or_system(std::move(c.Random));
  c.Now = or_system(std::move(c.Now));

  Config vc;
  vc.rp_id = c.RPID;
  vc.rp_display_name = c.RPDisplayName;
  vc.rp_origins = {c.Origin};
  vc.attestation_preference = "none";
  vc.authenticator_selection = AuthenticatorSelection{};  // resident key and user verification required
  // duration_cast truncates, so any sub-millisecond part of a TTL is dropped from the timeout the
  // verifier gets.
  vc.login_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.LoginTTL);
  vc.registration_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.RegistrationTTL);
  vc.now = c.Now;
  vc.random = c.Random;
  auto verifier = Verifier::New(std::move(vc));
  if (!verifier) return fail("authwebauthn: configure verifier", verifier.error());
  return std::unique_ptr<Service>(new Service(*repository, *sessions, std::move(c), std::move(*verifier)));
}

// Every random value of the service is drawn here, so a failing source always surfaces with the
// same message wrapped around its error.
Result<std::string> Service::token(std::size_t n) const {
  auto t = random_token(config_.Random, n);
  if (!t) return fail("authwebauthn: secure randomness unavailable", t.error());
  return t;
}

// Each event gets its own random ID from token(18); the sixth member is left empty, and the
// caller's time is used so the event shares the timestamp of the change it records.
Result<auth::AuditEvent> Service::audit(std::string_view action, std::string_view type, std::string_view resource,
                                        std::string_view actor, std::string summary, Time now) const {
  auto id = token(18);
  if (!id) return fail(id.error());
  return auth::AuditEvent{std::move(*id), std::string(actor),    std::string(action), std::string(type),
                          std::string(resource), std::string(), std::move(summary), now};
}

// Only the SHA-256 of the ceremony token is stored; the plain token goes back to the browser in
// BeginResult, and take_ceremony hashes it again to find the row.
Result<BeginResult> Service::store_ceremony(std::string_view kind, std::string_view user_id, std::string_view label,
                                            const Ceremony& ceremony, std::string_view binding_digest,
                                            std::chrono::nanoseconds lifetime, std::string drawn) const {
  // A caller that drew the token itself passes it in; an empty string means a fresh one is drawn
  // with token(32).
  Result<std::string> ceremony_token = drawn.empty() ? token(32) : Result<std::string>(std::move(drawn));
  if (!ceremony_token) return fail(ceremony_token.error());
  Time now = config_.Now();
  Time expires = now + lifetime;
  SessionData session = ceremony.session;
  // The session's own expiry is set to the row's expiry, so the verifier and the store see the
  // same deadline.
  session.expires = expires;
  CeremonyRecord row;
  row.Digest = crypto::sha256_bytes(*ceremony_token);
  row.Kind = std::string(kind);
  row.UserID = std::string(user_id);
  row.Label = std::string(label);
  row.SessionData = encode_session_data(session);
  // A missing binding is stored as 32 zero bytes, keeping every row at the 32-byte BindingDigest
  // that take_ceremony checks for.
  row.BindingDigest = binding_digest.empty() ? std::string(32, '\0') : std::string(binding_digest);
  row.CreatedAt = now;
  row.ExpiresAt = expires;
  // If the store refuses the row, no token is returned, so the browser never holds a token that
  // has no row.
  if (auto st = repo_.CreateCeremony(row); !st) return fail(st.error());
  return BeginResult{std::move(*ceremony_token), json::encode(ceremony.options), expires};
}

Result<CeremonyRecord> Service::take_ceremony(std::string_view ceremony_token, std::string_view kind) const {
  auto missing = [] { return fail(std::string(kCeremonyNotFound), ErrorKind::not_found); };
  // Tokens shorter than 32 or longer than 128 characters, or not base64url, are answered as not
  // found without touching the store.
  if (ceremony_token.size() < 32 || ceremony_token.size() > 128 || !encoding::decode_base64url(ceremony_token))
    return missing();
  auto row = repo_.TakeCeremony(crypto::sha256_bytes(ceremony_token));
  // A store not_found becomes the service's ceremony message and other store errors pass through;
  // after the take, a wrong kind, a bad binding size or a finish at or after ExpiresAt (now must
  // be strictly earlier) all return the same not-found error.
  if (!row) return row.error().is(ErrorKind::not_found) ? missing() : fail(row.error());
  // The row is gone whatever is decided below.
  if (row->BindingDigest.size() != 32 || !(config_.Now() < row->ExpiresAt) || row->Kind != kind) return missing();
  return row;
}

// Builds the verifier's view of an account: ID, username and display name, plus every stored
// passkey decoded from its JSON in store order.
Result<Service::Account> Service::load_account(std::string_view user_id) const {
  auto user = repo_.UserByID(user_id);
  if (!user) return fail(user.error());
  // Checked before any credential is read, so an inactive account fails unauthenticated after one
  // lookup.
  if (user->Status != "active") return not_active();
  auto rows = repo_.CredentialsByUserID(user->ID);
  if (!rows) return fail(rows.error());
  auto v = std::make_shared<BasicUser>();
  v->id = user->ID;
  v->name = user->Username;
  v->display_name = user->DisplayName;
  for (const auto& row : *rows) {
    auto cred = decode_credential(row.Data);
    // One undecodable record, or one with an empty ID, fails the whole load instead of being
    // skipped.
    if (!cred || cred->id.empty()) return fail("authwebauthn: stored credential is invalid");
    v->credentials.push_back(std::move(*cred));
  }
  return Account{std::move(*user), std::move(v)};
}

// Stores the credential as the verifier returned it after an assertion, with the current time as
// its last use.
Status Service::persist_used(const Credential& used, std::string_view user_id) const {
  return repo_.UpdateCredential(used.id, user_id, encode_credential(used), config_.Now());
}

Result<Enrollment> Service::Bootstrap(std::string_view username, std::string_view email,
                                      std::string_view display_name) const {
  std::string name(text::trim_space(username)), mail(text::trim_space(email)), display(text::trim_space(display_name));
  // Inputs are checked after trimming; the email check only asks for a non-empty value of at most
  // 320 bytes containing '@'.
  if (!valid_username(name) || mail.empty() || mail.size() > 320 || mail.find('@') == std::string::npos ||
      display.empty() || display.size() > 128)
    return fail("authwebauthn: invalid user", ErrorKind::invalid);
  // The account ID and the enrollment token are separate draws; only the token's SHA-256 is
  // stored, so the returned Enrollment holds the only plain copy.
  auto user_id = token(18);
  if (!user_id) return fail(user_id.error());
  auto enrollment = token(32);
  if (!enrollment) return fail(enrollment.error());
  Time now = config_.Now();
  EnrollmentToken row{crypto::sha256_bytes(*enrollment), *user_id, now, now + config_.EnrollmentLifetime};
  auth::User user{*user_id, name, mail, display, "active", now, now, false};
  auto a = audit("auth.passkey.bootstrap", "user", *user_id, "",
                 "A local administrator created a passkey-only account and one-time enrollment token.", now);
  if (!a) return fail(a.error());
  // The user, its enrollment token and the audit event go to the store in a single call.
  if (auto st = repo_.CreatePasskeyUser(user, row, *a); !st) return fail(st.error());
  return Enrollment{std::move(*enrollment), std::move(user)};
}

Result<Enrollment> Service::Recover(std::string_view identifier, std::string_view reason) const {
  std::string id(text::trim_space(identifier)), why(text::trim_space(reason));
  // The reason is appended to the audit summary, so NUL, CR and LF are refused; the explicit
  // length 3 is needed because a plain "\0\r\n" literal would end at the NUL.
  if (id.empty() || id.size() > 320 || why.empty() || why.size() > 240 ||
      why.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return fail("authwebauthn: recovery identifier and bounded reason are required", ErrorKind::invalid);
  // The account is read first to refuse inactive accounts and to key the token and audit event by
  // its ID; RecoverUser then looks the account up again by the same identifier.
  auto user = repo_.UserByIdentifier(id);
  if (!user) return fail(user.error());
  if (user->Status != "active") return not_active();
  auto enrollment = token(32);
  if (!enrollment) return fail(enrollment.error());
  Time now = config_.Now();
  EnrollmentToken row{crypto::sha256_bytes(*enrollment), user->ID, now, now + config_.EnrollmentLifetime};
  auto a = audit("auth.passkey.recovery", "user", user->ID, "",
                 "A local administrator revoked sessions and issued a one-time passkey enrollment token. Reason: " + why,
                 now);
  if (!a) return fail(a.error());
  auto recovered = repo_.RecoverUser(id, row, *a);
  if (!recovered) return fail(recovered.error());
  // The user returned is the one RecoverUser reports, not the one read above.
  return Enrollment{std::move(*enrollment), std::move(*recovered)};
}

Status Service::RequireReady(std::string_view user_id) const {
  auto n = repo_.CredentialCount(user_id);
  if (!n) return fail(n.error());
  // With the default of 2, an account holding one passkey gets forbidden with the kNotReady
  // message.
  if (*n < config_.RequiredCredentialCount) return fail(std::string(kNotReady), ErrorKind::forbidden);
  return {};
}

Result<std::vector<CredentialSummary>> Service::CredentialSummaries(std::string_view user_id) const {
  auto rows = repo_.CredentialsByUserID(user_id);
  if (!rows) return fail(rows.error());
  std::vector<CredentialSummary> out;
  for (auto& row : *rows) {
    CredentialSummary s{std::move(row.ID), std::move(row.Label), row.CreatedAt, std::nullopt};
    // LastUsedAt is copied only when auth::IsSet reports the stored time as set, so an unused
    // passkey shows no last use.
    if (auth::IsSet(row.LastUsedAt)) s.LastUsedAt = row.LastUsedAt;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vost::authwebauthn
