// The forge intake end to end against the simulated forge, the agent simulator as the local
// agent, a console store and a blob store.
#include "forge/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "forge/forge_sim.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "store/fixture.hpp"
#include "support/paths.hpp"

using namespace vost;
using namespace std::chrono_literals;
namespace bj = boost::json;

namespace {

// Path to the agent simulator, which each service built by service() runs as its Vost binary
// unless a test passes another program.
const std::string kAgent = VOST_BINARY_DIR + "/tools/agent-sim/vost-agent-sim";
// Build profile text. Contracts pin its SHA-256, the inventory lists the same digest, and its
// worker_labels come back as the job's RequiredLabels.
const std::string kProfile = R"({"worker_labels":["linux"]})";
// Written to the source's secret file with a trailing newline and used by sign(). A delivery
// signed with any other key is refused.
const std::string kSecret = "w3bhook-secret";

// Builds the .vost/project.json text by concatenation. profile_sha must be plain hex because it is
// spliced into a JSON string unescaped. triggers is inserted as raw JSON, and the default admits
// only the main branch.
std::string contract(const std::string& profile_sha, const std::string& triggers = R"({"branches":["main"]})") {
  return R"({"project":"shop","profile":{"id":"default","sha256":")" + profile_sha +
         R"("},"artifact":{"name":"shop"},"triggers":)" + triggers + "}";
}

// With the defaults this is a push to demo/shop main from trusted sender alice. Each test changes
// one argument to make a delivery the service must refuse.
std::string payload(const std::string& after, const std::string& ref = "refs/heads/main",
                    const std::string& sender = "alice", const std::string& owner = "demo") {
  // The encoded bytes are both signed and hashed into the job ID, so a test must deliver exactly
  // the string it signed.
  return json::encode(bj::object{{"ref", ref},
                                 {"after", after},
                                 {"repository", bj::object{{"name", "shop"}, {"owner", bj::object{{"username", owner}}}}},
                                 {"sender", bj::object{{"username", sender}}}});
}

// Keeps the events appended to it.
struct RecordingSink : eventstream::Sink {
  // Records every event and always reports success. It is const to match the Sink interface, which
  // is why events is mutable.
  Status Append(const eventstream::Event& event) const override {
    events.push_back(event);
    return {};
  }
  mutable std::vector<eventstream::Event> events;
};

// The hex text of the HMAC-SHA256 of the body. The same digest in uppercase is refused below, so
// the signature must match this text exactly.
std::string sign(const std::string& body, const std::string& secret = kSecret) {
  return crypto::to_hex(crypto::hmac_sha256(secret, body));
}

// One simulator and its four commits are shared by the whole suite. The store, the inventory and
// the event sink are fresh for each test.
class ForgeIntake : public vost::testing::StoreTest {
 protected:
  // main_ carries a valid contract on main. other_ is on main2, which the triggers exclude.
  // unapproved_ pins the digest of a different profile, and no_contract_ has no contract file. If
  // the simulator fails to start, sim_ stays null and why_ keeps the reason for the skip.
  static void SetUpTestSuite() {
    // The suite owns the released pointer until TearDownTestSuite deletes it.
    sim_ = vost::testing::ForgeSim::start(why_, true).release();
    if (!sim_) return;
    const std::string sha = crypto::sha256_hex(kProfile);
    main_ = sim_->commit("demo", "shop", {{".vost/project.json", contract(sha)}, {"main.c", "int main;"}});
    other_ = sim_->commit("demo", "shop", {{".vost/project.json", contract(sha)}}, "main2");
    unapproved_ = sim_->commit("demo", "shop", {{".vost/project.json", contract(crypto::sha256_hex("other"))}}, "x");
    no_contract_ = sim_->commit("demo", "shop", {{"README", "no contract"}}, "y");
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // The cas directory must exist before a service opens the store there. The senders listed here
  // are the only ones whose pushes are accepted, so mallory is refused.
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << why_;
    StoreTest::SetUp();
    ::mkdir(dir_.file("cas").c_str(), 0700);
    auto source = sim_->source();
    source.webhook_secret_file = dir_.write("webhook-secret", kSecret + "\n");
    source.trusted_senders = {"alice", "bob"};
    inventory_.package_sources = {source};
    inventory_.build_profiles = {{"default", dir_.write("profile.json", kProfile), crypto::sha256_hex(kProfile)}};
    // Discards requests that earlier tests left in the simulator's log, so the counts each test
    // checks start from zero.
    sim_->take_requests();
  }
  // Every call builds a new Service over the same inventory, CAS directory, store and sink, with a
  // fixed clock. Passing another agent, such as /bin/false, makes the plan step fail.
  forge::Service service(std::string agent = kAgent) {
    return forge::Service({.Inventory = &inventory_,
                           .CAS = cas::Store(dir_.file("cas")),
                           .Store = store_.get(),
                           .VostBinary = std::move(agent),
                           .Now = [] { return vost::testing::at(1700000000); },
                           .Events = events_});
  }
  // Delivers a push event that carries a valid signature for the body, through source "shop" by
  // default.
  Result<forge::Intake> deliver(const std::string& body, const std::string& source = "shop") {
    return service().Handle({}, source, "push", sign(body), body);
  }

