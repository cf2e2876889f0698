// The passkey service's ceremonies: enrollment, registration, login, approval and removal.
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "web/auth/rules.hpp"
#include "web/auth/service.hpp"
#include "web/authwebauthn/cose.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::authwebauthn {

namespace {

// Upper bound of 128 KiB on a posted browser response; response_size also rejects an empty one.
constexpr std::size_t kMaxResponse = 131072;
// A stored session longer than 64 KiB, or an empty one, is treated as invalid.
constexpr std::size_t kMaxSessionJSON = 65536;
// Bindings must be 32 to 32768 bytes inclusive. A removal binding (label, two NULs, user ID,
// encoded credential ID of at least 16 bytes) is always longer than the minimum.
constexpr std::size_t kMinBinding = 32;
constexpr std::size_t kMaxBinding = 32768;
// Names passkey removal and its format version; distinct from every operation approval label.
constexpr std::string_view kRemovalLabel = "vost-console passkey-removal v1";

bool response_size(std::string_view r) { return !r.empty() && r.size() <= kMaxResponse; }

// Every failure maps to one message, so callers cannot tell a size problem from a decode problem.
Result<SessionData> stored_session(std::string_view json) {
  auto invalid = [] { return fail("authwebauthn: stored ceremony is invalid"); };
  if (json.empty() || json.size() > kMaxSessionJSON) return invalid();
  auto s = decode_session_data(json);
  if (!s) return invalid();
  return s;
}

// Keeps the verifier's error as the cause under a service-level prefix.
template <class T>
std::unexpected<Error> wrap(std::string_view prefix, const Outcome<T>& o) {
  return fail(prefix, o.error().to_error());
}

// Failed authentication is reported as unauthenticated with a fixed message, giving no hint of
// which check failed.
std::unexpected<Error> refused(std::string_view message) { return fail(std::string(message), ErrorKind::unauthenticated); }

}  // namespace

// Example: user "u1" and credential bytes C give the label, NUL, "u1", NUL, base64url(C). The NULs
// separate the label, user and credential fields.
std::string Service::RemovalBinding(std::string_view user_id, std::string_view credential_id) {
  std::string b(kRemovalLabel);
  b += '\0';
  b += user_id;
  b += '\0';
  b += encoding::base64url(credential_id);
  return b;
}

// Tokens outside 32 to 128 characters, or not valid base64url, get the same not-found answer as an
// unknown token and never reach the repository. Valid tokens are looked up by their SHA-256
// digest.
Result<BeginResult> Service::BeginEnrollment(std::string_view enrollment_token, std::string_view label) const {
  if (enrollment_token.size() < 32 || enrollment_token.size() > 128 || !encoding::decode_base64url(enrollment_token))
    return fail(std::string(kEnrollmentTokenNotFound), ErrorKind::not_found);
  // Spent here, before any passkey is verified: a second use fails even if this one never finishes.
  auto user = repo_.ConsumeEnrollmentToken(crypto::sha256_bytes(enrollment_token), config_.Now());
  if (!user) return fail(user.error());
  return begin_registration(*user, label);
}

Result<BeginResult> Service::BeginRegistration(std::string_view user_id, std::string_view label) const {
  auto user = repo_.UserByID(user_id);
  if (!user) return fail(user.error());
  return begin_registration(*user, label);
}

// The label is trimmed and must pass auth::IsText with 1 to 80 characters. Registration here is
// pinned to ES256, a required resident key and no attestation, so passkeys enrolled this way are
// discoverable for BeginLogin.
Result<BeginResult> Service::begin_registration(const auth::User& user, std::string_view label) const {
  std::string name(text::trim_space(label));
  if (!auth::IsText(name, 1, 80)) return fail("authwebauthn: credential label is invalid", ErrorKind::invalid);
  auto account = load_account(user.ID);
  if (!account) return fail(account.error());
  auto challenge = random_bytes(config_.Random, 32);
  if (!challenge) return fail("authwebauthn: secure randomness unavailable", challenge.error());
  RegistrationOptions options;
  options.challenge = std::move(*challenge);
  options.credential_parameters = {CredentialParameter{"public-key", cose::ES256}};
  options.resident_key = "required";
  options.conveyance = "none";
  auto ceremony = verifier_.BeginMediatedRegistration(*account->Verifier, std::move(options));
  if (!ceremony) return wrap("authwebauthn: begin registration", ceremony);
  // The ceremony is stored with the user, the trimmed label and no binding digest, and expires
  // after RegistrationTTL.
  return store_ceremony("registration", account->User.ID, name, *ceremony, {}, config_.RegistrationTTL);
}

