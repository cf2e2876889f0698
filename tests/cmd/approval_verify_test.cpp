// "admin approval-verify" through the built binary, as root: evidence kept with a change
// verifies from the file alone, and one altered byte of the payload, the signature or the key
// is caught.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "approval/payload.hpp"
#include "cmd/installation.hpp"
#include "platform/encoding.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "web/authsqlite/store.hpp"
#include "web/authwebauthn/evidence.hpp"
#include "web/authwebauthn/testing/soft_authenticator.hpp"

namespace {

namespace bj = boost::json;
using vost::testing::kBinary;
using vost::testing::run;

// The test seeds the console database through the store and closes it, so the binary sees the file
// alone. It then checks the success output and the no-evidence output, and finally alters each
// kept column in turn and restores it.
TEST(ApprovalVerifyCommand, KeptEvidenceVerifiesAndAlteredBytesAreCaught) {
  // The admin commands refuse non-root callers, so without root every assertion would only meet
  // that refusal; the test is skipped instead.
  if (::geteuid() != 0) GTEST_SKIP() << "the admin commands run as root only";
  vost::testing::Installation inst;
  const std::string db = inst.dir.file("db/console.db");
  // The account store and the console store open the same database file, and both are closed once
  // the approval is stored, before the binary opens the file itself.
  auto accounts = vost::authsqlite::Open(db).value();
  auto console = vost::store::Open(db).value();

  // A policy change approved by a passkey over the exact request bytes, kept by the store.
  auto passkey = vost::authwebauthn::testing::SoftAuthenticator::create("console.test", "https://console.test").value();
  // The binding is a label, a NUL and the exact request JSON; appending '\0' as a char keeps the
  // NUL inside the std::string, where a C string would end at it.
  const std::string binding = std::string("vost target policy approval v1") + '\0' + R"({"target_id":"shop"})";
  // A fixed 32-byte nonce keeps the signed challenge identical on every run.
  const std::string nonce(32, '\x5a');
  // The soft authenticator signs the challenge derived from the nonce and the binding. To succeed,
  // the command must derive the same challenge from the kept nonce and binding columns and check
  // it against the kept signature and key.
  auto parts = passkey.assertion_parts(vost::encoding::base64url(vost::authwebauthn::ApprovalChallenge(nonce, binding)), "")
                   .value();
  const vost::Time now = vost::from_unix_seconds(1'800'000'000);
  // The evidence holds the kind and subject the command looks up ("policy", "shop"), the operator,
  // the signed inputs, the credential id, its COSE public key and the three assertion parts, all
  // stamped with now.
  vost::store::ApprovalEvidence evidence{"policy",          "shop",  "operator-1",  binding,
                                         nonce,             passkey.credential_id, passkey.cose_public_key(),
                                         parts.authenticator_data, parts.client_data_json, parts.signature, now};
  // The audit carries the evidence, so SetTargetPolicy stores the policy, its audit and the
  // approval in one call.
  vost::store::Audit audit{"audit-policy-1", "operator-1", "target.activation_policy", "target", "shop", "changed", now,
                           evidence};
  ASSERT_TRUE(console->SetTargetPolicy({"shop", "trusted_ci", "operator-1", now}, audit));
  console->Close();
  accounts->Close();

  // Each call starts the binary as a fresh process against the installation's config; flag picks
  // the subject kind, -policy or -operation.
  auto verify = [&](const char* flag, const std::string& subject) {
    return run(kBinary, {"admin", "approval-verify", "-config", inst.config, flag, subject});
  };
  auto ok = verify("-policy", "shop");
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The success output is a single JSON object; its keys are read in the order the command wrote
  // them.
  auto line = bj::parse(ok.out).as_object();
  std::vector<std::string> keys;
  for (const auto& m : line) keys.push_back(m.key());
  // The command writes exactly these four keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"approvals", "kind", "subject", "verified"}));
  EXPECT_EQ(line.at("verified"), true);
  ASSERT_EQ(line.at("approvals").as_array().size(), 1u);
  const auto& approval = line.at("approvals").at(0).as_object();
  EXPECT_EQ(approval.at("audit_id").as_string(), "audit-policy-1");
  EXPECT_EQ(approval.at("credential_id").as_string(), vost::encoding::base64url(passkey.credential_id));
  // approved_at is now rendered in UTC to the second with a Z suffix.
  EXPECT_EQ(approval.at("approved_at").as_string(), "2027-01-15T08:00:00Z");

  // An unknown operation id has no evidence. The command exits 1 with a message on stderr, yet
  // still prints a JSON object on stdout with verified false and a review saying why none could be
  // derived.
  auto none = verify("-operation", "op-unknown");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "vost-console: no approval evidence for this operation\n");
  EXPECT_EQ(bj::parse(none.out).at("verified"), false);
  EXPECT_EQ(bj::parse(none.out).at("review"), "review could not be derived: operation not found");
  // With neither -policy nor -operation the command fails with status 1.
  EXPECT_EQ(run(kBinary, {"admin", "approval-verify", "-config", inst.config}).status, 1);

  // Someone holding the file drops the guard and changes one byte of a kept column.
  auto c = vost::sqlite::Connection::open(db).value();
  // This trigger blocks updates to the evidence table; dropping it stands in for someone who holds
  // the file and edits rows directly.
  ASSERT_TRUE(c->exec("DROP TRIGGER vc_approval_evidence_no_update"));
  // Binding, nonce and client_data_json feed the signed challenge, while signature and public_key
  // check it, so the test expects a one-byte change to any of them to fail verification.
  for (const char* column : {"binding", "signature", "public_key", "nonce", "client_data_json"}) {
    SCOPED_TRACE(column);
    std::string original;
    // Only one approval was stored, so the table holds one row and first reads that row's column
    // as a blob.
    ASSERT_TRUE(c->first(std::string("SELECT ") + column + " FROM vc_approval_evidence", {},
                         [&](const vost::sqlite::Row& r) { original = r.blob(0); }).value());
    std::string altered = original;
    // Flipping the lowest bit of the middle byte changes one byte and keeps the length; for a
    // 64-byte value, byte 32 changes.
    altered[altered.size() / 2] ^= 0x01;
    const std::string update = std::string("UPDATE vc_approval_evidence SET ") + column + " = ?";
    // The UPDATE has no WHERE clause and reaches every row, which here is the single evidence row.
    ASSERT_TRUE(c->run(update, {vost::sqlite::Blob{altered}}));
    auto bad = verify("-policy", "shop");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "vost-console: approval evidence does not verify\n");
    EXPECT_EQ(bj::parse(bad.out).at("verified"), false);
    // Restoring the original before the next column keeps each failure down to one altered byte.
    ASSERT_TRUE(c->run(update, {vost::sqlite::Blob{original}}));
  }
  // After every restore verification passes again, so the failures came from the edits and not
  // from the dropped trigger.
  EXPECT_EQ(verify("-policy", "shop").status, 0);
}

