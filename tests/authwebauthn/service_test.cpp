// The passkey service end to end on a real account database with software authenticators:
// the operator's whole life cycle, single use under concurrency, expiry boundaries and the
// configuration and input rules.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "authwebauthn/service_fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "web/authwebauthn/cose.hpp"

namespace vost::authwebauthn {
namespace {

using vost::testing::outcome;
using vost::testing::kOrigin;
using vost::testing::kRPID;
using vost::testing::PasskeyWorld;

// Audit actions in the order they were written.
std::vector<std::string> audit_actions(const std::string& path) {
  // Opens a second connection to the same database file. Ordering by created_at and then by rowid
  // keeps insertion order for rows written in the same second.
  auto c = sqlite::Connection::open(path).value();
  std::vector<std::string> out;
  EXPECT_TRUE(c->each("SELECT action FROM qwf_audit_events ORDER BY created_at, rowid", {},
                      [&](const sqlite::Row& r) -> Status {
                        out.push_back(r.text(0));
                        // Returning an empty status lets the iteration continue to the next row.
                        return {};
                      }));
  return out;
}

TEST(PasskeyService, OperatorLifeCycle) {
  PasskeyWorld w;
  auto& svc = *w.passkeys;
  // The username is trimmed, and the mixed-case email is accepted as given.
  auto boot = svc.Bootstrap("  operator ", "Operator@Console.test", "Launch Operator");
  ASSERT_TRUE(boot) << boot.error().message;
  EXPECT_EQ(boot->Token.size(), 43u);
  EXPECT_EQ(boot->User.Username, "operator");
  const std::string uid = boot->User.ID;
  EXPECT_EQ(uid.size(), 24u);
  EXPECT_FALSE(svc.Bootstrap("Operator", "other@console.test", "Other")) << "usernames are unique without case";

  // Enrollment spends the token; one passkey is not ready.
  auto first = w.authenticator(), second = w.authenticator(), third = w.authenticator();
  // The first passkey is enrolled with the bootstrap token, so the token is spent by this finish.
  auto enrolled = w.enroll(boot->Token, first);
  ASSERT_TRUE(enrolled) << enrolled.error().message;
  EXPECT_EQ(enrolled->UserID, uid);
  EXPECT_EQ(enrolled->ID, first.credential_id);
  EXPECT_EQ(outcome(svc.BeginEnrollment(boot->Token, "again")), kEnrollmentTokenNotFound);
  // The default requirement is two passkeys (checked in ConfigurationRules), so one enrolled
  // passkey still leaves the account not ready. The error kind is forbidden.
  EXPECT_EQ(outcome(svc.RequireReady(uid)), kNotReady);
  EXPECT_EQ(outcome(svc.BeginApproval(uid, std::string(40, 'b'))), kNotReady);
  EXPECT_TRUE(svc.RequireReady(uid).error().is(ErrorKind::forbidden));

  // Summaries list passkeys by creation second, then credential ID: a later second keeps
  // the order of this test independent of the random credential IDs.
  w.advance(1);
  ASSERT_TRUE(w.add(uid, second));
  EXPECT_TRUE(svc.RequireReady(uid));

  // Discoverable sign-in issues a live session and records the passkey's use.
  w.advance(60);
  auto login = w.login(second, uid);
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(login->CredentialID, second.credential_id);
  EXPECT_FALSE(login->CloneWarning);
  EXPECT_EQ(login->Principal.User.ID, uid);
  ASSERT_TRUE(w.sessions->Session(login->SessionToken));
  auto summaries = svc.CredentialSummaries(uid).value();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].Label, "Primary passkey");
  // Only the passkey used to sign in gets LastUsedAt. The first passkey has never been used.
  EXPECT_FALSE(summaries[0].LastUsedAt);
  EXPECT_EQ(summaries[1].LastUsedAt, w.now());

