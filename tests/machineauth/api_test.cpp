// The machine API through the console's whole handler: bearer credentials with scopes and
// grants, live target state from a simulated host over SSH, and trusted-CI activations that
// run, reconcile and are recorded within the request.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "configuration/console_fixture.hpp"
#include "machineauth/machineauth.hpp"
#include "operations/coordinator.hpp"
#include "platform/crypto.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/taskgroup.hpp"
#include "platform/timefmt.hpp"

namespace vost::testing {
namespace {

using Texts = std::vector<std::string>;
namespace bj = boost::json;

const Texts kEveryScope{"services:read",    "candidates:read", "operations:read", "configurations:read",
                        "candidates:stage", "operations:activate_nonproduction"};

class MachineAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test rather than failing it when the host simulator cannot run here; the reason
    // shown is the simulator's own.
    if (auto why = SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Inventory order is web-prod, web-dev, web-stage; the indexes below and the order of the
    // target list depend on it.
    world = std::make_unique<ConsoleWorld>(std::vector<ManagedTarget>{
        {"web-prod", "web", "production"}, {"web-dev", "web", "development"}, {"web-stage", "web", "staging"}});
    // A fatal failure in SetUp ends SetUp only, and gtest then does not run the test body.
    ASSERT_TRUE(world->sim);
    // Production is never trusted, whatever the inventory says.
    world->inventory.targets[0].activation_policy = "trusted_ci";
    // Besides production, only web-dev is made trusted_ci; web-stage keeps the inventory's policy,
    // which is why activating it is refused with 403 even though it is granted.
    world->inventory.targets[1].activation_policy = "trusted_ci";
    // The service shares the world's store and test clock, so the handler sees credentials it
    // creates, and they expire when the test advances the clock.
    machines.Store = world->store.get();
    machines.Now = world->pw.clock();
    // The app is handed the addresses of fixture members, which stay alive for every request the
    // test makes.
    world->app.Machines = &machines;
    world->app.Tasks = &tasks;
  }

  // Creates a credential directly as root-local, with no passkey approval, valid for one hour. The
  // counter names them ci-1, ci-2 and so on, so several in one test do not collide. On failure it
  // records a non-fatal failure and returns an empty Created, so the caller goes on with an empty
  // token.
  machineauth::Created credential(const Texts& scopes, const Texts& grants) {
    auto made = machines.CreateAuthorized("root-local", std::chrono::hours(1), "ci-" + std::to_string(++made_), scopes,
                                          grants);
    EXPECT_TRUE(made) << made.error().message;
    return made.value_or(machineauth::Created{});
  }

  // Per-request overrides for machine(). The cases use designated initialisers, which must follow
  // this field order: cookie, origin, authorization, stop.
  struct Extra {
    std::string cookie, origin;
    std::string authorization;  // replaces "Bearer " + token when set
    std::stop_token stop;       // fires when the client hangs up
  };
  // Runs one request through the whole console handler in process and captures its status, headers
  // and body. A bearer header is always sent; it is built from the token unless
  // Extra.authorization replaces it.
  Response machine(const std::string& method, const std::string& path, const std::string& token,
                   const std::string& body = "", const Extra& extra = {}) {
    httpserver::Request req;
    httpserver::StringBody b;
    httpserver::MakeRequest(req, method, path, body, &b);
    // The stop token lets a test act as a client that hangs up in the middle of a request.
    req.stop = extra.stop;
    req.headers.add("Authorization", extra.authorization.empty() ? "Bearer " + token : extra.authorization);
    // Only POSTs carry a JSON content type.
    if (method == "POST") req.headers.add("Content-Type", "application/json");
    if (!extra.cookie.empty()) req.headers.add("Cookie", extra.cookie);
    if (!extra.origin.empty()) req.headers.add("Origin", extra.origin);
    httpserver::Recorder w;
    world->handler(req, w);
    return Response{w.status(), w.sent(), w.body};
  }

  // A configuration revision saved through the page, staged on the host; gives its digest.
  std::string revision(const std::string& target, const std::string& level) {
    // The base digest is the configuration live on the host now, read over SSH, so the saved
    // revision rests on current host state; value() throws if the host cannot be read.
    std::string base = world->client.Configuration({}, world->sim->host(), target).value().Digest;
    // Up to 100 revisions are listed before saving, so the new one can be told apart afterwards.
    const auto known = world->store->ConfigurationRevisions(target, 100).value();
    auto saved = world->post_form("/app/targets/" + target + "/configuration/",
                                  {{"base_digest", base}, {"environment_LOG_LEVEL", level}});
    EXPECT_EQ(saved.status, 303) << saved.body;
    // Both the status and the redirect target are checked, so a save that lands anywhere else
    // counts as a failure.
    EXPECT_EQ(saved.headers.get("Location"), "/app/targets/" + target + "/configuration/?message=Configuration+revision+staged");
    // Saved within one second, revisions have no order: the new one is the one not seen before.
    const auto now_known = world->store->ConfigurationRevisions(target, 100).value();
    // Returns the first digest now listed that was absent from the earlier list.
    for (const auto& r : now_known)
      if (std::none_of(known.begin(), known.end(), [&](const auto& k) { return k.Digest == r.Digest; })) return r.Digest;
    // Reached when saving left no unseen digest; the empty result then becomes the candidate's
    // configuration digest.
    ADD_FAILURE() << "no new revision";
    return "";
  }