// An operation's review, derived again from the file alone: the versions and values the
// approval changed, whether or not its evidence verifies.
TEST(ApprovalVerifyCommand, OperationReviewIsDerivedOffline) {
  if (::geteuid() != 0) GTEST_SKIP() << "the admin commands run as root only";
  vost::testing::Installation inst;
  const std::string db = inst.dir.file("db/console.db");
  auto accounts = vost::authsqlite::Open(db).value();
  auto console = vost::store::Open(db).value();
  const vost::Time now = vost::from_unix_seconds(1'800'000'000);
  // The 64-character strings serve as digests: one and two for the artifacts, config_one and
  // config_two for the configurations.
  const std::string one(64, '1'), two(64, '2'), config_one(64, 'a'), config_two(64, 'b');
  // Two configuration revisions, "rev-a" and "rev-b" from the digests' first character. The first
  // sets LOG_LEVEL to info and references "db"; the second sets debug, adds WORKERS as a number
  // and has null references.
  for (auto [digest, env, refs] : {std::tuple{config_one, R"({"LOG_LEVEL":"info"})", R"(["db"])"},
                                  std::tuple{config_two, R"({"LOG_LEVEL":"debug","WORKERS":4})", "null"}})
    ASSERT_TRUE(console->SaveConfigurationRevision(
        {"rev-" + digest.substr(0, 1), "shop", "", digest, "operator-1", "{}", env, refs, now},
        {"audit-rev-" + digest.substr(0, 1), "operator-1", "configuration.stage", "configuration", digest, "s", now}));
  // Two candidates of service api on web-1: 1.2.3 with artifact one and config_one, and 2.0.0 with
  // two and config_two. The review finds versions through these digests.
  for (auto [id, version, digest, config] : {std::tuple{"cand-1", "1.2.3", one, config_one},
                                             std::tuple{"cand-2", "2.0.0", two, config_two}})
    ASSERT_TRUE(console->SaveCandidate({id, "shop", "web-1", "api", "api", version, "api.tgz", digest, config, "/a",
                                        "{}", false, now},
                                       {std::string("audit-") + id, "operator-1", "candidate.pull", "target", "shop", "s",
                                        now}));
  // The payload asks to activate artifact two with config_two, while the active release and active
  // configuration point at one and config_one. The review compares the two sides.
  vost::approval::Payload p;
  p.SchemaVersion = vost::approval::kSchemaVersion;
  p.OperationNonce = std::string(43, 'n');
  p.OperatorID = "operator-0123456789";
  p.Action = "activate";
  p.TargetID = "shop";
  p.Environment = "staging";
  p.Host = "web-1";
  p.Service = "api";
  p.ArtifactDigest = two;
  p.ConfigurationDigest = config_two;
  // The active release is a path ending in "sha256-" plus digest one; the expected active_version
  // 1.2.3 shows that the command resolves it to cand-1.
  p.ActiveRelease = "/srv/releases/sha256-" + one;
  p.ActiveConfigurationDigest = config_one;
  p.ExpiresAt = now + std::chrono::seconds(90);
  // The operation keeps the encoded payload, and the review is rebuilt from the stored rows alone.
  vost::store::Operation op{"op-review-0000000000001", p.OperatorID, "activate", "shop", "staging", "web-1", "api", two,
                            config_two, "pending", "", p.Encode(), now, p.ExpiresAt, now};
  ASSERT_TRUE(console->CreateOperation(op, {"audit-op", p.OperatorID, "operation.request", "operation", op.ID, "r", now}));
  console->Close();
  accounts->Close();

  // No evidence is stored for this operation, so the exit is 1, but the review is still derived
  // and printed.
  auto r = run(kBinary, {"admin", "approval-verify", "-config", inst.config, "-operation", op.ID});
  EXPECT_EQ(r.status, 1) << "no evidence is kept for it";
  auto line = bj::parse(r.out).as_object();
  // LOG_LEVEL goes from info to debug. WORKERS had no value before (null), and its number 4 is
  // reported as the string "4". The reference "db" is removed because the new revision's
  // references are null.
  EXPECT_EQ(line.at("review"),
            bj::parse(R"({"service":"api","version":"2.0.0","active_version":"1.2.3","previous_version":"none",)"
                      R"("configuration":{"changes":[{"key":"LOG_LEVEL","from":"info","to":"debug"},)"
                      R"({"key":"WORKERS","from":null,"to":"4"}],"secret_references_added":[],)"
                      R"("secret_references_removed":["db"],"service_specification_changed":false}})"))
      << r.out;
}

}  // namespace