  static inline vost::testing::ForgeSim* sim_ = nullptr;
  static inline std::string why_, main_, other_, unapproved_, no_contract_;
  inventory::Inventory inventory_;
  // Shared with each service, so the test can read the events the service appended.
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
};

}  // namespace

TEST_F(ForgeIntake, QueuesEachDeliveryOnceAndCapturesItsSource) {
  const std::string body = payload(main_);
  auto first = deliver(body);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Mutation, "queued");
  const auto& job = first->Job;
  // The ID is "job-" plus the first 32 hex digits of SHA-256 over the source, a NUL byte and the
  // body. It is therefore 36 characters, and redelivering the same bytes through the same source
  // gives the same ID. The NUL separator keeps the source and the body apart.
  EXPECT_EQ(job.ID, "job-" + crypto::sha256_hex("shop" + std::string(1, '\0') + body).substr(0, 32));
  // The key is the source, a colon and the full digest. The part before the colon picks the source
  // for status posts, as PostsBuildStatusesForConfiguredRepositories checks.
  EXPECT_EQ(job.IdempotencyKey, "shop:" + crypto::sha256_hex("shop" + std::string(1, '\0') + body));
  EXPECT_EQ(job.Project, "shop");
  EXPECT_EQ(job.Repository, "demo/shop");
  EXPECT_EQ(job.Ref, "refs/heads/main");
  EXPECT_EQ(job.Commit, main_);
  EXPECT_EQ(job.Tree.size(), 40u);
  EXPECT_EQ(job.ProfileDigest, crypto::sha256_hex(kProfile));
  EXPECT_EQ(job.RequiredLabels, std::vector<std::string>{"linux"});
  EXPECT_EQ(job.Status, "queued");
  // The plan is stored as the agent wrote it, so its digest still holds.
  EXPECT_EQ(crypto::sha256_hex(job.Plan), job.PlanDigest);
  // The source archive was captured into the CAS under SourceDigest, and its stored size matches
  // SourceSize.
  auto source = cas::Store(dir_.file("cas")).Open(job.SourceDigest);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(source->blob().Size, job.SourceSize);
  auto stored = store_->BuildJob(job.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Plan, job.Plan);
  auto audits = store_->Audits(10).value();
  ASSERT_EQ(audits.size(), 1u);
  // The audit actor is "forge:" followed by the push's sender.
  EXPECT_EQ(audits[0].ActorID, "forge:alice");
  EXPECT_EQ(audits[0].Action, "build.enqueue");
  // The expander's copy of the contract is gone.
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("cas")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vost-project-")) << e.path();
  EXPECT_EQ(sim_->take_requests().size(), 4u);  // commit, contents, archive, status
  ASSERT_EQ(events_->events.size(), 1u);
  const auto& queued_event = events_->events[0];
  EXPECT_EQ(queued_event.Schema, "vost.build_event.v1");
  // The event ID is built from the job ID and the phase, so it is the same each time for one job.
  EXPECT_EQ(queued_event.ID, "build-" + job.ID + "-queued");
  EXPECT_EQ(queued_event.CorrelationID, job.ID);
  auto event_payload = bj::parse(queued_event.Payload).as_object();
  EXPECT_EQ(event_payload["phase"], "queue");
  EXPECT_EQ(event_payload["outcome"], "queued");

  // A redelivery finds its job before calling the forge for anything but the status.
  auto again = deliver(body);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Mutation, "none");
  EXPECT_EQ(again->Job.ID, job.ID);
  EXPECT_EQ(events_->events.size(), 1u) << "a redelivery announces nothing";
  // The redelivery makes exactly one forge call: the status POST for the commit.
  auto requests = sim_->take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "POST /api/v1/repos/demo/shop/statuses/" + main_);
  auto statuses = sim_->statuses();
  ASSERT_GE(statuses.size(), 2u);
  // The last two statuses belong to the first delivery and the redelivery, and both say pending.
  for (auto it = statuses.end() - 2; it != statuses.end(); ++it) {
    EXPECT_EQ((*it)["state"], "pending");
    EXPECT_EQ((*it)["description"], "Vost build queued");
    EXPECT_EQ((*it)["sha"], main_.c_str());
  }
}

