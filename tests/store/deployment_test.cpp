/*
 * Exercises the console store's deployment records on a fresh database per test: candidates,
 * operations, machine credentials, configuration revisions, target policies, pending hosts and
 * export cursors. Each test calls only the store's public methods and checks both returned values
 * and exact error text, read through err() so a success reads "ok". Several tests count audits
 * afterwards, which shows whether a refused write left an audit row behind. Every time is a
 * whole-second offset from T0, so boundary checks can tell "exactly at expiry" from "one second
 * before" without a real clock.
 */
#include "store/fixture.hpp"

namespace vost::store {
namespace {

using namespace vost::testing;
using namespace std::chrono_literals;

// A fixed instant all test times are built from, so ordering and expiry comparisons are exact and
// repeatable.
const Time T0 = at(1'800'000'000);

// Covers a candidate's round trip, its lookups, the uniqueness and audit conflicts, field
// validation, and the order of the per-target listing.
TEST_F(StoreTest, CandidatesRoundTripAndChangeOnlyWithTheirAudit) {
  auto c = candidate("cand-1", "target-a", "one", T0);
  c.ApproveForwardOnly = true;
  c.ConfigurationDigest = digest_of("config");
  ASSERT_TRUE(store_->SaveCandidate(c, audit("audit-1", T0)));
  auto got = store_->Candidate("cand-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Manifest, c.Manifest);
  EXPECT_TRUE(got->ApproveForwardOnly);
  EXPECT_EQ(got->CreatedAt, T0);
  // The lookup keys on target, artifact digest and configuration digest together, so the empty
  // configuration digest on the next line finds nothing even though target and digest match.
  EXPECT_TRUE(store_->CandidateByTarget("target-a", c.Digest, c.ConfigurationDigest));
  EXPECT_TRUE(store_->CandidateByTarget("target-a", c.Digest, "").error().is(ErrorKind::not_found));
  EXPECT_TRUE(store_->Candidate("nope").error().is(ErrorKind::not_found));

  // Same target, digest and configuration: the database's uniqueness error, and no audit.
  auto dup = candidate("cand-2", "target-a", "one", T0);
  // Same seed "one" gives the same Digest through digest_of, so only the ID differs from cand-1.
  dup.ConfigurationDigest = c.ConfigurationDigest;
  auto r = store_->SaveCandidate(dup, audit("audit-2", T0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::conflict));
  // A reused audit ID rolls the candidate back.
  EXPECT_TRUE(store_->SaveCandidate(candidate("cand-3", "target-a", "three", T0), audit("audit-1", T0))
                  .error()
                  .is(ErrorKind::conflict));
  EXPECT_FALSE(store_->Candidate("cand-3"));
  EXPECT_EQ(store_->Audits(200)->size(), 1u);

  // Each case breaks one field of an otherwise valid candidate; all must fail with the same
  // generic message. The upper-case digest keeps the right length (63 hex characters plus one) so
  // only its case is wrong.
  struct Case {
    const char* name;
    void (*spoil)(Candidate&);
  } bad[] = {
      {"empty id", [](Candidate& x) { x.ID.clear(); }},
      {"long target", [](Candidate& x) { x.TargetID.assign(65, 't'); }},
      {"upper-case digest", [](Candidate& x) { x.Digest = digest_of("u").substr(0, 63) + "A"; }},
      {"short configuration", [](Candidate& x) { x.ConfigurationDigest = "abc"; }},
      {"relative path", [](Candidate& x) { x.ArtifactPath = "srv/c"; }},
      {"manifest not JSON", [](Candidate& x) { x.Manifest = "{"; }},
      {"unset time", [](Candidate& x) { x.CreatedAt = Time{}; }},
  };
  for (const auto& tc : bad) {
    auto x = candidate("cand-9", "target-b", "nine", T0);
    tc.spoil(x);
    EXPECT_EQ(err(store_->SaveCandidate(x, audit("audit-9", T0))), "console store: invalid candidate") << tc.name;
  }
  // An audit whose summary is 513 characters is refused with the candidate's own message, so the
  // audit is checked as part of the candidate save.
  auto bad_audit = audit("audit-9", T0);
  bad_audit.Summary.assign(513, 's');
  EXPECT_EQ(err(store_->SaveCandidate(candidate("cand-9", "target-b", "nine", T0), bad_audit)),
            "console store: invalid candidate");

  // i % 2 gives created times T0, T0+1s, T0 for list-0, list-1, list-2.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(store_->SaveCandidate(candidate("list-" + std::to_string(i), "target-l", "l" + std::to_string(i),
                                                T0 + std::chrono::seconds(i % 2)),
                                      audit("audit-l" + std::to_string(i), T0)));
  auto list = store_->CandidatesByTarget("target-l", 100);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& x : *list) ids.push_back(x.ID);
  // Newest first puts list-1 ahead; the tie at T0 lists list-2 before list-0.
  EXPECT_EQ(ids, (std::vector<std::string>{"list-1", "list-2", "list-0"}));
}