Result<CredentialRecord> Service::FinishRegistration(std::string_view ceremony_token,
                                                           std::string_view response) const {
  auto row = take_ceremony(ceremony_token, "registration");
  if (!row) return fail(row.error());
  auto invalid = [] { return fail("authwebauthn: registration response is invalid", ErrorKind::invalid); };
  if (!response_size(response)) return invalid();
  auto account = load_account(row->UserID);
  if (!account) return fail(account.error());
  auto session = stored_session(row->SessionData);
  if (!session) return fail(session.error());
  auto parsed = ParseCredentialCreationResponseBytes(response);
  // Every parse failure collapses to one invalid message.
  if (!parsed) return invalid();
  auto cred = verifier_.CreateCredential(*account->Verifier, *parsed, *session);
  if (!cred) return wrap("authwebauthn: verify registration", cred);
  // Checked after verification: the client-reported algorithm must also be ES256, not only the key
  // inside the authenticator data.
  if (parsed->public_key_algorithm != cose::ES256)
    return fail("authwebauthn: credential algorithm is unsupported", ErrorKind::invalid);

  Time now = config_.Now();
  // The credential is stored encoded, keyed by its raw ID, with the creation time and a
  // default-constructed Time as its last field.
  CredentialRecord saved{cred->id, row->UserID, row->Label, encode_credential(*cred), now, Time{}};
  auto a = audit("auth.passkey.add", "passkey", encoding::base64url(cred->id), row->UserID, "A passkey was enrolled.",
                 now);
  if (!a) return fail(a.error());
  // The audit entry is built first and handed to SaveCredential together with the record.
  if (auto st = repo_.SaveCredential(saved, *a); !st) return fail(st.error());
  return saved;
}

Result<BeginResult> Service::BeginLogin() const {
  auto challenge = random_bytes(config_.Random, 32);
  if (!challenge) return fail("authwebauthn: secure randomness unavailable", challenge.error());
  // Discoverable login: no user is named up front, and user verification is required.
  auto ceremony = verifier_.BeginDiscoverableMediatedLogin(LoginOptions{std::move(*challenge), "required"});
  if (!ceremony) return wrap("authwebauthn: begin login", ceremony);
  // Login ceremonies carry no user, label or binding digest.
  return store_ceremony("login", "", "", *ceremony, {}, config_.LoginTTL);
}

Result<LoginResult> Service::FinishLogin(std::string_view ceremony_token, std::string_view response) const {
  auto row = take_ceremony(ceremony_token, "login");
  if (!row) return fail(row.error());
  auto invalid = [] { return fail("authwebauthn: login response is invalid", ErrorKind::invalid); };
  if (!response_size(response)) return invalid();
  auto parsed = ParseCredentialRequestResponseBytes(response);
  if (!parsed) return invalid();
  auto session = stored_session(row->SessionData);
  if (!session) return fail(session.error());

  std::optional<Account> owner;
  // Called by the verifier with the credential's raw ID and the response's user handle. The handle
  // must equal the owning user's ID in constant time. A mismatch or a missing account answers not
  // found. On success the account is kept in owner for use after the verifier returns.
  auto lookup = [&](std::string_view raw_id, std::string_view user_handle) -> Result<std::shared_ptr<const User>> {
    auto not_found = [] { return fail(std::string(kCredentialNotFound), ErrorKind::not_found); };
    auto user = repo_.UserByCredentialID(raw_id);
    if (!user || !crypto::constant_time_equal(user_handle, user->ID)) return not_found();
    auto account = load_account(user->ID);
    if (!account) return not_found();
    owner = *account;
    return std::shared_ptr<const User>(account->Verifier);
  };
  auto login = verifier_.ValidatePasskeyLogin(lookup, *parsed, *session);
  // A failed validation and an empty owner give the same fixed refusal.
  if (!login || !owner) return refused("authwebauthn: authentication failed");
  // The credential's updated state is saved before a session is issued, so a persistence failure
  // issues no session.
  if (auto st = persist_used(login->credential, owner->User.ID); !st) return fail(st.error());
  auto issued = sessions_.IssueSession(owner->User.ID, config_.SessionLifetime);
  if (!issued) return fail(issued.error());
  return LoginResult{std::move(issued->Token), std::move(issued->Principal), login->credential.id,
                     login->credential.authenticator.clone_warning};
}