TEST_F(ForgeIntake, RedeliveryLeavesAFinishedBuildsStatusAlone) {
  // This test uses bob, the other trusted sender.
  const std::string body = payload(main_, "refs/heads/main", "bob");
  auto queued = deliver(body);
  ASSERT_TRUE(queued) << queued.error().message;

  // A worker leases and finishes the job.
  auto t = vost::testing::at(1700000100);
  auto w = vost::testing::worker("worker-1", {"linux"}, t);
  enroll(w, t);
  store::BuildAttempt attempt{.ID = "attempt-1", .WorkerID = w.ID, .Status = "leased", .LeaseExpiresAt = t + 120s,
                              .StartedAt = t, .UpdatedAt = t};
  // The worker must be enrolled before the lease. Completion then uses the same lease secret and
  // the same attempt ID.
  ASSERT_TRUE(store_->LeaseBuild(w, attempt, vost::testing::secret_of("lease"), t));
  store::BuildCompletion done{vost::testing::secret_of("lease"), R"({"ok":true})", crypto::sha256_hex("a"),
                              crypto::sha256_hex("s"), "", t + 10s};
  ASSERT_TRUE(store_->CompleteBuild(attempt.ID, w.ID, true, done, vost::testing::audit("audit-done", t + 10s)));
  // Drops the requests from the first delivery, so the check below sees only the redelivery's
  // requests.
  sim_->take_requests();

  auto again = deliver(body);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Mutation, "none");
  EXPECT_EQ(again->Job.Status, "succeeded");
  EXPECT_TRUE(sim_->take_requests().empty()) << "no pending status over a finished build";
}

TEST_F(ForgeIntake, RefusesUnauthenticatedAndForeignDeliveries) {
  const std::string body = payload(main_);
  std::string upper = sign(body);
  // The correct HMAC with its hex letters uppercased, which must still be refused.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto svc = service();
  // The first six cases fail authentication: a wrong key, an uppercased signature, no signature,
  // an unknown source, a non-push event, and a signed empty body. All six share one message. The
  // other five are signed correctly but are refused for their content: an untrusted sender, a fork
  // owner, a malformed commit, a ref without "refs/", and a JSON array.
  struct Case {
    std::string source, event, signature, body;
    const char* want;
  } cases[] = {
      {"shop", "push", sign(body, "wrong-secret"), body, "forge event is not authorized"},
      {"shop", "push", upper, body, "forge event is not authorized"},
      {"shop", "push", "", body, "forge event is not authorized"},
      {"nope", "push", sign(body), body, "forge event is not authorized"},
      {"shop", "issues", sign(body), body, "forge event is not authorized"},
      {"shop", "push", sign(""), "", "forge event is not authorized"},
      {"shop", "push", sign(payload(main_, "refs/heads/main", "mallory")), payload(main_, "refs/heads/main", "mallory"),
       "forge event source does not match its authority"},
      {"shop", "push", sign(payload(main_, "refs/heads/main", "alice", "fork")),
       payload(main_, "refs/heads/main", "alice", "fork"), "forge event source does not match its authority"},
      {"shop", "push", sign(payload("abc")), payload("abc"), "forge event source does not match its authority"},
      {"shop", "push", sign(payload(main_, "heads/main")), payload(main_, "heads/main"),
       "forge event source does not match its authority"},
      {"shop", "push", sign("[]"), "[]", "forge event source does not match its authority"},
  };
  for (const auto& c : cases) {
    auto r = svc.Handle({}, c.source, c.event, c.signature, c.body);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
  }
  // No refusal reached the forge, and none created a job.
  EXPECT_TRUE(sim_->take_requests().empty());
  EXPECT_TRUE(store_->BuildJobs(10).value().empty());
}