// Walks an operation from pending to executing to succeeded, and another from pending to
// invalidated, probing each transition at its boundary.
TEST_F(StoreTest, OperationLifecycleAtItsEdges) {
  const Time expires = T0 + 90s;
  ASSERT_TRUE(store_->CreateOperation(operation("op-1", T0, expires), audit("audit-c1", T0)));
  ASSERT_TRUE(store_->CreateOperation(operation("op-2", T0, expires), audit("audit-c2", T0)));
  auto nonpending = operation("op-x", T0, expires);
  nonpending.Status = "executing";
  // Only a pending operation can be created; any other starting status is invalid.
  EXPECT_EQ(err(store_->CreateOperation(nonpending, audit("audit-cx", T0))), "console store: invalid operation");

  const std::string stale = "console store: operation is stale or already consumed";
  // Starting exactly at expires is already stale, so the window closes at that instant.
  EXPECT_EQ(err(store_->StartOperation("op-1", "operator-1", expires, audit("audit-s1", T0))), stale);
  // The operation belongs to operator-1, so another operator is refused with the same stale
  // message even inside the window.
  EXPECT_EQ(err(store_->StartOperation("op-1", "operator-2", T0, audit("audit-s2", T0))), stale);
  // A pending operation cannot be finished without first being started.
  EXPECT_EQ(err(store_->FinishOperation("op-1", "succeeded", "", T0, audit("audit-f0", T0))),
            "console store: operation transition rejected");
  // One second before expiry is the last instant a start is accepted; UpdatedAt takes the start
  // time.
  auto started = store_->StartOperation("op-1", "operator-1", expires - 1s, audit("audit-s3", T0));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->Status, "executing");
  EXPECT_EQ(started->UpdatedAt, expires - 1s);
  // Once executing, the operation can no longer be invalidated.
  EXPECT_EQ(err(store_->InvalidateOperation("op-1", "late", T0, audit("audit-i1", T0))),
            "console store: operation invalidation rejected");
  // A 513-character result is too long, and "executing" on the next call is not an accepted final
  // status.
  EXPECT_EQ(err(store_->FinishOperation("op-1", "succeeded", std::string(513, 'f'), T0, audit("audit-f1", T0))),
            "console store: invalid operation result");
  EXPECT_EQ(err(store_->FinishOperation("op-1", "executing", "", T0, audit("audit-f1", T0))),
            "console store: invalid operation result");
  // An empty audit ID is refused before the operation is looked at.
  EXPECT_EQ(err(store_->StartOperation("op-1", "operator-1", T0, audit("", T0))), "console store: invalid audit");

  // Binding completes empty columns and never overwrites a set one.
  EXPECT_EQ(err(store_->BindExecutingOperation("op-1", "target-a", "production", digest_of("c"), T0 + 2s)),
            "console store: executing operation binding rejected");
  EXPECT_TRUE(store_->BindExecutingOperation("op-1", "target-a", "staging", digest_of("c"), T0 + 2s));
  EXPECT_EQ(store_->Operation("op-1")->ConfigurationDigest, digest_of("c"));
  EXPECT_EQ(err(store_->BindExecutingOperation("op-1", "target-a", "staging", digest_of("d"), T0 + 2s)),
            "console store: executing operation binding rejected");
  // "nope" is not a digest, so this is a validation failure rather than a binding conflict.
  EXPECT_EQ(err(store_->BindExecutingOperation("op-1", "target-a", "staging", "nope", T0)),
            "console store: invalid executing operation binding");

  auto executing = store_->ExecutingOperations(10);
  ASSERT_TRUE(executing);
  ASSERT_EQ(executing->size(), 1u);
  // After this, op-1 is the target's latest succeeded activation; a target with none reports
  // not_found.
  ASSERT_TRUE(store_->FinishOperation("op-1", "succeeded", "", T0 + 3s, audit("audit-f2", T0)));
  EXPECT_EQ(store_->LatestSucceededActivation("target-a")->ID, "op-1");
  EXPECT_TRUE(store_->LatestSucceededActivation("target-b").error().is(ErrorKind::not_found));

  // At expires only op-2 is returned, since op-1 is no longer pending; one second earlier returns
  // nothing, so "expired" includes the instant itself.
  auto expired = store_->ExpiredPendingOperations(expires, 10);
  ASSERT_TRUE(expired);
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0].ID, "op-2");
  EXPECT_TRUE(store_->ExpiredPendingOperations(expires - 1s, 10)->empty());
  ASSERT_TRUE(store_->InvalidateOperation("op-2", "expired", expires, audit("audit-i2", T0)));
  auto op2 = store_->Operation("op-2");
  EXPECT_EQ(op2->Status, "invalidated");
  EXPECT_EQ(op2->Failure, "expired");
  // The per-target listing returns both operations whatever their status.
  EXPECT_EQ(store_->OperationsByTarget("target-a", 10)->size(), 2u);
}