  // A candidate of the target with a fresh configuration revision; gives its record.
  store::Candidate candidate(const std::string& target, const std::string& marker, const std::string& level = "info") {
    // Writes an artifact whose bytes are "release <marker>\n". For marker "one" the file is
    // one.tar.gz, and the recorded digest is the SHA-256 of "release one\n", so it matches the
    // bytes on disk.
    std::string path = world->pw.dir.file(marker + ".tar.gz");
    std::ofstream(path, std::ios::binary) << "release " << marker << "\n";
    // The ID is "cand-" plus the marker. The configuration digest comes from a freshly staged
    // revision, so each call also adds to the target's revision list.
    store::Candidate c{"cand-" + marker, target, world->sim->host().id, "web", "web", "1.0", marker + ".tar.gz",
                       crypto::sha256_hex("release " + marker + "\n"), revision(target, level), path, "{}", false,
                       world->pw.now()};
    // Saved straight into the store together with its own audit row, without going through the
    // staging route.
    auto saved = world->store->SaveCandidate(
        c, {"audit-cand-" + marker, world->uid, "candidate.stage", "candidate", c.ID, "staged", world->pw.now()});
    EXPECT_TRUE(saved) << saved.error().message;
    return c;
  }

  // Body for the activate route; the case table shows which nonce shapes the route accepts.
  std::string activate_body(const std::string& candidate_id, const std::string& nonce) {
    return json::encode(bj::object{{"candidate_id", candidate_id}, {"operation_nonce", nonce}});
  }

  // Live state of the target on the simulated host, used to compare the host before and after an
  // activation.
  host::Snapshot observe(const std::string& target) {
    return world->client.Observe({}, world->sim->host(), target).value();
  }

