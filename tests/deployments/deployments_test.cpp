// The deployment endpoints through the console's whole handler: a configuration revision saved
// in its form, a staged candidate, passkey approvals from a software authenticator, and the
// execution on a simulated host reached over SSH, run by the application's task group.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "configuration/console_fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "web/authwebauthn/evidence.hpp"
#include "platform/taskgroup.hpp"
#include "platform/timefmt.hpp"
#include "targets/policy.hpp"

namespace vost::testing {
namespace {

namespace bj = boost::json;

// Whether each approval kept for the subject verifies again from its stored bytes alone.
std::vector<bool> kept_evidence(const std::string& db, const char* kind, const std::string& subject) {
  // Evidence rows are read straight from the database file, in id order, for the given kind and
  // subject. Each row is rebuilt from its seven stored blobs and verified again against kRPID and
  // kOrigin, without the live ceremony.
  auto c = sqlite::Connection::open(db).value();
  std::vector<bool> out;
  EXPECT_TRUE(c->each("SELECT binding, nonce, credential_id, public_key, authenticator_data, client_data_json, "
                      "signature FROM vc_approval_evidence WHERE kind = ? AND subject_id = ? ORDER BY id",
                      {kind, subject}, [&](const sqlite::Row& r) {
                        authwebauthn::ApprovalEvidence e{r.blob(0), r.blob(1), r.blob(2), r.blob(3),
                                                         r.blob(4), r.blob(5), r.blob(6)};
                        out.push_back(authwebauthn::VerifyApprovalEvidence(e, kRPID, kOrigin).all());
                        // Returning an empty Status lets each() go on to the next row.
                        return Status{};
                      }));
  return out;
}

class Deployments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The world has one production target and one development target, both for service web.
    world = std::make_unique<ConsoleWorld>(
        std::vector<ManagedTarget>{{"web-prod", "web", "production"}, {"web-dev", "web", "development"}});
    ASSERT_TRUE(world->sim);
    // Approved operations run on the fixture's task group; a later test sets Tasks to null to show
    // that finish is refused when nothing can run it.
    world->app.Tasks = &tasks;
    // Approvals need an account with its second passkey.
    world->pw.advance(1);
    ASSERT_TRUE(world->pw.add(world->uid, backup));
  }

  // A revision saved through the configuration form; gives its digest.
  std::string revision(const std::string& target, const std::string& greeting) {
    // The form needs the host's current configuration digest as the base of the new revision.
    auto base = world->client.Configuration({}, world->sim->host(), target).value().Digest;
    std::set<std::string> before;
    auto earlier = world->store->ConfigurationRevisions(target, 100).value();
    for (const auto& rev : earlier) before.insert(rev.Digest);
    // A 303 redirect is the form's success answer.
    auto r = world->post_form("/app/targets/" + target + "/configuration/",
                              {{"base_digest", base}, {"environment_LOG_LEVEL", "info"}, {"environment_GREETING", greeting}});
    EXPECT_EQ(r.status, 303) << r.body;
    // Revisions saved within one second have no order, so find the new one by what is new.
    auto now = world->store->ConfigurationRevisions(target, 100).value();
    for (const auto& rev : now)
      if (!before.contains(rev.Digest)) return rev.Digest;
    ADD_FAILURE() << "no new revision";
    return {};
  }

  // A candidate of an artifact made of marker, with a fresh revision; gives its identifier.
  std::string candidate(const std::string& target, const std::string& marker) {
    // Each candidate gets its own revision with GREETING set to the marker, so its configuration
    // digest differs from every other candidate's.
    std::string config = revision(target, marker);
    std::string path = world->pw.dir.file(marker + ".tar.gz");
    // The artifact holds exactly "release <marker>\n"; its SHA-256 is both the candidate digest
    // and the suffix of the host's active release after activation.
    std::ofstream(path, std::ios::binary) << "release " << marker << "\n";
    store::Candidate c{"cand-" + marker, target, world->sim->host().id, "web", "web", "1.0-" + marker, marker + ".tar.gz",
                       crypto::sha256_hex("release " + marker + "\n"), config, path, "{}", false, world->pw.now()};
    EXPECT_TRUE(world->store->SaveCandidate(
        c, {"audit-" + marker, world->uid, "candidate.stage", "candidate", c.ID, "staged", world->pw.now()}));
    // Advancing the clock keeps whatever follows, whether a staging or an activation, strictly
    // later than this staging; the "predates" refusals depend on that order.
    world->pw.advance(1);
    return c.ID;
  }