// The binding size is checked first, then the user must pass RequireReady, and only then is the
// account loaded.
Result<BeginResult> Service::BeginApproval(std::string_view user_id, std::string_view binding) const {
  if (binding.size() < kMinBinding || binding.size() > kMaxBinding)
    return fail("authwebauthn: operation binding is invalid", ErrorKind::invalid);
  if (auto st = RequireReady(user_id); !st) return fail(st.error());
  auto account = load_account(user_id);
  if (!account) return fail(account.error());
  // The challenge covers the exact bytes, so the signature alone proves what was approved; it
  // stays fresh through the ceremony's own random token, whose digest is the nonce.
  auto ceremony_token = token(32);
  if (!ceremony_token) return fail(ceremony_token.error());
  // Example: token T and binding B give SHA-256 over the prefix, a NUL, SHA-256(T) and SHA-256(B).
  // The evidence later recomputes this from its nonce and binding.
  std::string challenge = ApprovalChallenge(crypto::sha256_bytes(*ceremony_token), binding);
  auto ceremony = verifier_.BeginMediatedLogin(*account->Verifier, LoginOptions{std::move(challenge), "required"});
  if (!ceremony) return wrap("authwebauthn: begin approval", ceremony);
  // Only the binding's digest is stored with the ceremony. The token the nonce came from is passed
  // along for the stored ceremony.
  return store_ceremony("approval", account->User.ID, "", *ceremony, crypto::sha256_bytes(binding), config_.ApprovalTTL,
                        std::move(*ceremony_token));
}

Result<Approval> Service::FinishApproval(std::string_view ceremony_token, std::string_view binding,
                                         std::string_view response) const {
  auto row = take_ceremony(ceremony_token, "approval");
  if (!row) return fail(row.error());
  std::string digest = crypto::sha256_bytes(binding);
  // The caller must present the same bytes again. A different binding is refused before the
  // response is even parsed.
  if (!crypto::constant_time_equal(digest, row->BindingDigest)) return refused(kBindingMismatch);
  auto invalid = [] { return fail("authwebauthn: approval response is invalid", ErrorKind::invalid); };
  if (!response_size(response)) return invalid();
  auto parsed = ParseCredentialRequestResponseBytes(response);
  if (!parsed) return invalid();
  auto account = load_account(row->UserID);
  if (!account) return fail(account.error());
  auto session = stored_session(row->SessionData);
  if (!session) return fail(session.error());
  // Unlike discoverable login, the user comes from the ceremony row, so validation runs against
  // that account directly.
  auto used = verifier_.ValidateLogin(*account->Verifier, *parsed, *session);
  if (!used) return refused("authwebauthn: approval failed");
  if (auto st = persist_used(*used, account->User.ID); !st) return fail(st.error());
  // The evidence keeps the exact binding, the row's digest as nonce, the stored key and the raw
  // assertion bytes, so VerifyApprovalEvidence can recheck it later.
  ApprovalEvidence evidence{std::string(binding), row->Digest,        used->id,          used->public_key,
                            parsed->authenticator_data_raw, parsed->client_data_json, parsed->signature};
  return Approval{std::move(account->User), used->id, std::move(digest), used->authenticator.clone_warning,
                  config_.Now(), std::move(evidence)};
}

Result<BeginResult> Service::BeginCredentialRemoval(std::string_view user_id, std::string_view credential_id) const {
  auto not_found = [] { return fail(std::string(kCredentialNotFound), ErrorKind::not_found); };
  // IDs shorter than 16 or longer than 1024 bytes are answered as not found without a lookup.
  if (credential_id.size() < 16 || credential_id.size() > 1024) return not_found();
  auto rows = repo_.CredentialsByUserID(user_id);
  if (!rows) return fail(rows.error());
  bool owned = false;
  for (const auto& r : *rows)
    if (r.ID == credential_id) owned = true;
  if (!owned) return not_found();
  // Removal is refused while the user has at most RequiredCredentialCount passkeys. For example,
  // with a floor of 1 and a single passkey, that passkey stays.
  if (static_cast<int>(rows->size()) <= config_.RequiredCredentialCount)
    return fail(std::string(kFloor), ErrorKind::forbidden);
  // Removal reuses the approval ceremony with a binding that names this user and credential.
  return BeginApproval(user_id, RemovalBinding(user_id, credential_id));
}

Status Service::FinishCredentialRemoval(std::string_view ceremony_token, std::string_view user_id,
                                        std::string_view credential_id, std::string_view response) const {
  // The binding is rebuilt from the caller's arguments, so a ceremony begun for another credential
  // fails the digest check in FinishApproval.
  std::string binding = RemovalBinding(user_id, credential_id);
  auto approval = FinishApproval(ceremony_token, binding, response);
  if (!approval) return fail(approval.error());
  // A second guard on the approved user and digest after FinishApproval returns.
  if (approval->User.ID != user_id || approval->BindingDigest != crypto::sha256_bytes(binding))
    return refused(kBindingMismatch);
  auto a = audit("auth.passkey.remove", "passkey", encoding::base64url(credential_id), user_id,
                 "A passkey was removed after fresh authentication.", config_.Now());
  if (!a) return fail(a.error());
  // The floor is counted again inside the deleting transaction.
  return repo_.DeleteCredential(user_id, credential_id, config_.RequiredCredentialCount, *a, &approval->Evidence);
}

}  // namespace vost::authwebauthn