  std::unique_ptr<ConsoleWorld> world;
  // Shares the world's store; it is declared before tasks, so it is destroyed after them.
  machineauth::Service machines;
  int made_ = 0;  // names are unique
  TaskGroup tasks;  // destroyed first: its tasks use the world
};

// Runs a table of routes with two credentials, both granted only web-dev and web-stage: one with a
// single scope and one with all six. Then it checks the target list's shape and order, and its row
// for a failing host.
TEST_F(MachineAPI, ScopesGrantsAndVisibility) {
  const std::string reader = credential({"services:read"}, {"web-dev", "web-stage"}).Token;
  // Granted the staging target with the activation scope directly, as no grant check would
  // allow: activation checks the policy again.
  const std::string full = credential(kEveryScope, {"web-dev", "web-stage"}).Token;
  // A digest of text never saved as a revision, used in both digest fields so staging is refused
  // on the configuration.
  const std::string unsaved = crypto::sha256_hex("never saved");
  const std::string stage_unsaved =
      json::encode(bj::object{{"target_id", "web-dev"}, {"version", "1.0"}, {"sha256", unsaved}, {"configuration_sha256", unsaved}});
  // Each case pairs a request with its exact status and error text; an empty error means the
  // response must carry none.
  struct Case {
    std::string token, method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {reader, "GET", "/api/v1/targets/web-dev", "", 200, ""},
      {reader, "GET", "/api/v1/targets/web-dev/candidates", "", 401, "machine authentication required"},
      {full, "GET", "/api/v1/targets/web-prod", "", 404, "managed target not found"},
      {full, "GET", "/api/v1/targets/nowhere", "", 404, "managed target not found"},
      {full, "GET", "/api/v1/targets/web-prod/operations", "", 404, "managed target not found"},
      {full, "GET", "/api/v1/targets/web-dev/configurations", "", 200, ""},
      {full, "POST", "/api/v1/candidates/stage",
       R"({"target_id":"web-prod","version":"1","sha256":"","configuration_sha256":""})", 403,
       "machine credential is not granted to this target"},
      {full, "POST", "/api/v1/candidates/stage", stage_unsaved, 409, "configuration revision is not staged"},
      {full, "POST", "/api/v1/candidates/stage", R"({"target_id":"web-dev","extra":""})", 400,
       "invalid candidate selection"},
      {full, "POST", "/api/v1/targets/web-stage/activate", activate_body("cand-x", "ci-nonce-00000001"), 403,
       "machine activation is not enabled for this target"},
      {full, "POST", "/api/v1/targets/web-prod/activate", activate_body("cand-x", "ci-nonce-00000001"), 400,
       "invalid non-production activation request"},
      {full, "POST", "/api/v1/targets/web-dev/activate", activate_body("cand-x", "ci-nonce-000001"), 400,
       "invalid non-production activation request"},
      {full, "POST", "/api/v1/targets/web-dev/activate", activate_body("cand-x", "ci-nonce.00000001"), 400,
       "invalid non-production activation request"},
      {full, "POST", "/api/v1/targets/web-dev/activate", activate_body("cand-x", "ci-nonce-00000001"), 409,
       "candidate is unavailable for this target"},
  };
  // Reading without the route's scope gives 401, not 403. A read on an ungranted target gives the
  // same 404 as an unknown one, so a reader cannot tell the two apart. Only staging answers an
  // ungranted target with 403.
  for (const auto& c : cases) {
    auto r = machine(c.method, c.path, c.token, c.body);
    // The last three web-dev activations differ only in the nonce: ci-nonce-00000001 gets past
    // validation to the candidate lookup (409), while ci-nonce-000001 and ci-nonce.00000001 stop
    // at 400.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.method << " " << c.path;
    // Every 401 must also carry "WWW-Authenticate: Bearer".
    if (c.status == 401) {
      EXPECT_EQ(r.headers.get("WWW-Authenticate"), "Bearer");
    }
  }
  // The staging refusal fetched nothing: no candidate was recorded.
  EXPECT_TRUE(world->store->CandidatesByTarget("web-dev", 10)->empty());

  // The list holds only granted targets, in inventory order; an unreachable host still has its row.
  ASSERT_TRUE(world->sim->SetFault("exit", "1 agent down", "web-stage"));
  // Even with web-stage's agent failing, the list answers 200 and keeps a row for it.
  auto listed = machine("GET", "/api/v1/targets", reader);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto body = listed.json().as_object();
  // There are exactly two top-level keys: schema_version comes first and equals 2, then targets.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin()->key(), "schema_version");
  EXPECT_EQ(body.at("schema_version").as_int64(), 2);
  const auto& views = body.at("targets").as_array();
  // Two rows: web-prod is left out as ungranted, and web-dev comes before web-stage, as in the
  // inventory.
  ASSERT_EQ(views.size(), 2u);
  Texts keys;
  for (const auto& member : views[0].as_object()) keys.push_back(member.key());
  // The configuration digest keys appear only when the host reports them, so the expected key
  // order is built from a live snapshot of the same target.
  auto snapshot = observe("web-dev");
  Texts expected{"target_id", "environment", "activation_policy", "host", "service", "active_release", "previous_release"};
  if (!snapshot.ActiveConfigurationDigest.empty()) expected.push_back("active_configuration_digest");
  if (!snapshot.PreviousConfigurationDigest.empty()) expected.push_back("previous_configuration_digest");
  expected.insert(expected.end(), {"consistent", "disposition"});
  // Compares the order of the keys, not just the set.
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(views[0].at("target_id").as_string(), "web-dev");
  EXPECT_EQ(views[0].at("activation_policy").as_string(), "trusted_ci");
  EXPECT_EQ(views[0].at("host").as_string(), world->sim->host().id);
  EXPECT_EQ(views[1].at("target_id").as_string(), "web-stage");
  // A failing host is shown as disposition "unavailable" with consistent false, instead of failing
  // the whole list.
  EXPECT_EQ(views[1].at("disposition").as_string(), "unavailable");
  EXPECT_FALSE(views[1].at("consistent").as_bool());
  // The single-target route for the same failing host answers with an error instead of a row.
  EXPECT_EQ(machine("GET", "/api/v1/targets/web-stage", reader).error(), "managed service unavailable");
}

// Only the exact header "Bearer <token>" authenticates. A double space, a trailing line feed, a
// session cookie beside a valid token, or a session cookie alone each get 401.
TEST_F(MachineAPI, TheHeaderAndTheCredentialMustBeExact) {
  auto made = credential({"services:read"}, {"web-dev"});
  const std::string token = made.Token;
  // The operator's browser session cookie from the fixture, used to show that a session neither
  // replaces nor combines with a bearer token.
  const std::string session = "__Host-vost_session=" + world->sessions["operator"];
  struct Case {
    std::string name;
    Extra extra;
    int status;
  } cases[] = {
      {"exact", {}, 200},
      {"double space", {.authorization = "Bearer  " + token}, 401},
      {"trailing line feed", {.authorization = "Bearer " + token + "\n"}, 401},
      {"a cookie beside it", {.cookie = session}, 401},
      {"a session alone", {.cookie = session, .authorization = "-"}, 401},
  };
  for (const auto& c : cases) {
    auto r = machine("GET", "/api/v1/targets/web-dev", token, "", c.extra);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // A browser's origin never reaches a machine route that changes something.
  auto from_browser = machine("POST", "/api/v1/targets/web-dev/activate", token, activate_body("c", "ci-nonce-00000001"),
                              {.origin = kOrigin});
  // A valid token sent with a browser Origin is refused with 403 on this POST; the same-origin
  // error comes before any candidate lookup.
  EXPECT_EQ(from_browser.status, 403);
  EXPECT_EQ(from_browser.error(), "same-origin request required");

  // Revoked: refused at once.
  ASSERT_TRUE(machines.RevokeAuthorized("root-local", made.Credential.ID, "rotated"));
  // After revocation through the service, the very next request with the same token gets 401.
  EXPECT_EQ(machine("GET", "/api/v1/targets/web-dev", token).status, 401);
}

// Covers a trusted activation end to end: the response, the host's new state, the recorded
// operation, its authority payload and its audits. Then it checks replay by nonce, and the
// refusals for production, an unsettled host, a stale configuration base and a failing host.
TEST_F(MachineAPI, ActivatesOnceRecordsItAndRefusesWhatIsNotSafe) {
  // web-prod is granted too, so its later refusal comes from policy and not from the grants.
  auto made = credential(kEveryScope, {"web-dev", "web-prod"});
  const std::string& token = made.Token;
  auto cand = candidate("web-dev", "one");
  const std::string nonce = "ci-run-0000000001";
  // The operation ID is derived from credential, target and nonce, so the test knows it before the
  // request, and a replayed nonce maps to the same ID.
  const std::string op_id = operations::MachineOperationID(made.Credential.ID, "web-dev", nonce);
  // Pins this ID's length at 8 plus 36 characters.
  ASSERT_EQ(op_id.size(), 8u + 36u);
  // The host's state before activation, to be compared with the authority recorded in the payload.
  auto before = observe("web-dev");

  auto r = machine("POST", "/api/v1/targets/web-dev/activate", token, activate_body(cand.ID, nonce));
  ASSERT_EQ(r.status, 200) << r.body;
  // The exact body: keys in alphabetical order and a trailing newline. "succeeded" here means the
  // activation ran and reconciled within the request.
  EXPECT_EQ(r.body, "{\"operation_id\":\"" + op_id + "\",\"status\":\"succeeded\",\"target_id\":\"web-dev\"}\n");
  auto after = observe("web-dev");
  // The active release name ends with the artifact's digest, which ties it to this candidate.
  EXPECT_TRUE(after.ActiveRelease.ends_with("sha256-" + cand.Digest)) << after.ActiveRelease;
  EXPECT_EQ(after.ActiveConfigurationDigest, cand.ConfigurationDigest);

  auto op = world->store->Operation(op_id).value();
  EXPECT_EQ(op.Status, "succeeded");
  // Machine operations are owned by "machine:" plus the credential ID instead of a person.
  EXPECT_EQ(op.OperatorID, "machine:" + made.Credential.ID);
  // The payload holds the authority for the activation: the credential, the nonce, the artifact,
  // and the release and configuration active before it. Decoding and re-encoding must reproduce
  // the stored bytes exactly.
  auto authority = operations::DecodeMachineAuthority(op.Payload).value();
  EXPECT_EQ(authority.CredentialID, made.Credential.ID);
  EXPECT_EQ(authority.OperationNonce, nonce);
  EXPECT_EQ(authority.ArtifactSHA256, cand.Digest);
  EXPECT_EQ(authority.ActiveRelease, before.ActiveRelease);
  EXPECT_EQ(authority.ActiveConfigurationSHA256, before.ActiveConfigurationDigest);
  EXPECT_EQ(authority.Encode(), op.Payload);
  EXPECT_TRUE(op.Payload.starts_with("{\"active_configuration_sha256\":"));
  Texts actions;
  const auto audits = world->store->Audits(20).value();
  // Audits are matched by resource ID; they are sorted before comparing, so the order the store
  // lists them in does not matter.
  for (const auto& a : audits)
    if (a.ResourceID == op_id) {
      EXPECT_EQ(a.ActorID, "machine:" + made.Credential.ID);
      actions.push_back(a.Action);
    }
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (Texts{"operation.request", "operation.start", "operation.succeeded"}));

  // The nonce acts once: the same request changes nothing.
  auto again = machine("POST", "/api/v1/targets/web-dev/activate", token, activate_body(cand.ID, nonce));
  // A replayed nonce is refused with 409, and the host's release stays as it was.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "operation nonce was already consumed or could not be recorded");
  EXPECT_EQ(observe("web-dev").ActiveRelease, after.ActiveRelease);

  // Only one operation is listed, so the replay recorded nothing.
  auto listed = machine("GET", "/api/v1/targets/web-dev/operations", token).json().as_object();
  ASSERT_EQ(listed.at("operations").as_array().size(), 1u);
  EXPECT_EQ(listed.at("operations").as_array()[0].at("id").as_string(), op_id);
  // The candidate saved directly to the store is the one the candidates route returns.
  EXPECT_EQ(machine("GET", "/api/v1/targets/web-dev/candidates", token).json().at("candidates").as_array()[0].at("id").as_string(),
            cand.ID);

  // Production is refused whatever its policy reads; an unsettled host is refused before
  // anything is recorded; so is a host whose configuration moved on.
  auto prod = machine("POST", "/api/v1/targets/web-prod/activate", token, activate_body(cand.ID, "ci-run-0000000002"));
  // The credential is granted web-prod, yet activation there is refused with 403.
  EXPECT_EQ(prod.status, 403);
  EXPECT_EQ(prod.error(), "machine activation is not enabled for this target");
  // The unsettled fault makes the host report that it is reconciling; activation is refused with
  // 409 before anything is recorded.
  ASSERT_TRUE(world->sim->SetFault("unsettled", "reconciling", "web-dev"));
  auto unsettled = machine("POST", "/api/v1/targets/web-dev/activate", token, activate_body(cand.ID, "ci-run-0000000003"));
  EXPECT_EQ(unsettled.status, 409);
  EXPECT_EQ(unsettled.error(), "managed host is not settled");
  // Faults are cleared before staging more candidates, because revision() reads the host.
  ASSERT_TRUE(world->sim->ClearFaults());
  // older and newer both rest on the configuration running now; newer sets LOG_LEVEL to debug.
  auto older = candidate("web-dev", "two");  // based on what runs now
  auto newer = candidate("web-dev", "three", "debug");
  ASSERT_EQ(machine("POST", "/api/v1/targets/web-dev/activate", token, activate_body(newer.ID, "ci-run-0000000004")).status,
            200);
  // Activating newer moved the host's configuration, so older's base no longer matches and it is
  // refused as stale.
  auto stale = machine("POST", "/api/v1/targets/web-dev/activate", token, activate_body(older.ID, "ci-run-0000000005"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "candidate configuration is based on stale managed-host state");
  // Two operations: the first activation and newer's. The replay and the production, unsettled and
  // stale requests recorded none.
  EXPECT_EQ(world->store->OperationsByTarget("web-dev", 10)->size(), 2u);

  // A host that refuses the artifact: the operation is recorded as failed, with why.
  ASSERT_TRUE(world->sim->SetFault("exit", "1 disk full", "vost-receive-v1"));
  const std::string failing_nonce = "ci-run-0000000006";
  auto failed = machine("POST", "/api/v1/targets/web-dev/activate", token, activate_body(newer.ID, failing_nonce));
  // Faults are cleared right after the request, before any assertion can end the test.
  ASSERT_TRUE(world->sim->ClearFaults());
  EXPECT_EQ(failed.status, 409);
  // A failure after the operation was recorded still answers 409, and the record keeps status
  // "failed" with the host's message in Failure.
  EXPECT_EQ(failed.error(), "activation failed or did not reconcile");
  auto failed_op = world->store->Operation(operations::MachineOperationID(made.Credential.ID, "web-dev", failing_nonce));
  ASSERT_TRUE(failed_op);
  EXPECT_EQ(failed_op->Status, "failed");
  EXPECT_NE(failed_op->Failure.find("disk full"), std::string::npos) << failed_op->Failure;
}

// A CI client that gives up waiting (its own time-out, here after a second) does not cut the
// activation short: the host ends on the new release, the operation "succeeded", and the
// operations list shows it.
TEST_F(MachineAPI, AnActivationOutlivesItsClient) {
  auto made = credential(kEveryScope, {"web-dev"});
  auto cand = candidate("web-dev", "patient");
  const std::string nonce = "ci-run-patient-0001";
  const std::string op_id = operations::MachineOperationID(made.Credential.ID, "web-dev", nonce);
  // This fault, keyed to vost-receive-v1, keeps the activation running past the client's
  // one-second wait.
  ASSERT_TRUE(world->sim->SetFault("slow", "10", "vost-receive-v1"));
  std::stop_source client;
  // The thread fires the stop after one second; the join below waits for it, whether or not the
  // request has already returned.
  std::jthread gives_up([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    client.request_stop();
  });
  // The response is ignored: what matters is what the operation becomes, not what the client saw.
  machine("POST", "/api/v1/targets/web-dev/activate", made.Token, activate_body(cand.ID, nonce), {.stop = client.get_token()});
  gives_up.join();

  std::string status;
  // Polls up to 600 times, 100 ms apart (about 60 seconds), until the record exists and has left
  // pending and executing.
  for (int i = 0; i < 600; ++i) {
    auto op = world->store->Operation(op_id);
    status = op ? op->Status : "missing";
    if (status != "executing" && status != "pending" && status != "missing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(world->sim->ClearFaults());
  EXPECT_EQ(status, "succeeded");
  EXPECT_TRUE(observe("web-dev").ActiveRelease.ends_with("sha256-" + cand.Digest));
  // The operations list shows the one operation, now finished.
  auto listed = machine("GET", "/api/v1/targets/web-dev/operations", made.Token).json().as_object();
  ASSERT_EQ(listed.at("operations").as_array().size(), 1u);
  EXPECT_EQ(listed.at("operations").as_array()[0].at("status").as_string(), "succeeded");
}

// Stands in for a request that died midway: the operation is recorded as requested and started,
// and the host is activated directly, with no outcome written. Recovery must then finish the
// record as succeeded, under the machine actor.
TEST_F(MachineAPI, RecoveryFinishesAMachineOperationTheHostCompleted) {
  auto made = credential(kEveryScope, {"web-dev"});
  auto cand = candidate("web-dev", "one");
  auto before = observe("web-dev");
  // The fields mirror those a route activation records: the host's state beforehand, plus the
  // artifact, configuration, credential, environment and nonce.
  operations::MachineAuthority authority;
  authority.ActiveConfigurationSHA256 = before.ActiveConfigurationDigest;
  authority.ActiveRelease = before.ActiveRelease;
  authority.ArtifactSHA256 = cand.Digest;
  authority.ConfigurationSHA256 = cand.ConfigurationDigest;
  authority.CredentialID = made.Credential.ID;
  authority.Environment = "development";
  authority.OperationNonce = "ci-run-0000000001";
  authority.PreviousConfigurationSHA256 = before.PreviousConfigurationDigest;
  authority.PreviousRelease = before.PreviousRelease;
  authority.TargetID = "web-dev";
  // All timestamps come from the test clock; the deadline is 90 seconds after creation.
  const Time at = world->pw.now();
  const std::string actor = operations::MachineActor(made.Credential.ID);
  // Uses the route's ID derivation and actor, so the record has the same shape as one the route
  // makes.
  store::Operation op{operations::MachineOperationID(made.Credential.ID, "web-dev", authority.OperationNonce),
                      actor, "activate", "web-dev", "development", world->sim->host().id, "web", cand.Digest,
                      cand.ConfigurationDigest, "pending", "", authority.Encode(), at, at + std::chrono::seconds(90), at};
  // Audit IDs are "audit-" plus the action, which is unique within this test.
  auto audit = [&](const std::string& action) {
    return store::Audit{"audit-" + action, actor, action, "operation", op.ID, "s", at};
  };
  // Created, then started, in the same order the route's audits show.
  ASSERT_TRUE(world->store->CreateOperation(op, audit("request")));
  ASSERT_TRUE(world->store->StartOperation(op.ID, actor, at, audit("start")));
  // The request ended after the host changed and before the outcome was recorded.
  ASSERT_TRUE(world->client.Activate({}, sshclient::deadline_in(std::chrono::seconds(30)), world->sim->host(), "web-dev",
                                     "web", cand.ArtifactPath, cand.Digest, cand.ConfigurationDigest, false));

  // Expected outcome: status "succeeded" and an operation.succeeded audit by the machine actor.
  ASSERT_TRUE(world->coordinator.RecoverExecuting({}));
  auto recovered = world->store->Operation(op.ID).value();
  EXPECT_EQ(recovered.Status, "succeeded");
  const auto audits = world->store->Audits(10).value();
  EXPECT_TRUE(std::any_of(audits.begin(), audits.end(), [&](const store::Audit& a) {
    return a.ResourceID == op.ID && a.Action == "operation.succeeded" && a.ActorID == actor;
  }));
}

}  // namespace
}  // namespace vost::testing

namespace vost::testing {
namespace {

// Credentials made and revoked from the browser, each through a passkey approval.
class MachineCredentialRoutes : public MachineAPI {
 protected:
  // A skip in the base SetUp only returns from that function, so IsSkipped is checked before world
  // is touched.
  void SetUp() override {
    MachineAPI::SetUp();
    if (IsSkipped()) return;
    // Approvals need an account with its second passkey.
    world->pw.advance(1);
    ASSERT_TRUE(world->pw.add(world->uid, backup));
  }

  // Fields are in caller order here; the begin answer gives back a normalised request with sorted
  // scopes. The lifetime defaults to 30 days.
  static bj::object create_request(const std::string& name, Texts scopes, Texts grants, int days = 30) {
    return {{"name", name},
            {"scopes", bj::array(scopes.begin(), scopes.end())},
            {"target_grants", bj::array(grants.begin(), grants.end())},
            {"lifetime_days", days}};
  }

  // Finishes a begin answer with the operator's passkey, carrying request.
  Response finish(const std::string& path, const bj::object& begun, const bj::value& request) {
    // The begin answer holds a ceremony with a token and public-key options; the options are
    // re-encoded so the software passkey can sign them.
    const auto& ceremony = begun.at("ceremony").as_object();
    // The time field is left zero here.
    authwebauthn::BeginResult begin{std::string(ceremony.at("ceremony_token").as_string()),
                                    json::encode(ceremony.at("public_key")), Time{}};
    // The finish body repeats the request beside the signed assertion; the widened-request case
    // shows it must match the request approved at begin.
    return world->post_json(path, bj::object{{"request", request},
                                             {"ceremony_token", ceremony.at("ceremony_token")},
                                             {"credential", json::parse(PasskeyWorld::asserted(begin, world->key, world->uid)).value()}});
  }

  // The operator account's second passkey, added in SetUp.
  authwebauthn::testing::SoftAuthenticator backup = PasskeyWorld::authenticator();
};

// Create with approval, use the token, refuse a reused name, revoke with approval, and check that
// both approvals were kept.
TEST_F(MachineCredentialRoutes, CreatedTokenWorksOnceShownAndStopsWhenRevoked) {
  auto begun = world->post_json("/api/machine-credentials/create/begin",
                                create_request("trusted-ci", {"services:read", "operations:activate_nonproduction"},
                                               {"web-dev"}));
  ASSERT_EQ(begun.status, 200) << begun.body;
  auto b = begun.json().as_object();
  // The normalised request comes back first, with scopes sorted: operations:activate_nonproduction
  // before services:read.
  EXPECT_EQ(b.begin()->key(), "request");
  EXPECT_EQ(json::encode(b.at("request")),
            R"({"name":"trusted-ci","scopes":["operations:activate_nonproduction","services:read"],"target_grants":["web-dev"],"lifetime_days":30})");

  // A request that differs from the approved one fails the approval, and spends nothing else.
  auto widened = finish("/api/machine-credentials/create/finish", b,
                        create_request("trusted-ci", {"services:read", "candidates:stage",
                                                      "operations:activate_nonproduction"}, {"web-dev"}));
  // An approval given for a narrower request cannot be spent on a wider one.
  EXPECT_EQ(widened.status, 401);
  EXPECT_EQ(widened.error(), "credential approval failed");

  // A new ceremony is begun for the genuine request, using the normalised form returned earlier.
  begun = world->post_json("/api/machine-credentials/create/begin", b.at("request"));
  ASSERT_EQ(begun.status, 200) << begun.body;
  b = begun.json().as_object();
  auto made = finish("/api/machine-credentials/create/finish", b, b.at("request"));
  ASSERT_EQ(made.status, 200) << made.body;
  auto m = made.json().as_object();
  const std::string token(m.at("token").as_string());
  const std::string id(m.at("credential").at("id").as_string());
  // Expiry is the test clock's now plus 30 days, in RFC 3339 form.
  EXPECT_EQ(m.at("credential").at("expires_at").as_string(),
            timefmt::rfc3339(world->pw.now() + std::chrono::hours(24 * 30)));
  // The store holds the SHA-256 of the token's bytes.
  EXPECT_EQ(world->store->MachineCredential(id)->TokenDigest, crypto::sha256_bytes(token));
  // The newest audit entry is the operator's, not root-local's.
  EXPECT_EQ(world->store->Audits(1)->at(0).ActorID, world->uid);
  EXPECT_EQ(machine("GET", "/api/v1/targets/web-dev", token).status, 200);

  // The same name again is approved, then refused plainly.
  begun = world->post_json("/api/machine-credentials/create/begin", b.at("request"));
  // The name check runs at finish: begin succeeds, and finish refuses the reused name with 409.
  ASSERT_EQ(begun.status, 200) << begun.body;
  auto again = finish("/api/machine-credentials/create/finish", begun.json().as_object(), b.at("request"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "machine credential name is already in use");

  bj::object revoke{{"id", id}, {"reason", "operator-requested rotation"}};
  auto rb = world->post_json("/api/machine-credentials/revoke/begin", revoke);
  ASSERT_EQ(rb.status, 200) << rb.body;
  auto revoked = finish("/api/machine-credentials/revoke/finish", rb.json().as_object(), revoke);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.body, "{\"revoked\":true}\n");
  // Once revoked through the page, the token fails on the next request.
  EXPECT_EQ(machine("GET", "/api/v1/targets/web-dev", token).status, 401);
  // Revoked once: the credential is no longer there to revoke.
  EXPECT_EQ(world->post_json("/api/machine-credentials/revoke/begin", revoke).status, 404);

  // Both approvals are kept under the credential's ID.
  auto raw = sqlite::Connection::open(world->pw.path).value();
  // Opens the database file directly, so the approval evidence can be counted with SQL.
  std::int64_t kept = 0;
  ASSERT_TRUE(raw->first("SELECT count(*) FROM vc_approval_evidence WHERE kind = 'machine_credential' AND subject_id = ?",
                         {id}, [&](const sqlite::Row& r) { kept = r.integer(0); }));
  // Two rows, for the create and the revoke approvals; the refused reused name adds none under
  // this ID.
  EXPECT_EQ(kept, 2);
}

// Every case is refused at begin, with no ceremony: bad fields, an unknown target, activation
// outside granted trusted-CI non-production targets, unknown keys, and unknown IDs. Then a
// too-short reason and a request without the page's request token.
TEST_F(MachineCredentialRoutes, RefusedBeforeAnyCeremony) {
  const Texts activate{"operations:activate_nonproduction"}, read{"services:read"};
  const std::string limited = "activation scope is limited to granted trusted-CI non-production targets";
  struct Case {
    std::string path;
    bj::value body;
    int status;
    std::string error;
  } cases[] = {
      // The name's rule is applied when the request is normalised, not after the ceremony.
      {"create/begin", create_request("ci runner", read, {}), 400, "credential fields are invalid"},
      {"create/begin", create_request("ci", read, {}, 91), 400, "credential fields are invalid"},
      {"create/begin", create_request("ci", {"services:read", "services:read"}, {}), 400, "credential fields are invalid"},
      {"create/begin", create_request("ci", read, {"nowhere"}), 400, "credential target is not managed"},
      {"create/begin", create_request("ci", activate, {"web-prod"}), 400, limited},
      {"create/begin", create_request("ci", activate, {"web-stage"}), 400, limited},
      {"create/begin", create_request("ci", activate, {}), 400, "activation scope requires a target grant"},
      {"create/begin", bj::object{{"name", "ci"}, {"extra", 1}}, 400, "invalid credential request"},
      {"revoke/begin", bj::object{{"id", "nope"}, {"reason", "rotation"}}, 404, "credential is unavailable"},
      {"revoke/begin", bj::object{{"id", "nope"}, {"other", "x"}}, 400, "invalid revocation request"},
  };
  // Among the rejected fields: a name with a space, a 91-day lifetime and a repeated scope each
  // give 400 "credential fields are invalid".
  for (const auto& c : cases) {
    auto r = world->post_json("/api/machine-credentials/" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << json::encode(c.body) << " " << r.body;
    EXPECT_EQ(r.error(), c.error) << json::encode(c.body);
  }
  // An existing credential with no grants, used for the short-reason case.
  auto existing = credential(read, {});
  auto short_reason = world->post_json("/api/machine-credentials/revoke/begin",
                                       bj::object{{"id", existing.Credential.ID}, {"reason", "ab"}});
  // A two-character reason for an existing ID gets 404, the same status as an unknown ID.
  EXPECT_EQ(short_reason.status, 404);
  // The last argument leaves out the page's request token, and the route answers 403.
  auto no_token = world->call({"POST", "/api/machine-credentials/create/begin",
                               json::encode(create_request("ci", read, {})), "application/json", "operator", false});
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(no_token.error(), "invalid request token");
}

}  // namespace
}  // namespace vost::testing

namespace vost::testing {
namespace {

// The credentials page shows expired, revoked, used and active credentials, each in its own card,
// and the creation form.
TEST_F(MachineCredentialRoutes, ThePageShowsStatusAndTheForm) {
  // This credential is used once; expired is never used, and its card reads "Never".
  auto used = credential({"services:read", "candidates:read"}, {"web-dev"});
  ASSERT_EQ(machine("GET", "/api/v1/targets/web-dev", used.Token).status, 200);
  auto expired = credential({"services:read"}, {});
  auto revoked_after_expiry = credential({"services:read"}, {});
  world->pw.advance(3600);  // both have expired; the first was used before
  // Revoked after it expired: the card shows "revoked", not "expired".
  ASSERT_TRUE(machines.RevokeAuthorized("root-local", revoked_after_expiry.Credential.ID, "rotated"));
  // Created after the clock moved, so it is still active.
  auto fresh = machines.CreateAuthorized("root-local", std::chrono::hours(1), "fresh", {"services:read"}, {});
  ASSERT_TRUE(fresh);

  auto page = world->call({"GET", "/app/credentials/"});
  ASSERT_EQ(page.status, 200) << page.body;
  // Cuts out the <article> that holds the ID in a code element: rfind finds the article's start
  // before the ID, find finds its end after.
  auto card = [&](const std::string& id) {
    auto at = page.body.find("<code>" + id + "</code>");
    EXPECT_NE(at, std::string::npos) << id;
    auto start = page.body.rfind("<article", at);
    return page.body.substr(start, page.body.find("</article>", at) - start);
  };
  EXPECT_NE(card(expired.Credential.ID).find("<span class=\"state\">expired</span>"), std::string::npos);
  EXPECT_NE(card(revoked_after_expiry.Credential.ID).find("<span class=\"state\">revoked</span>"), std::string::npos);
  EXPECT_NE(card(expired.Credential.ID).find("<dd>Never</dd>"), std::string::npos);
  auto active = card(fresh->Credential.ID);
  EXPECT_NE(active.find("<span class=\"state\">active</span>"), std::string::npos);
  EXPECT_NE(active.find("data-machine-revoke=\"" + fresh->Credential.ID + "\""), std::string::npos);
  // The expired card has no revoke button; the active card carries one holding its ID.
  EXPECT_EQ(card(expired.Credential.ID).find("data-machine-revoke"), std::string::npos);
  // Scopes are shown sorted and separated by commas.
  EXPECT_NE(card(used.Credential.ID).find("<dd>candidates:read, services:read</dd>"), std::string::npos);
  // In the form, services:read is checked by default, and each target shows its environment and
  // policy; web-prod shows human_passkey although the fixture set its inventory policy to
  // trusted_ci.
  for (const std::string& needle :
       {std::string("<title>Machine credentials — Vost Console</title>"),
        std::string("value=\"services:read\" checked=\"checked\" data-machine-scope> Read targets"),
        std::string("value=\"candidates:stage\" data-machine-scope> Stage exact candidates"),
        std::string("value=\"web-dev\" data-machine-target> <code>web-dev</code> · development · trusted_ci"),
        std::string("value=\"web-prod\" data-machine-target> <code>web-prod</code> · production · human_passkey")})
    EXPECT_NE(page.body.find(needle), std::string::npos) << needle;
}

}  // namespace
}  // namespace vost::testing