TEST_F(ForgeIntake, RefusesWhatTheRepositoryDoesNotAllow) {
  // Cases in order: a branch outside the triggers, a tag, an unapproved profile, an all-zero
  // commit that the forge cannot read, and a commit without a contract.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {payload(other_, "refs/heads/main2"), "forge event does not match project triggers"},
      {payload(main_, "refs/tags/v1"), "forge event does not match project triggers"},
      {payload(unapproved_), "repository selected an unapproved build profile"},
      {payload(std::string(40, '0')), "forge API request failed"},  // a deleted branch
      {payload(no_contract_), "forge project contract is invalid: forge API request failed"},
  };
  for (const auto& c : cases) {
    auto r = deliver(c.body);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
  }
  // /bin/false as the agent makes the plan step fail after every earlier check has passed.
  auto rejected = service("/bin/false").Handle({}, "shop", "push", sign(payload(main_)), payload(main_));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "repository build plan is invalid: Vost rejected the repository build plan");
  EXPECT_TRUE(store_->BuildJobs(10).value().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("cas")) ||
              !std::filesystem::exists(dir_.file("cas/sha256")));  // nothing captured before the triggers pass
}

TEST_F(ForgeIntake, PostsBuildStatusesForConfiguredRepositories) {
  // A source listed first for the same owner and repository on another forge (here: under
  // another forge credential, which this forge refuses): the job's own source is used.
  auto mirror = sim_->source();
  mirror.id = "mirror";
  mirror.forge_token_file = dir_.write("mirror-token", "vlt1_mirror\n");
  inventory_.package_sources.insert(inventory_.package_sources.begin(), mirror);
  auto svc = service();
  const std::size_t before = sim_->statuses().size();
  store::BuildJob job;
  // The "shop:" prefix selects the shop source, whose credential the forge accepts.
  job.IdempotencyKey = "shop:" + std::string(64, 'a');
  job.Repository = "demo/shop";
  job.Commit = main_;
  ASSERT_TRUE(svc.BuildStatus({}, job, "failure", "Vost build failed"));
  auto last = sim_->statuses().back();
  EXPECT_EQ(last["state"], "failure");
  EXPECT_EQ(last["description"], "Vost build failed");

  // The "mirror:" prefix selects the mirror, and the forge rejects its token.
  job.IdempotencyKey = "mirror:" + std::string(64, 'a');
  EXPECT_EQ(svc.BuildStatus({}, job, "success", "Vost build succeeded").error().message, "forge status update failed");
  const std::string unauthorized = "forge status repository is not authorized";
  // Each entry is refused before any post: a repository the source is not configured for, an
  // unknown source "gone", and a key without a colon.
  struct {
    std::string key, repository;
  } foreign[] = {{"shop:" + std::string(64, 'a'), "demo/other"}, {"gone:" + std::string(64, 'a'), "demo/shop"},
                 {"shop", "demo/shop"}};
  for (const auto& f : foreign) {
    job.IdempotencyKey = f.key;
    job.Repository = f.repository;
    EXPECT_EQ(svc.BuildStatus({}, job, "success", "Vost build succeeded").error().message, unauthorized) << f.key;
  }
  // Only the post through the shop source reached the forge.
  EXPECT_EQ(sim_->statuses().size(), before + 1);
}