  // The assertion of key over the ceremony in a begin answer.
  static std::string assertion(const bj::object& ceremony, const authwebauthn::testing::SoftAuthenticator& key,
                               const std::string& uid) {
    // Only the token and the public_key options are needed to sign, so the expiry is left at
    // Time{}.
    authwebauthn::BeginResult begin{std::string(ceremony.at("ceremony_token").as_string()),
                                    json::encode(ceremony.at("public_key")), Time{}};
    return PasskeyWorld::asserted(begin, key, uid);
  }

  // Signs with the operator's first passkey for world->uid; the session argument lets a test send
  // the same assertion as another user.
  Response finish(const bj::object& begun, const std::string& session = "operator") {
    const auto& ceremony = begun.at("ceremony").as_object();
    return world->post_json("/api/operations/finish",
                            bj::object{{"operation_id", begun.at("operation_id")},
                                       {"ceremony_token", ceremony.at("ceremony_token")},
                                       {"credential", json::parse(assertion(ceremony, world->key, world->uid)).value()}},
                            session);
  }

  // Polls the status route until the operation leaves "executing".
  bj::object settled(const std::string& id) {
    // Waits at most 600 × 100 ms, which is 60 seconds.
    for (int i = 0; i < 600; ++i) {
      auto r = world->call({"GET", "/api/operations/" + id});
      EXPECT_EQ(r.status, 200) << r.body;
      auto o = r.json().as_object();
      if (o.at("status") != "executing") return o;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "operation " << id << " is still executing";
    return {};
  }

  // Begins, approves and follows an operation to its end; gives its final status, and the
  // begin's review when asked.
  std::string run(const std::string& path, const bj::object& body, bj::value* review = nullptr) {
    auto begin = world->post_json(path, body);
    EXPECT_EQ(begin.status, 200) << begin.body;
    // A refused begin returns its body in place of a status, so the caller's comparison shows the
    // server's answer.
    if (begin.status != 200) return begin.body;
    auto begun = begin.json().as_object();
    if (review) *review = begun.at("review");
    auto approved = finish(begun);
    EXPECT_EQ(approved.status, 202) << approved.body;
    // The advance makes candidates staged after this call later than this operation.
    world->pw.advance(1);
    return std::string(settled(std::string(begun.at("operation_id").as_string())).at("status").as_string());
  }

  host::Snapshot observe(const std::string& target) {
    return world->client.Observe({}, world->sim->host(), target).value();
  }

  std::unique_ptr<ConsoleWorld> world;
  // SetUp adds this authenticator as the operator's second passkey.
  authwebauthn::testing::SoftAuthenticator backup = PasskeyWorld::authenticator();
  TaskGroup tasks;  // destroyed first: its tasks use the world
};

// Keys are collected in the object's own order, so the tests also pin the order of the response
// members.
std::vector<std::string> keys(const bj::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST_F(Deployments, ActivationAndRollbackAreBegunApprovedAndFollowed) {
  auto before = observe("web-prod");
  auto id = candidate("web-prod", "one");

  auto begin = world->post_json("/api/operations/activate/begin", bj::object{{"candidate_id", id}});
  ASSERT_EQ(begin.status, 200) << begin.body;
  auto begun = begin.json().as_object();
  // The begin answer has exactly these four members in this order.
  EXPECT_EQ(keys(begun), (std::vector<std::string>{"operation_id", "ceremony", "approval", "review"}));
  EXPECT_EQ(keys(begun.at("ceremony").as_object()),
            (std::vector<std::string>{"ceremony_token", "public_key", "expires_at"}));
  const auto& approval = begun.at("approval").as_object();
  EXPECT_EQ(approval.at("action"), "activate");
  EXPECT_EQ(approval.at("environment"), "production");
  // The approval shows the release that is active on the host at begin time.
  EXPECT_EQ(approval.at("active_release").as_string(), before.ActiveRelease);
  std::string op = std::string(begun.at("operation_id").as_string());

  // Pending until approved; another operator cannot see it.
  auto pending = world->call({"GET", "/api/operations/" + op});
  ASSERT_EQ(pending.status, 200) << pending.body;
  // While pending, the status route exposes only these four members.
  EXPECT_EQ(keys(pending.json().as_object()),
            (std::vector<std::string>{"failure", "operation_id", "status", "updated_at"}));
  EXPECT_EQ(pending.json().at("status"), "pending");
  world->sign_up("other", PasskeyWorld::authenticator());
  // Another operator's operation and a nonexistent one give the same 404 and message.
  for (const std::string& path : {"/api/operations/" + op, std::string("/api/operations/no-such-operation")}) {
    auto hidden = world->call({"GET", path, "", "", path.ends_with(op) ? "other" : "operator"});
    EXPECT_EQ(hidden.status, 404) << path;
    EXPECT_EQ(hidden.error(), "operation not found");
  }

  auto approved = finish(begun);
  ASSERT_EQ(approved.status, 202) << approved.body;
  // Exactly one evidence row was kept for the operation, and it verifies again from its stored
  // bytes.
  EXPECT_EQ(kept_evidence(world->pw.path, "operation", op), std::vector<bool>{true});
  EXPECT_EQ(approved.body, R"({"accepted":true,"operation_id":")" + op + R"(","status":"executing"})" "\n");
  auto done = settled(op);
  EXPECT_EQ(done.at("status"), "succeeded") << json::encode(done);
  EXPECT_EQ(done.at("failure"), "");
  // updated_at is RFC 3339 text.
  EXPECT_TRUE(timefmt::parse_rfc3339(done.at("updated_at").as_string()));
  auto after = observe("web-prod");
  EXPECT_TRUE(after.ActiveRelease.ends_with("sha256-" + crypto::sha256_hex("release one\n"))) << after.ActiveRelease;
  // Activation moved the earlier release into the previous slot.
  EXPECT_EQ(after.PreviousRelease, before.ActiveRelease);

  // A second finish of the same operation cannot run it again.
  EXPECT_EQ(finish(begun).status, 409);

  // A rollback begins from the target alone, with no candidate.
  auto back = world->post_json("/api/operations/rollback/begin", bj::object{{"target_id", "web-prod"}});
  ASSERT_EQ(back.status, 200) << back.body;
  auto rollback = back.json().as_object();
  EXPECT_EQ(rollback.at("approval").at("action"), "rollback");
  ASSERT_EQ(finish(rollback).status, 202);
  EXPECT_EQ(settled(std::string(rollback.at("operation_id").as_string())).at("status"), "succeeded");
  // Rollback restored the release that was active before the activation.
  EXPECT_EQ(observe("web-prod").ActiveRelease, before.ActiveRelease);
}

// A, B, back to A, and forward to B again once B is staged afresh: passkeys only, no change of
// any production value.
TEST_F(Deployments, AReleaseActivatedBeforeCanBeActivatedAgainOnceStagedAgain) {
  const auto release = [&](const std::string& marker) { return "sha256-" + crypto::sha256_hex("release " + marker + "\n"); };
  // A is activated, then B, then a rollback returns to A; each run advances the clock, so these
  // events are ordered in time.
  ASSERT_EQ(run("/api/operations/activate/begin", bj::object{{"candidate_id", candidate("web-prod", "alpha")}}),
            "succeeded");
  auto b = candidate("web-prod", "beta");
  ASSERT_EQ(run("/api/operations/activate/begin", bj::object{{"candidate_id", b}}), "succeeded");
  ASSERT_EQ(run("/api/operations/rollback/begin", bj::object{{"target_id", "web-prod"}}), "succeeded");
  ASSERT_TRUE(observe("web-prod").ActiveRelease.ends_with(release("alpha")));

  // B predates B's own activation: refused with the reason, and the page offers to stage it again.
  auto refused = world->post_json("/api/operations/activate/begin", bj::object{{"candidate_id", b}});
  // B was staged before its own later activation, so the begin is refused with a conflict status
  // and a reason.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "candidate or managed-host state is unavailable");
  EXPECT_EQ(refused.json().at("reason"), "candidate predates the latest successful activation; stage a fresh candidate");
  auto page = world->call({"GET", "/app/targets/web-prod/"});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("No verified candidate differs from the active release and configuration."),
            std::string::npos);
  EXPECT_NE(page.body.find("data-candidate-predates"), std::string::npos);
  EXPECT_NE(page.body.find(">Stage again</button>"), std::string::npos);

  // Staged again (as the stager does after verifying it afresh): ready, and it activates.
  world->pw.advance(1);
  // Restaging after the advance gives B a staging time later than the latest activation, so B no
  // longer predates it.
  ASSERT_TRUE(world->store->RestageCandidate(
      b, world->pw.now(), {"audit-restage-beta", world->uid, "candidate.restage", "target", "web-prod", "again",
                           world->pw.now()}));
  page = world->call({"GET", "/app/targets/web-prod/"});
  ASSERT_EQ(page.status, 200);
  // The target page now offers B as the ready candidate.
  EXPECT_NE(page.body.find("value=\"" + b + "\" data-candidate-id"), std::string::npos) << "B is the ready candidate";
  ASSERT_EQ(run("/api/operations/activate/begin", bj::object{{"candidate_id", b}}), "succeeded");
  auto after = observe("web-prod");
  EXPECT_TRUE(after.ActiveRelease.ends_with(release("beta"))) << after.ActiveRelease;
  // Going forward again keeps A as the previous release.
  EXPECT_TRUE(after.PreviousRelease.ends_with(release("alpha"))) << after.PreviousRelease;
}

// The begin answer describes the change from stored records: versions and changed values.
TEST_F(Deployments, ReviewNamesVersionsAndConfigurationChanges) {
  // On the first activation the host's release and configuration came from outside the console, so
  // the review names them as not staged or not recorded.
  const bj::value unknown_active = bj::object{{"service", "web"},
                                              {"version", "1.0-alpha"},
                                              {"active_version", "not staged by this console"},
                                              {"previous_version", "none"},
                                              {"configuration", "active configuration not recorded by this console"}};
  // Revisions made by candidate() differ only in GREETING, so each review lists just that change,
  // with no spec or reference changes.
  const auto greeting = [](const char* from, const char* to) {
    return bj::object{{"changes", bj::array{bj::object{{"key", "GREETING"}, {"from", from}, {"to", to}}}},
                      {"secret_references_added", bj::array{}},
                      {"secret_references_removed", bj::array{}},
                      {"service_specification_changed", false}};
  };
  bj::value review;
  ASSERT_EQ(run("/api/operations/activate/begin", bj::object{{"candidate_id", candidate("web-prod", "alpha")}}, &review),
            "succeeded");
  EXPECT_EQ(review, unknown_active) << json::encode(review);
  ASSERT_EQ(run("/api/operations/activate/begin", bj::object{{"candidate_id", candidate("web-prod", "beta")}}, &review),
            "succeeded");
  // The simulator's original release has moved into the previous slot, so it is named as not
  // staged by this console.
  EXPECT_EQ(review, (bj::object{{"service", "web"},
                                {"version", "1.0-beta"},
                                {"active_version", "1.0-alpha"},
                                {"previous_version", "not staged by this console"},
                                {"configuration", greeting("alpha", "beta")}}))
      << json::encode(review);
  // A rollback reads the same in reverse.
  ASSERT_EQ(run("/api/operations/rollback/begin", bj::object{{"target_id", "web-prod"}}, &review), "succeeded");
  // The rollback's version is alpha's, and it shows the GREETING change reversed.
  EXPECT_EQ(review, (bj::object{{"service", "web"},
                                {"version", "1.0-alpha"},
                                {"active_version", "1.0-beta"},
                                {"previous_version", "1.0-alpha"},
                                {"configuration", greeting("beta", "alpha")}}))
      << json::encode(review);
}

// Each refusal names its cause beside the fixed text, in the coordinator's own words.
TEST_F(Deployments, RefusalsSayWhy) {
  // delta is staged before eps is activated on the same target, so delta predates that activation.
  auto id = candidate("web-dev", "gamma");
  const std::string predates = candidate("web-prod", "delta");
  ASSERT_EQ(run("/api/operations/activate/begin", bj::object{{"candidate_id", candidate("web-prod", "eps")}}),
            "succeeded");
  // This operation stays pending, and its token serves the finish cases below.
  auto begun = world->post_json("/api/operations/activate/begin", bj::object{{"candidate_id", id}});
  ASSERT_EQ(begun.status, 200) << begun.body;
  const std::string op(begun.json().at("operation_id").as_string());
  const auto& token = begun.json().at("ceremony").at("ceremony_token");
  struct Case {
    std::string name, path;
    bj::object body;
    std::string error, reason;
  };
  // Every case answers 409 with both an error and a reason; "a wrong assertion" and "no such
  // operation" show that the reason tells apart causes that share one error text.
  for (const auto& c : std::vector<Case>{
           {"unknown candidate", "/api/operations/activate/begin", {{"candidate_id", "cand-none"}},
            "candidate or managed-host state is unavailable", "candidate is not staged"},
           {"staged before the latest activation", "/api/operations/activate/begin", {{"candidate_id", predates}},
            "candidate or managed-host state is unavailable",
            "candidate predates the latest successful activation; stage a fresh candidate"},
           {"unmanaged target", "/api/operations/rollback/begin", {{"target_id", "web-none"}},
            "rollback or managed-host state is unavailable", "operation target is not managed"},
           {"a wrong assertion", "/api/operations/finish",
            {{"operation_id", op}, {"ceremony_token", token}, {"credential", bj::object{{"id", "x"}}}},
            "operation failed or host state changed", "operation approval failed"},
           {"no such operation", "/api/operations/finish",
            {{"operation_id", "nope"}, {"ceremony_token", token}, {"credential", bj::object{{"id", "x"}}}},
            "operation failed or host state changed", "operation is unavailable"}}) {
    auto r = world->post_json(c.path, c.body);
    EXPECT_EQ(r.status, 409) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(r.json().at("reason"), bj::value(c.reason)) << c.name;
  }

  // A host that is not settled.
  ASSERT_TRUE(world->sim->SetFault("unsettled", "", "web-dev"));
  auto unsettled = world->post_json("/api/operations/rollback/begin", bj::object{{"target_id", "web-dev"}});
  EXPECT_EQ(unsettled.status, 409) << unsettled.body;
  EXPECT_EQ(unsettled.json().at("reason"), "managed host is not settled") << unsettled.body;
}

// Sign-in works with one passkey; approvals need two, and every page says so until then.
TEST_F(Deployments, OnePasskeyIsExplained) {
  world->sign_up("solo", PasskeyWorld::authenticator());
  auto id = candidate("web-dev", "zeta");
  // An account with a single passkey can sign in, but its begin is refused with a reason that
  // tells it to add a second passkey.
  auto r = world->post_json("/api/operations/activate/begin", bj::object{{"candidate_id", id}}, "solo");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.error(), "candidate or managed-host state is unavailable");
  EXPECT_EQ(r.json().at("reason"),
            "approvals need a second passkey on another authenticator; add one on the passkeys page");
  // The target, configuration and hosts pages all show the missing-passkey notice and link for
  // solo, but not for the operator, who holds two.
  for (const std::string path : {"/app/targets/web-dev/", "/app/targets/web-dev/configuration/", "/app/hosts/"}) {
    auto solo = world->call({"GET", path, "", "", "solo"});
    ASSERT_EQ(solo.status, 200) << path;
    EXPECT_NE(solo.body.find("data-passkeys-short"), std::string::npos) << path;
    EXPECT_NE(solo.body.find("href=\"/account/passkeys/\">Add a passkey</a>"), std::string::npos) << path;
    auto two = world->call({"GET", path});
    EXPECT_EQ(two.body.find("data-passkeys-short"), std::string::npos) << path << ": the operator holds two";
  }
}