  // An approval is bound to its exact bytes and is spent by the first attempt.
  std::string binding = "vost operation approval v2" + std::string(1, '\0') + R"({"target":"shop"})";
  auto begin = svc.BeginApproval(uid, binding);
  ASSERT_TRUE(begin) << begin.error().message;
  auto response = PasskeyWorld::asserted(*begin, first, uid);
  std::string altered = binding;
  altered.back() ^= 1;
  // An altered binding fails as unauthenticated, and that failed attempt already spends the
  // ceremony. The correct retry below therefore finds no ceremony.
  auto mismatch = svc.FinishApproval(begin->CeremonyToken, altered, response);
  EXPECT_EQ(outcome(mismatch), kBindingMismatch);
  EXPECT_TRUE(mismatch.error().is(ErrorKind::unauthenticated));
  auto spent = svc.FinishApproval(begin->CeremonyToken, binding, response);
  EXPECT_EQ(outcome(spent), kCeremonyNotFound);
  EXPECT_TRUE(spent.error().is(ErrorKind::not_found));
  // A fresh ceremony is needed after the spent one.
  begin = svc.BeginApproval(uid, binding);
  ASSERT_TRUE(begin);
  auto approval = svc.FinishApproval(begin->CeremonyToken, binding, PasskeyWorld::asserted(*begin, first, uid));
  ASSERT_TRUE(approval) << approval.error().message;
  EXPECT_EQ(approval->User.ID, uid);
  EXPECT_EQ(approval->CredentialID, first.credential_id);
  // The digest is the SHA-256 of the exact binding bytes.
  EXPECT_EQ(approval->BindingDigest, crypto::sha256_bytes(binding));
  EXPECT_EQ(approval->ApprovedAt, w.now());

  // The approval keeps evidence that re-verifies offline; one altered byte anywhere fails it.
  const ApprovalEvidence& ev = approval->Evidence;
  EXPECT_EQ(ev.Binding, binding);
  EXPECT_EQ(ev.CredentialID, first.credential_id);
  EXPECT_TRUE(VerifyApprovalEvidence(ev, kRPID, kOrigin).all());
  // Each check is reported as its own field, and all() requires every one of them. A wrong RP ID
  // or origin fails only its own check.
  EXPECT_FALSE(VerifyApprovalEvidence(ev, "other.test", kOrigin).rp_id);
  EXPECT_FALSE(VerifyApprovalEvidence(ev, kRPID, "https://other.test").origin);
  using Field = std::string ApprovalEvidence::*;
  for (Field f : {&ApprovalEvidence::Binding, &ApprovalEvidence::Nonce, &ApprovalEvidence::PublicKey,
                  &ApprovalEvidence::AuthenticatorData, &ApprovalEvidence::ClientDataJSON, &ApprovalEvidence::Signature}) {
    for (std::size_t at : {std::size_t{0}, (ev.*f).size() / 2, (ev.*f).size() - 1}) {
      ApprovalEvidence bad = ev;
      (bad.*f)[at] ^= 0x01;
      EXPECT_FALSE(VerifyApprovalEvidence(bad, kRPID, kOrigin).all()) << "byte " << at;
    }
  }

  // Removal: refused at the floor of two, accepted at three, approved by the removed passkey.
  // Callers map these by kind: forbidden is the floor, not_found an unknown passkey.
  auto at_floor = svc.BeginCredentialRemoval(uid, first.credential_id);
  EXPECT_EQ(outcome(at_floor), kFloor);
  EXPECT_TRUE(at_floor.error().is(ErrorKind::forbidden));
  auto unknown = svc.BeginCredentialRemoval(uid, std::string(32, 'x'));
  EXPECT_EQ(outcome(unknown), kCredentialNotFound);
  EXPECT_TRUE(unknown.error().is(ErrorKind::not_found));
  // A third passkey lifts the count above the floor, so removing one becomes possible.
  ASSERT_TRUE(w.add(uid, third, "Third"));
  auto removal = svc.BeginCredentialRemoval(uid, first.credential_id);
  ASSERT_TRUE(removal) << removal.error().message;
  // The removal ceremony is answered by the very passkey being removed.
  auto removed = svc.FinishCredentialRemoval(removal->CeremonyToken, uid, first.credential_id,
                                             PasskeyWorld::asserted(*removal, first, uid));
  ASSERT_TRUE(removed) << removed.error().message;
  summaries = svc.CredentialSummaries(uid).value();
  ASSERT_EQ(summaries.size(), 2u);
  // The survivors stay in creation order: second was created one second after first, and third
  // later still.
  EXPECT_EQ(summaries[0].ID, second.credential_id);
  EXPECT_EQ(summaries[1].ID, third.credential_id);