// Every bounded listing must reject zero and one past its maximum, and accept exactly the maximum;
// audits, workers and build jobs allow 200, the rest 100.
TEST_F(StoreTest, ListLimitsAreChecked) {
  struct Case {
    const char* want;
    std::function<std::string(int)> call;
    int max;
  } cases[] = {
      {"console store: invalid target candidate query", [&](int n) { return err(store_->CandidatesByTarget("t", n)); }, 100},
      {"console store: invalid target operation query", [&](int n) { return err(store_->OperationsByTarget("t", n)); }, 100},
      {"console store: invalid pending operation query",
       [&](int n) { return err(store_->ExpiredPendingOperations(T0, n)); }, 100},
      {"console store: invalid executing operation query", [&](int n) { return err(store_->ExecutingOperations(n)); }, 100},
      {"console store: invalid audit query", [&](int n) { return err(store_->Audits(n)); }, 200},
      {"console store: invalid machine credential query", [&](int n) { return err(store_->MachineCredentials(n)); }, 100},
      {"console store: invalid configuration revision query",
       [&](int n) { return err(store_->ConfigurationRevisions("t", n)); }, 100},
      {"console store: invalid pending host query", [&](int n) { return err(store_->PendingHosts(n)); }, 100},
      {"console store: invalid worker query", [&](int n) { return err(store_->Workers(n)); }, 200},
      {"console store: invalid build job query", [&](int n) { return err(store_->BuildJobs(n)); }, 200},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.call(0), tc.want);
    EXPECT_EQ(tc.call(tc.max + 1), tc.want);
    EXPECT_EQ(tc.call(tc.max), "ok") << tc.want;
  }
  // A 65-character target is refused even with a valid limit.
  EXPECT_EQ(err(store_->CandidatesByTarget(std::string(65, 't'), 1)), "console store: invalid target candidate query");
}