TEST_F(Deployments, RefusedBeginsAndApprovalsLeaveTheOperationPending) {
  // Bodies missing the expected member or of the wrong JSON type are refused as invalid with 400.
  // Well-formed requests for an unknown candidate or an unmanaged target get 409.
  for (auto [path, body, message] : {
           std::tuple{"/api/operations/activate/begin", R"({"candidate_id":"cand-none"})",
                      "candidate or managed-host state is unavailable"},
           std::tuple{"/api/operations/activate/begin", R"({"candidate":"x"})", "invalid activation request"},
           std::tuple{"/api/operations/rollback/begin", R"({"target_id":"web-none"})",
                      "rollback or managed-host state is unavailable"},
           std::tuple{"/api/operations/rollback/begin", "[]", "invalid rollback request"}}) {
    auto r = world->call({"POST", path, body, "application/json"});
    EXPECT_EQ(r.error(), message) << path << " " << body;
    EXPECT_EQ(r.status, std::string_view(message).starts_with("invalid") ? 400 : 409) << path << " " << body;
  }

  auto begin = world->post_json("/api/operations/activate/begin",
                                bj::object{{"candidate_id", candidate("web-dev", "two")}});
  ASSERT_EQ(begin.status, 200) << begin.body;
  auto begun = begin.json().as_object();
  const std::string op(begun.at("operation_id").as_string());
  const auto& token = begun.at("ceremony").at("ceremony_token");
  world->sign_up("other", PasskeyWorld::authenticator());

  struct Case {
    std::string name;
    bj::value credential;  // null: left out
    std::string session = "operator";
    bool owner = true;  // a task group to run it
    int status;
    std::string error;
  };
  // One valid assertion is made once and reused by several cases; the "not an assertion" case
  // comes last, after which the ceremony is spent.
  const bj::value valid = json::parse(assertion(begun.at("ceremony").as_object(), world->key, world->uid)).value();
  for (const auto& c : std::vector<Case>{
           {"no credential", nullptr, "operator", true, 400, "invalid operation approval"},
           {"an empty credential", "", "operator", true, 400, "invalid operation approval"},
           {"nothing could run it", valid, "operator", false, 409, "operation failed or host state changed"},
           {"another operator", valid, "other", true, 409, "operation failed or host state changed"},
           // the passkey service refuses it (and the ceremony is spent)
           {"not an assertion", bj::object{{"id", "x"}}, "operator", true, 409, "operation failed or host state changed"}}) {
    bj::object body{{"operation_id", op}, {"ceremony_token", token}};
    // A null credential in the table means the member is left out of the body.
    if (!c.credential.is_null()) body["credential"] = c.credential;
    // The last case restores the task group.
    world->app.Tasks = c.owner ? &tasks : nullptr;
    auto r = world->post_json("/api/operations/finish", body, c.session);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // No refusal, whether at 400 or 409, moves the operation out of pending.
    EXPECT_EQ(world->store->Operation(op).value().Status, "pending") << c.name;
  }
}