  // Recovery keeps the passkeys, ends sessions and pending ceremonies, and issues a fresh token.
  auto pending = svc.BeginApproval(uid, binding);
  ASSERT_TRUE(pending);
  // The account is found by email in different case.
  auto recovered = svc.Recover("OPERATOR@console.test", "lost the laptop");
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->User.ID, uid);
  EXPECT_NE(recovered->Token, boot->Token);
  // The session issued at sign-in is gone.
  EXPECT_EQ(outcome(w.sessions->Session(login->SessionToken)), "auth: session not found");
  // The pending ceremony is gone, even though it is answered with a passkey that still exists.
  EXPECT_EQ(outcome(svc.FinishApproval(pending->CeremonyToken, binding, PasskeyWorld::asserted(*pending, second, uid))),
            kCeremonyNotFound);
  EXPECT_EQ(svc.CredentialSummaries(uid).value().size(), 2u);
  // The fresh recovery token enrolls a new passkey next to the two that were kept.
  EXPECT_TRUE(w.enroll(recovered->Token, w.authenticator(), "Replacement"));

  // Bootstrap, three adds (the enrollment and two registrations), the removal, the recovery and
  // the replacement enrollment. Sign-ins and approvals write no rows to this table.
  EXPECT_EQ(audit_actions(w.path),
            (std::vector<std::string>{"auth.passkey.bootstrap", "auth.passkey.add", "auth.passkey.add",
                                      "auth.passkey.add", "auth.passkey.remove", "auth.passkey.recovery",
                                      "auth.passkey.add"}));
}

TEST(PasskeyService, OneOfTwoConcurrentFinishesWins) {
  PasskeyWorld w;
  auto boot = w.passkeys->Bootstrap("operator", "operator@console.test", "Operator").value();
  auto a = w.authenticator();
  ASSERT_TRUE(w.enroll(boot.Token, a));
  for (int round = 0; round < 5; ++round) {
    auto begin = w.passkeys->BeginLogin().value();
    // Each round's assertion carries a counter one higher than the round before, 1 through 5.
    a.sign_count = static_cast<std::uint32_t>(round + 1);
    auto response = PasskeyWorld::asserted(begin, a, boot.User.ID);
    // The latch releases both threads together, so the two finishes race on the same ceremony
    // token.
    std::latch go(2);
    // Both slots start as failures, so a thread that never assigned its slot could not pass as the
    // winner.
    Result<LoginResult> results[2] = {fail("unset"), fail("unset")};
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::thread([&, i] {
        go.arrive_and_wait();
        results[i] = w.passkeys->FinishLogin(begin.CeremonyToken, response);
      });
    for (auto& th : t) th.join();
    // Exactly one of the two finishes succeeds in every round.
    EXPECT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    for (const auto& r : results) {
      if (!r) {
        // The loser always sees the ceremony as not found, never some other error.
        EXPECT_EQ(r.error().message, kCeremonyNotFound);
      }
    }
  }
}