// A machine credential is saved with a token digest, touched up to one second before expiry,
// revoked once, and unusable afterwards.
TEST_F(StoreTest, MachineCredentialsRevokeOnceAndExpire) {
  auto m = machine_credential("cred-1", T0, T0 + 1h);
  ASSERT_TRUE(store_->SaveMachineCredential(m, secret_of("token"), audit("audit-m1", T0)));
  // "short" is not a token digest of the size secret_of produces, so the credential is invalid.
  EXPECT_EQ(err(store_->SaveMachineCredential(machine_credential("cred-2", T0, T0 + 1h), "short", audit("audit-m2", T0))),
            "console store: invalid machine credential");
  auto got = store_->MachineCredential("cred-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TokenDigest, secret_of("token"));
  EXPECT_EQ(got->Credential.Scopes, m.Scopes);
  EXPECT_EQ(got->Credential.TargetGrants, m.TargetGrants);
  // LastUsedAt stays unset until the first touch.
  EXPECT_EQ(got->Credential.LastUsedAt, Time{});

  EXPECT_TRUE(store_->TouchMachineCredential("cred-1", T0 + 1h - 1s));
  EXPECT_EQ(store_->MachineCredential("cred-1")->Credential.LastUsedAt, T0 + 1h - 1s);
  // Touching at exactly the expiry instant is refused.
  EXPECT_EQ(err(store_->TouchMachineCredential("cred-1", T0 + 1h)), "console store: machine credential unavailable");

  ASSERT_TRUE(store_->RevokeMachineCredential("cred-1", T0 + 1s, audit("audit-r1", T0)));
  // A second revocation is refused and writes no audit, which the count of two below relies on.
  EXPECT_EQ(err(store_->RevokeMachineCredential("cred-1", T0 + 2s, audit("audit-r2", T0))),
            "console store: machine credential unavailable");
  EXPECT_EQ(err(store_->TouchMachineCredential("cred-1", T0 + 2s)), "console store: machine credential unavailable");
  EXPECT_EQ(store_->Audits(200)->size(), 2u);  // saved and revoked once
  // An empty credential ID is a validation error, separate from the unavailable message.
  EXPECT_EQ(err(store_->RevokeMachineCredential("", T0, audit("audit-r3", T0))),
            "console store: invalid machine credential revocation");
}

// Configuration revisions are unique per target and digest; target policies fall back to a
// caller-supplied default until one is stored.
TEST_F(StoreTest, RevisionsAndPolicies) {
  ConfigurationRevision v{"rev-1", "target-a", "", digest_of("rev"), "operator-1", "{\"s\":1}", "{}", "[]", T0};
  ASSERT_TRUE(store_->SaveConfigurationRevision(v, audit("audit-v1", T0)));
  // A different ID with the same target and digest conflicts.
  EXPECT_TRUE(store_->SaveConfigurationRevision(ConfigurationRevision{v.ID + "b", v.TargetID, "", v.Digest, "o", "{}", "{}", "{}", T0},
                                                audit("audit-v2", T0))
                  .error()
                  .is(ErrorKind::conflict));
  v.SecretReferences = "not json";
  EXPECT_EQ(err(store_->SaveConfigurationRevision(v, audit("audit-v3", T0))), "console store: invalid configuration revision");
  // Lookup by target and digest returns the stored service spec; the same digest under another
  // target is not found.
  EXPECT_EQ(store_->ConfigurationRevision("target-a", digest_of("rev"))->ServiceSpec, "{\"s\":1}");
  EXPECT_TRUE(store_->ConfigurationRevision("target-b", digest_of("rev")).error().is(ErrorKind::not_found));

  // No policy is stored yet, so the result is built from the fallback argument with an empty
  // UpdatedBy.
  auto fallback = store_->TargetPolicy("target-a", "human_passkey");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->ActivationPolicy, "human_passkey");
  EXPECT_EQ(fallback->UpdatedBy, "");
  ASSERT_TRUE(store_->SetTargetPolicy({"target-a", "trusted_ci", "operator-1", T0}, audit("audit-p1", T0)));
  ASSERT_TRUE(store_->SetTargetPolicy({"target-a", "human_passkey", "operator-2", T0 + 1s}, audit("audit-p2", T0)));
  auto stored = store_->TargetPolicy("target-a", "trusted_ci");
  EXPECT_EQ(stored->ActivationPolicy, "human_passkey");
  EXPECT_EQ(stored->UpdatedBy, "operator-2");
  // "anyone" is not an accepted activation policy.
  EXPECT_EQ(err(store_->SetTargetPolicy({"target-a", "anyone", "operator-1", T0}, audit("audit-p3", T0))),
            "console store: invalid target policy");
}