TEST_F(Deployments, PolicyChangeNeedsAPasskeyAndNeverReachesProduction) {
  auto begin = [&](const std::string& target, const std::string& policy) {
    return world->post_json("/api/targets/policy/begin",
                            bj::object{{"target_id", target}, {"activation_policy", policy}});
  };
  // Production, an unknown policy value and an unmanaged target all get the same 400 refusal at
  // begin.
  for (auto [target, policy] : {std::pair{"web-prod", "trusted_ci"}, {"web-dev", "always"}, {"web-none", "trusted_ci"}}) {
    auto r = begin(target, policy);
    EXPECT_EQ(r.status, 400) << target << " " << policy;
    EXPECT_EQ(r.error(), "only explicit non-production targets can change activation policy");
  }

  auto finish = [&](const bj::object& begun, const bj::object& request) {
    const auto& ceremony = begun.at("ceremony").as_object();
    return world->post_json(
        "/api/targets/policy/finish",
        bj::object{{"request", request},
                   {"ceremony_token", ceremony.at("ceremony_token")},
                   {"credential", json::parse(assertion(ceremony, world->key, world->uid)).value()}});
  };
  const bj::object trusted{{"target_id", "web-dev"}, {"activation_policy", "trusted_ci"}};
  struct Case {
    std::string name;
    bj::object request;
    int status;
    std::string error;
  };
  // Each case begins a fresh ceremony for web-dev and trusted_ci. Finishing with another policy
  // fails approval with 401, and naming production is refused as a changed request.
  for (const auto& c : std::vector<Case>{
           {"another policy than begun", {{"target_id", "web-dev"}, {"activation_policy", "human_passkey"}}, 401,
            "target policy approval failed"},
           {"production", {{"target_id", "web-prod"}, {"activation_policy", "trusted_ci"}}, 400,
            "target policy request changed"}}) {
    auto b = begin("web-dev", "trusted_ci");
    ASSERT_EQ(b.status, 200) << b.body;
    auto r = finish(b.json().as_object(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Neither refused finish changed the effective policy.
  EXPECT_EQ(targets::EffectiveTargetPolicy(world->store.get(), *world->inventory.FindTarget("web-dev")).value(),
            "human_passkey");

  auto b = begin("web-dev", "trusted_ci");
  ASSERT_EQ(b.status, 200) << b.body;
  auto begun = b.json().as_object();
  // A policy begin answers only with the ceremony and the request as it was understood.
  EXPECT_EQ(keys(begun), (std::vector<std::string>{"ceremony", "request"}));
  EXPECT_EQ(begun.at("request"), trusted);
  auto r = finish(begun, trusted);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"updated\":true}\n");
  EXPECT_EQ(targets::EffectiveTargetPolicy(world->store.get(), *world->inventory.FindTarget("web-dev")).value(),
            "trusted_ci");
  // The newest audit entry records the change, its actor and the target.
  auto audit = world->store->Audits(1).value().at(0);
  EXPECT_EQ(audit.Action, "target.activation_policy");
  EXPECT_EQ(audit.ActorID, world->uid);
  EXPECT_EQ(audit.ResourceID, "web-dev");
  EXPECT_EQ(audit.Summary, "Activation policy changed to trusted_ci after fresh passkey approval.");
  // One evidence row of kind "policy" was kept for web-dev, and it verifies again.
  EXPECT_EQ(kept_evidence(world->pw.path, "policy", "web-dev"), std::vector<bool>{true});
}

// The request token is checked first: a body that is not JSON gets 403 for the token, not a parse
// error. A foreign origin is refused next, with the token present. A request with no session is
// refused 401 only after both of those checks pass.
TEST_F(Deployments, RequestTokenOriginAndSessionComeFirst) {
  for (const std::string path : {"/api/operations/activate/begin", "/api/operations/rollback/begin",
                                 "/api/operations/finish", "/api/targets/policy/begin", "/api/targets/policy/finish"}) {
    // A malformed body is never read without the token.
    auto no_token = world->call({"POST", path, "{not json", "application/json", "operator", false});
    EXPECT_EQ(no_token.status, 403) << path;
    EXPECT_EQ(no_token.error(), "invalid request token") << path;
    auto foreign = world->call({"POST", path, "{}", "application/json", "operator", true, "https://evil.test"});
    EXPECT_EQ(foreign.status, 403) << path;
    EXPECT_EQ(foreign.error(), "same-origin request required") << path;
    auto anonymous = world->call({"POST", path, "{}", "application/json", ""});
    EXPECT_EQ(anonymous.status, 401) << path;
    EXPECT_EQ(anonymous.error(), "authentication required") << path;
  }
  // Even a GET for any operation id needs a session.
  EXPECT_EQ(world->call({"GET", "/api/operations/anything", "", "", ""}).status, 401);
}

}  // namespace
}  // namespace vost::testing