TEST(PasskeyService, ExpiryBoundaries) {
  PasskeyWorld w;
  auto& svc = *w.passkeys;
  auto boot = svc.Bootstrap("operator", "operator@console.test", "Operator").value();
  const std::string uid = boot.User.ID;

  // The enrollment token dies at its exact expiry second; a recovery token one second before works.
  w.advance(15 * 60);
  EXPECT_EQ(outcome(svc.BeginEnrollment(boot.Token, "Primary")), kEnrollmentTokenNotFound);
  // Recovery by username issues a fresh token at the current second.
  auto fresh = svc.Recover("operator", "expired token").value();
  // 899 seconds later, the fresh token is one second short of its 900-second lifetime.
  w.advance(15 * 60 - 1);
  auto a = w.authenticator(), b = w.authenticator();
  ASSERT_TRUE(w.enroll(fresh.Token, a));
  ASSERT_TRUE(w.add(uid, b));

  std::string binding(64, 'x');
  struct {
    std::int64_t after;
    bool ok;
  } approvals[] = {{89, true}, {90, false}, {100, false}};  // 100 s: still inside the browser's 120 s timeout
  for (const auto& c : approvals) {
    auto begin = svc.BeginApproval(uid, binding).value();
    w.advance(c.after);
    auto r = svc.FinishApproval(begin.CeremonyToken, binding, PasskeyWorld::asserted(begin, a, uid));
    EXPECT_EQ(outcome(r), c.ok ? "ok" : std::string(kCeremonyNotFound)) << c.after;
  }

  // Each ceremony opens its own kind only: a login token at the approval finish is refused and spent.
  auto login = svc.BeginLogin().value();
  // A login token presented at the approval finish is refused and spent, so the correct
  // FinishLogin that follows also fails.
  EXPECT_EQ(w.passkeys->FinishApproval(login.CeremonyToken, binding, "{}").error().message, kCeremonyNotFound);
  EXPECT_EQ(outcome(svc.FinishLogin(login.CeremonyToken, PasskeyWorld::asserted(login, a, uid))), kCeremonyNotFound);
  // The browser's timeout in the options is the login lifetime although approvals expire sooner.
  auto approval = svc.BeginApproval(uid, binding).value();
  // 120000 milliseconds is 120 seconds, while this approval expires 90 seconds after it began.
  EXPECT_EQ(json::parse(approval.PublicKey)->as_object().at("timeout").as_int64(), 120000);
  EXPECT_EQ(approval.ExpiresAt, w.now() + std::chrono::seconds(90));
}

TEST(PasskeyService, InputRules) {
  PasskeyWorld w;
  auto& svc = *w.passkeys;
  struct {
    std::string username, email, display;
  } bad_users[] = {{"op", "op@x", "Op"},
                   {"operator", "no-at-sign", "Op"},
                   {"operator", "op@x", std::string(129, 'd')},
                   {"-operator", "op@x", "Op"},
                   {"operator", "op@x", "   "}};
  // Each row breaks one rule: a two-letter username, an email with no '@', a 129-character display
  // name, a leading hyphen, and a blank display name.
  for (const auto& u : bad_users)
    EXPECT_EQ(outcome(svc.Bootstrap(u.username, u.email, u.display)), "authwebauthn: invalid user") << u.username;
  // Dots, hyphens, underscores and digits inside a username are accepted, and 128 characters is
  // the longest display name allowed.
  EXPECT_TRUE(svc.Bootstrap("op.era-tor_1", "op@x", std::string(128, 'd')));

  const char* recovery = "authwebauthn: recovery identifier and bounded reason are required";
  // The reason must be a single line of at most 240 characters, and the identifier must not be
  // blank. 241 characters fails here, and 240 passes below.
  EXPECT_EQ(outcome(svc.Recover("op@x", "line\nbreak")), recovery);
  EXPECT_EQ(outcome(svc.Recover("op@x", std::string(241, 'r'))), recovery);
  EXPECT_EQ(outcome(svc.Recover(" ", "reason")), recovery);
  // A well-formed identifier that matches no account fails with user not found, not with the input
  // rule.
  EXPECT_EQ(outcome(svc.Recover("nobody", "reason")), "auth: user not found");

  auto boot = svc.Recover("op@x", std::string(240, 'r')).value();
  EXPECT_EQ(outcome(svc.BeginEnrollment("short", "label")), kEnrollmentTokenNotFound);
  EXPECT_EQ(outcome(svc.BeginEnrollment(boot.Token, " ")), "authwebauthn: credential label is invalid");
  // The blank label spent the token all the same.
  EXPECT_EQ(outcome(svc.BeginEnrollment(boot.Token, "label")), kEnrollmentTokenNotFound);

  // A client reporting another algorithm than ES256 is refused and nothing is saved.
  auto again = svc.Recover("op@x", "retry").value();
  auto begin = svc.BeginEnrollment(again.Token, "Primary").value();
  auto a = w.authenticator();
  auto parts = a.registration_parts(PasskeyWorld::challenge(begin)).value();
  // Only the client-reported algorithm is changed to EdDSA.
  parts.public_key_algorithm = cose::EdDSA;
  EXPECT_EQ(outcome(svc.FinishRegistration(begin.CeremonyToken, a.registration_json(parts))),
            "authwebauthn: credential algorithm is unsupported");
  // The refused finish stored nothing, so the account still has no passkeys.
  EXPECT_TRUE(svc.CredentialSummaries(boot.User.ID).value().empty());

  // A 31-byte binding is refused, while the 40- and 64-byte bindings used elsewhere are accepted.
  EXPECT_EQ(outcome(svc.BeginApproval(boot.User.ID, std::string(31, 'b'))), "authwebauthn: operation binding is invalid");
  // A malformed user ID is reported as user not found, while a well-formed unknown ID only reports
  // not ready.
  EXPECT_EQ(outcome(svc.RequireReady("bad id!")), "auth: user not found");
  EXPECT_EQ(outcome(svc.RequireReady("unknown-user-id")), kNotReady);
}