// A pending host's receipt can be imported once, only with that host's nonce and only before
// expiry.
TEST_F(StoreTest, HostReceiptImportsOnceBeforeExpiry) {
  const Time expires = T0 + 1h;
  ASSERT_TRUE(store_->SavePendingHost(pending_host("host-1", T0, expires), secret_of("nonce-1"), audit("audit-h1", T0)));
  ASSERT_TRUE(store_->SavePendingHost(pending_host("host-2", T0, expires), secret_of("nonce-2"), audit("audit-h2", T0)));
  const std::string stale = "console store: host receipt is stale, expired, or already consumed";
  const std::string receipt = digest_of("receipt");
  // host-2's nonce presented for host-1 gives the same stale message as expiry and reuse, so the
  // caller cannot tell the three apart.
  EXPECT_EQ(err(store_->ImportHostReceipt("host-1", secret_of("nonce-2"), "ssh-ed25519 K", receipt, T0, audit("audit-i1", T0))),
            stale);
  // Importing at exactly the expiry instant is refused.
  EXPECT_EQ(err(store_->ImportHostReceipt("host-2", secret_of("nonce-2"), "ssh-ed25519 K", receipt, expires,
                                          audit("audit-i2", T0))),
            stale);
  // An empty host key is a validation error, reported before the nonce is checked.
  EXPECT_EQ(err(store_->ImportHostReceipt("host-1", secret_of("nonce-1"), "", receipt, T0, audit("audit-i3", T0))),
            "console store: invalid host receipt");
  ASSERT_TRUE(store_->ImportHostReceipt("host-1", secret_of("nonce-1"), "ssh-ed25519 K", receipt, T0 + 5s,
                                        audit("audit-i4", T0)));
  // The receipt was consumed at T0+5s, so a repeat with the right nonce is stale.
  EXPECT_EQ(err(store_->ImportHostReceipt("host-1", secret_of("nonce-1"), "ssh-ed25519 K", receipt, T0 + 6s,
                                          audit("audit-i5", T0))),
            stale);
  auto h = store_->PendingHost("host-1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->NonceDigest, secret_of("nonce-1"));
  EXPECT_EQ(h->Host.Status, "receipt_imported");
  EXPECT_EQ(h->Host.ReceiptDigest, receipt);
  EXPECT_EQ(h->Host.UpdatedAt, T0 + 5s);
  auto list = store_->PendingHosts(10);
  ASSERT_EQ(list->size(), 2u);
  // host-1 leads because its UpdatedAt moved to T0+5s while host-2 stayed at T0.
  EXPECT_EQ((*list)[0].ID, "host-1");  // most recently updated first
  // A host whose expiry equals its creation time has no valid window and is refused.
  auto bad = pending_host("host-3", T0, T0);
  EXPECT_EQ(err(store_->SavePendingHost(bad, secret_of("n3"), audit("audit-h3", T0))), "console store: invalid pending host");
}

// The export cursor is a compare-and-set per sink: a move succeeds only from the offset the caller
// expects, and never backwards.
TEST_F(StoreTest, ExportCursorMovesOnlyFromTheExpectedOffset) {
  // A sink with no stored cursor reads 0.
  EXPECT_EQ(*store_->ExportCursor("farwatch"), 0);
  ASSERT_TRUE(store_->SetExportCursor("farwatch", 7, 100, T0));  // a new sink accepts any expected offset
  EXPECT_EQ(*store_->ExportCursor("farwatch"), 100);
  // The stored offset is 100, not the expected 50, so the move is refused and the next line shows
  // the cursor unchanged.
  EXPECT_EQ(err(store_->SetExportCursor("farwatch", 50, 200, T0)), "console store: export cursor changed concurrently");
  EXPECT_EQ(*store_->ExportCursor("farwatch"), 100);
  // Moving from 100 to 99 would go backwards; a negative expected offset is also refused.
  EXPECT_EQ(err(store_->SetExportCursor("farwatch", 100, 99, T0)), "console store: invalid export cursor");
  EXPECT_EQ(err(store_->SetExportCursor("farwatch", -1, 0, T0)), "console store: invalid export cursor");
  EXPECT_EQ(err(store_->ExportCursor("")), "console store: invalid export sink");
  // Setting the same offset again is allowed, so a sink with nothing new can still record a time.
  ASSERT_TRUE(store_->SetExportCursor("farwatch", 100, 100, T0 + 1s));
  ASSERT_TRUE(store_->SetExportCursor("farwatch", 100, 250, T0 + 2s));
  EXPECT_EQ(*store_->ExportCursor("farwatch"), 250);
}

}  // namespace
}  // namespace vost::store