TEST(PasskeyService, ConfigurationRules) {
  PasskeyWorld w;
  // Each case starts from this valid configuration and changes one field, so the expected message
  // belongs to that field alone.
  auto base = [] {
    ServiceConfig c;
    c.RPID = "console.test";
    c.RPDisplayName = "Quarnel Vost Console";
    c.Origin = "https://console.test";
    return c;
  };
  const std::string origin_rule = "authwebauthn: origin must be the exact HTTPS relying-party origin";
  const std::string policy = "authwebauthn: lifetime or credential-count policy is invalid";
  struct {
    std::function<void(ServiceConfig&)> change;
    std::string want;
  } cases[] = {
      {[](auto& c) { c.Origin = " "; }, "authwebauthn: relying-party ID and origin are required"},
      {[](auto& c) { c.RPID = ""; }, "authwebauthn: relying-party ID and origin are required"},
      {[](auto& c) { c.Origin = "https://console.test/"; }, origin_rule},
      {[](auto& c) { c.Origin = "https://console.test:443"; }, origin_rule},
      {[](auto& c) { c.Origin = "http://console.test"; }, origin_rule},
      {[](auto& c) { c.Origin = "https://user@console.test"; }, origin_rule},
      {[](auto& c) { c.Origin = "https://other.test"; }, origin_rule},
      {[](auto& c) { c.Origin = "https://console.test?x"; }, origin_rule},
      {[](auto& c) { c.RPDisplayName = std::string(81, 'n'); }, "authwebauthn: relying-party display name is invalid"},
      {[](auto& c) { c.RPDisplayName = "  "; }, "authwebauthn: relying-party display name is invalid"},
      {[](auto& c) { c.ApprovalTTL = std::chrono::seconds(29); }, policy},
      {[](auto& c) { c.LoginTTL = std::chrono::minutes(6); }, policy},
      {[](auto& c) { c.EnrollmentLifetime = std::chrono::minutes(61); }, policy},
      {[](auto& c) { c.SessionLifetime = std::chrono::minutes(4); }, policy},
      {[](auto& c) { c.RequiredCredentialCount = 9; }, policy},
      {[](auto& c) {
         // A host with a port passes neither as RP ID nor as origin.
         c.RPID = "localhost:8443";
         c.Origin = "https://localhost:8443";
       },
       origin_rule},
      {[](auto& c) {
         // A single-label host passes the service's own checks but is refused by the verifier's
         // configuration, and that error is wrapped with its text intact.
         c.RPID = "intranet";
         c.Origin = "https://intranet";
       },
       "authwebauthn: configure verifier: field 'RPID' is not a valid domain string: "
       "the domain component must actually be a domain"},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    c.change(cfg);
    EXPECT_EQ(outcome(New(w.store.get(), w.sessions.get(), cfg)), c.want) << cfg.RPID << " " << cfg.Origin;
  }
  // A null store is refused before any configuration check runs.
  EXPECT_EQ(outcome(New(nullptr, w.sessions.get(), base())), "authwebauthn: repository and auth service are required");
  auto ok = New(w.store.get(), w.sessions.get(), base());
  ASSERT_TRUE(ok);
  // Without overrides, the service requires two passkeys and issues twelve-hour sessions.
  EXPECT_EQ((*ok)->RequiredCredentialCount(), 2);
  EXPECT_EQ((*ok)->SessionLifetime(), std::chrono::hours(12));
}

}  // namespace
}  // namespace vost::authwebauthn
