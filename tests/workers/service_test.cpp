// The worker service on a real console store and blob store with a hand-driven clock:
// enrollment, authentication, leases, heartbeats, progress and completions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "cas/fixture.hpp"
#include "eventstream/log.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "web/authsqlite/store.hpp"
#include "workers/builds.hpp"
#include "workers/workers.hpp"

namespace vost::testing {
namespace {

using namespace std::chrono_literals;

// Tests workers::Service against a real console store and account store sharing one database file
// in a temporary folder, and a content-addressed blob store under the same folder. The clock is an
// atomic seconds counter that only advance() moves, so lease, heartbeat and enrollment deadlines
// can be crossed to the exact second. The fixture records the service's event IDs and
// commit-status calls so each test can compare them as plain lists. Its helpers enroll and
// register workers, enqueue jobs, store blobs and build successful completions. err turns any
// result into "ok" or its error message, so expectations compare the exact text callers would see.
template <class R>
std::string err(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

// Event sink that keeps only each event's ID, in arrival order. Append always succeeds. The mutex
// guards the list so that ids() returns a consistent copy.
class Events : public eventstream::Sink {
 public:
  Status Append(const eventstream::Event& e) const override {
    std::lock_guard lock(mu_);
    ids_.push_back(e.ID);
    return {};
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> ids_;
};

// A stored worker record paired with the plaintext credential that Register returned for it.
struct Registered {
  store::Worker worker;
  std::string credential;
};

class WorkerService : public ::testing::Test {
 protected:
  // Both stores open the same database file. The blob root is created before the service is
  // pointed at it. Now reads the shared counter, so tests move the service's time only through
  // advance().
  void SetUp() override {
    const std::string db = dir.file("console.db");
    accounts = authsqlite::Open(db).value();
    store = store::Open(db).value();
    ::mkdir(dir.file("cas").c_str(), 0700);
    service.Store = store.get();
    service.CAS = cas::Store(dir.file("cas"));
    service.Now = [this] { return from_unix_seconds(seconds.load()); };
    service.Events = events;
    // Records one "repository commit state description" line per call and always succeeds, so
    // tests can compare the exact sequence of commit statuses reported.
    service.Status = [this](const std::stop_token&, const store::BuildJob& job, std::string_view state,
                            std::string_view description) -> Status {
      statuses.push_back(job.Repository + " " + job.Commit + " " + std::string(state) + " " + std::string(description));
      return {};
    };
  }
  void TearDown() override {
    // Guarded because SetUp may fail before the store is assigned.
    if (store) store->Close();
  }

  // Reads the same counter as service.Now, so expected deadlines computed here match the ones the
  // service computes.
  Time now() const { return from_unix_seconds(seconds.load()); }
  void advance(std::chrono::seconds s) { seconds += s.count(); }

  // Enrolls as "local:root" and redeems the token at once. Failures are reported with EXPECT
  // because gtest's ASSERT cannot be used in a function that returns a value.
  Registered registered(const std::string& name, std::vector<std::string> labels = {}) {
    auto made = service.CreateEnrollment("local:root", name, std::move(labels));
    EXPECT_TRUE(made) << err(made);
    auto reg = service.Register(made->Enrollment.ID, made->Token);
    EXPECT_TRUE(reg) << err(reg);
    return {reg->Worker, reg->Credential};
  }
  // Builds a job queued at the current time and enqueues it together with an audit record whose ID
  // is derived from the seed.
  store::BuildJob enqueue(const std::string& seed, store::Labels required = {}) {
    auto job = QueuedJob(seed, now(), std::move(required));
    auto queued = store->EnqueueBuild(job, {"audit-" + seed, "forge:ci", "build.enqueue", "build_job", job.ID, "queued", now()});
    EXPECT_TRUE(queued) << err(queued);
    return job;
  }
  // Stores the content under its SHA-256 hex digest and returns that digest, which is what
  // receipts and completions name as evidence.
  std::string blob(const std::string& content) {
    castest::StringReader r(content);
    auto stored = service.CAS.Put(r, static_cast<std::int64_t>(content.size()), crypto::sha256_hex(content));
    EXPECT_TRUE(stored) << err(stored);
    return crypto::sha256_hex(content);
  }
  // A successful completion for this lease. Its receipt is encoded from the job, worker and both
  // digests at the current time, and its failure text is empty.
  workers::Completion success(const workers::LeaseResult& lease, const store::Worker& w, const std::string& artifact,
                              const std::string& sbom) {
    return {lease.Attempt.ID, lease.LeaseToken, true,
            buildreceipt::Encode(ReceiptFor(lease.Job, w, artifact, sbom, now())), artifact, sbom, ""};
  }

  TempDir dir;
  std::unique_ptr<authsqlite::Store> accounts;
  std::unique_ptr<store::Store> store;
  std::atomic<std::int64_t> seconds{1'800'000'000};
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::vector<std::string> statuses;
  workers::Service service;
};

TEST_F(WorkerService, EnrollmentIsSingleUseAndLapsesAfterFifteenMinutes) {
  auto made = service.CreateEnrollment("local:root", "builder", {"x86_64", "linux"});
  ASSERT_TRUE(made) << err(made);
  // Labels come back sorted, whatever order they were given in.
  EXPECT_EQ(made->Enrollment.Labels, (std::vector<std::string>{"linux", "x86_64"}));
  EXPECT_EQ(made->Enrollment.ExpiresAt, now() + 15min);
  EXPECT_TRUE(made->Enrollment.ID.starts_with("enrollment-"));
  // The "enrollment-" prefix is 11 characters, followed by 32 more.
  EXPECT_EQ(made->Enrollment.ID.size(), 11u + 32u);
  EXPECT_TRUE(workers::IsSecret(workers::kEnrollmentPrefix, made->Token)) << made->Token;

  // Every refused registration returns this one text, so a caller cannot tell a wrong token from a
  // used or lapsed enrollment.
  const std::string refused = "worker registration is unavailable";
  // Created at the same instant as the first, so it expires at now + 15min. The advance at the end
  // of the test reaches exactly that second.
  auto lapsing = service.CreateEnrollment("local:root", "late", {});
  std::string wrong = made->Token;  // a well-formed token that differs in one middle character
  // Swaps one character for another letter, so the token keeps its form and only the comparison
  // fails.
  wrong[20] = wrong[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(err(service.Register(made->Enrollment.ID, wrong)), refused);
  auto reg = service.Register(made->Enrollment.ID, made->Token);
  ASSERT_TRUE(reg) << err(reg);
  EXPECT_EQ(reg->Worker.Labels, made->Enrollment.Labels);
  EXPECT_TRUE(workers::IsSecret(workers::kCredentialPrefix, reg->Credential));
  // Redeeming the correct token a second time is refused: an enrollment is single use.
  EXPECT_EQ(err(service.Register(made->Enrollment.ID, made->Token)), refused);

  advance(15min);
  // The refusal at exactly ExpiresAt shows that an enrollment is already lapsed at its deadline,
  // not one second after.
  EXPECT_EQ(err(service.Register(lapsing->Enrollment.ID, lapsing->Token)), refused);
  EXPECT_EQ(err(service.CreateEnrollment("local:root", "", {})), "worker enrollment is invalid");
}

// Worker names are unique for good: a name that could never register is refused at enrollment.
TEST_F(WorkerService, EnrollmentRefusesANameInUse) {
  const std::string in_use = "worker name is already in use";
  auto pending = service.CreateEnrollment("local:root", "builder", {});
  ASSERT_TRUE(pending) << err(pending);
  auto twice = service.CreateEnrollment("local:root", "builder", {"linux"});
  EXPECT_EQ(err(twice), in_use);
  // Besides its text, the error carries the conflict kind.
  EXPECT_TRUE(twice.error().is(ErrorKind::conflict));
  // A lapsed enrollment frees its name; a registered worker holds it, revoked or not.
  advance(15min);
  // The pending enrollment created at the start reached its deadline with this advance, so its
  // name is free again.
  auto again = service.CreateEnrollment("local:root", "builder", {});
  ASSERT_TRUE(again) << err(again);
  ASSERT_TRUE(service.Register(again->Enrollment.ID, again->Token));
  EXPECT_EQ(err(service.CreateEnrollment("local:root", "builder", {})), in_use);
  auto other = registered("other");
  ASSERT_TRUE(service.Revoke("local:root", other.worker.ID, "replaced"));
  EXPECT_EQ(err(service.CreateEnrollment("local:root", "other", {})), in_use);
  EXPECT_EQ(err(service.CreateEnrollment("local:root", "other-2", {})), "ok");
}

TEST_F(WorkerService, AuthenticationTakesOnlyTheExactBearerForm) {
  auto me = registered("builder");
  auto who = service.Authenticate("Bearer " + me.credential);
  ASSERT_TRUE(who) << err(who);
  EXPECT_EQ(who->ID, me.worker.ID);
  // Lowercase scheme, a doubled space, no scheme, a trailing space, a never-issued token of
  // credential shape, the credential with its first four characters replaced, and an empty token
  // all get the same refusal.
  for (const std::string& header : {"bearer " + me.credential, "Bearer  " + me.credential, me.credential,
                                    "Bearer " + me.credential + " ", "Bearer vwk1_" + std::string(43, 'A'),
                                    "Bearer ven1" + me.credential.substr(4), std::string("Bearer ")})
    EXPECT_EQ(err(service.Authenticate(header)), "worker authentication required") << header;
  // Revocation stops the same credential from authenticating.
  ASSERT_TRUE(service.Revoke("local:root", me.worker.ID, "retired"));
  EXPECT_EQ(err(service.Authenticate("Bearer " + me.credential)), "worker authentication required");
}

TEST_F(WorkerService, SecretForms) {
  const std::string body = std::string(42, 'a') + "A";  // 32 bytes, canonical
  EXPECT_TRUE(workers::IsSecret(workers::kLeasePrefix, "vls1_" + body));
  // Each variant breaks one rule: one character short, one too many, another prefix, a hyphen
  // separator, '=' padding, a trailing space, a '+' character, or a final 'B' where the canonical
  // final character belongs.
  for (const std::string& bad : {"vls1_" + body.substr(1), "vls1_" + body + "A", "vwk1_" + body, "vls1-" + body,
                                 "vls1_" + body.substr(1) + "=", "vls1_" + body.substr(1) + " ",
                                 "vls1_" + body.substr(1) + "+", "vls1_" + body.substr(1) + "B"})
    EXPECT_FALSE(workers::IsSecret(workers::kLeasePrefix, bad)) << bad;
}

TEST_F(WorkerService, LeaseHeartbeatAndLapse) {
  auto me = registered("builder", {"linux"});
  auto other = registered("other", {"linux"});
  // With nothing queued, Lease reports not_found. That kind marks an empty queue, as opposed to a
  // refusal.
  EXPECT_TRUE(service.Lease(me.worker).error().is(ErrorKind::not_found));
  auto job = enqueue("one", {"linux"});

  auto lease = service.Lease(me.worker);
  ASSERT_TRUE(lease) << err(lease);
  EXPECT_EQ(lease->Job.ID, job.ID);
  EXPECT_EQ(lease->Attempt.JobID, job.ID);
  // A fresh lease runs 120 seconds from the moment it is taken.
  EXPECT_EQ(lease->Attempt.LeaseExpiresAt, now() + 120s);
  EXPECT_EQ(lease->WorkerLabels, me.worker.Labels);
  EXPECT_TRUE(workers::IsSecret(workers::kLeasePrefix, lease->LeaseToken));
  // Taking the lease emits exactly one event, named from the attempt ID.
  EXPECT_EQ(events->ids(), std::vector<std::string>{"build-" + lease->Attempt.ID + "-started"});
  const std::string attempt = lease->Attempt.ID, token = lease->LeaseToken;
  EXPECT_TRUE(service.AuthorizeLeaseToken(attempt, token));
  // A different worker presenting the right attempt and token is refused by the store.
  EXPECT_EQ(err(service.AuthorizeLease(other.worker, attempt, token)), "console store: build lease is stale or invalid");
  // A malformed token is refused with the service's own format error rather than the store's
  // stale-lease error.
  EXPECT_EQ(err(service.AuthorizeLeaseToken(attempt, "vls1_short")), "worker lease is invalid");

  advance(100s);
  auto renewed = service.Heartbeat(me.worker, attempt, token);
  ASSERT_TRUE(renewed) << err(renewed);
  // The heartbeat at 100s moves the deadline to 100 + 120 = 220 seconds after the lease was taken.
  EXPECT_EQ(*renewed, now() + 120s);
  EXPECT_EQ(err(service.Heartbeat(other.worker, attempt, token)), "worker heartbeat is stale or invalid");
  // A malformed token gets "invalid"; a well-formed but wrong holder gets "stale or invalid".
  EXPECT_EQ(err(service.Heartbeat(me.worker, attempt, "vls1_x")), "worker heartbeat is invalid");

  // 121 seconds after the last heartbeat the lease is gone and the job goes to the next worker.
  advance(121s);
  EXPECT_EQ(err(service.Heartbeat(me.worker, attempt, token)), "worker heartbeat is stale or invalid");
  auto again = service.Lease(other.worker);
  ASSERT_TRUE(again) << err(again);
  EXPECT_EQ(again->Job.ID, job.ID);
  // Once another worker has leased the job, the lapsed attempt reads "expired".
  EXPECT_EQ(store->BuildAttempt(attempt)->Status, "expired");
}

// A long poll holds the worker record it authenticated with; a revocation while it waits
// must stop it from taking a job (and with it a lease token that opens the source).
TEST_F(WorkerService, ARevokedWorkerLeasesNothingWithTheRecordItHeld) {
  auto me = registered("builder");
  auto other = registered("other");
  // Revoked before leasing, while the fixture still holds the record from before the revocation.
  ASSERT_TRUE(service.Revoke("local:root", me.worker.ID, "retired"));
  auto job = enqueue("one");
  auto lease = service.Lease(me.worker);
  // If a lease is wrongly granted, its attempt ID is printed.
  ASSERT_FALSE(lease) << lease->Attempt.ID;
  // The error must not look like an empty queue, so a poller does not just keep polling.
  EXPECT_FALSE(lease.error().is(ErrorKind::not_found)) << err(lease);
  // The refused lease leaves the job queued for another worker.
  EXPECT_EQ(store->BuildJob(job.ID)->Status, "queued");
  auto theirs = service.Lease(other.worker);
  ASSERT_TRUE(theirs) << err(theirs);
  EXPECT_EQ(theirs->Job.ID, job.ID);
}

TEST_F(WorkerService, ProgressSequencesAreBoundedAndAcceptedOnce) {
  auto me = registered("builder");
  enqueue("one");
  auto lease = service.Lease(me.worker).value();
  // An empty token argument means the lease's own token.
  auto progress = [&](std::int64_t sequence, std::string token = "") {
    return err(service.Progress(me.worker, {lease.Attempt.ID, token.empty() ? lease.LeaseToken : token, sequence,
                                            "step.started", "Running the tests."}));
  };
  // Accepted sequences are 1 through 10000; 0 and 10001 fail the bounds check.
  EXPECT_EQ(progress(0), "worker progress is invalid");
  EXPECT_EQ(progress(10001), "worker progress is invalid");
  EXPECT_EQ(progress(1), "ok");
  EXPECT_EQ(progress(10000), "ok");
  // Sequence 1 again, after 1 and 10000 were accepted, is refused as stale.
  EXPECT_EQ(progress(1), "worker progress is stale or invalid");
  // A well-formed token that is not the lease's fails as stale, not as malformed.
  EXPECT_EQ(progress(2, "vls1_" + std::string(43, 'A')), "worker progress is stale or invalid");
}

TEST_F(WorkerService, SuccessNeedsAMatchingReceiptAndStoredEvidence) {
  auto me = registered("builder", {"linux", "x86_64"});
  auto job = enqueue("one", {"linux"});
  auto lease = service.Lease(me.worker).value();
  const std::string artifact = blob("artifact bytes"), sbom = blob("sbom bytes");
  const std::string absent = crypto::sha256_hex("never stored");
  const std::string mismatch = "worker receipt does not match its leased build";

  struct Case {
    const char* name;
    std::function<void(buildreceipt::Receipt&, workers::Completion&)> change;
    std::string want;
  } cases[] = {
      {"labels in another order", [](auto& r, auto&) { r.WorkerLabels = {"x86_64", "linux"}; }, mismatch},
      {"labels of another worker", [](auto& r, auto&) { r.WorkerLabels = {"linux"}; }, mismatch},
      {"other artifact name", [](auto& r, auto&) { r.ArtifactName = "other"; }, mismatch},
      {"gate missing", [](auto& r, auto&) { r.SuccessfulGates = {"build"}; }, mismatch},
      {"toolchain version", [](auto& r, auto&) { r.Toolchains[0].Version = "13"; }, mismatch},
      {"other plan", [](auto& r, auto&) { r.PlanSHA256 = crypto::sha256_hex("other"); }, mismatch},
      {"other worker", [](auto& r, auto&) { r.WorkerID = "worker-else"; }, mismatch},
      {"completion names other artifact", [&](auto&, auto& c) { c.ArtifactSHA256 = sbom; }, mismatch},
      {"receipt not JSON", [](auto&, auto& c) { c.Receipt = "{"; }, mismatch},
      {"artifact not stored",
       [&](auto& r, auto& c) { r.ArtifactSHA256 = c.ArtifactSHA256 = absent; },
       "worker receipt references unavailable CAS evidence"},
  };
  for (const auto& tc : cases) {
    auto r = ReceiptFor(lease.Job, me.worker, artifact, sbom, now());
    auto c = success(lease, me.worker, artifact, sbom);
    tc.change(r, c);
    // Re-encoding the receipt would overwrite the deliberately broken JSON of the "receipt not
    // JSON" case.
    if (c.Receipt != "{") c.Receipt = buildreceipt::Encode(r);
    // The leading {} is the stop token the service passes on to the status callback.
    EXPECT_EQ(err(service.Complete({}, me.worker, c)), tc.want) << tc.name;
  }
  // No refused completion reported a commit status.
  EXPECT_TRUE(statuses.empty());

  // 40 seconds is still well inside the 120-second lease.
  advance(40s);
  auto done = service.Complete({}, me.worker, success(lease, me.worker, artifact, sbom));
  ASSERT_TRUE(done) << err(done);
  EXPECT_EQ(store->BuildJob(job.ID)->Status, "succeeded");
  auto attempt = store->BuildAttempt(lease.Attempt.ID).value();
  EXPECT_EQ(attempt.Status, "succeeded");
  EXPECT_EQ(attempt.ArtifactDigest, artifact);
  // The repository name comes from the job that QueuedJob builds.
  EXPECT_EQ(statuses, std::vector<std::string>{"demo/shop " + job.Commit + " success Vost build succeeded"});
  // Success appends a completed event and an artifact event after the started event, in that
  // order.
  EXPECT_EQ(events->ids(), (std::vector<std::string>{"build-" + lease.Attempt.ID + "-started",
                                                     "build-" + lease.Attempt.ID + "-completed",
                                                     "artifact-" + lease.Attempt.ID}));
  // The lease is spent once a completion is accepted, so a repeat is refused.
  EXPECT_EQ(err(service.Complete({}, me.worker, success(lease, me.worker, artifact, sbom))),
            "worker completion is stale or invalid");
}

TEST_F(WorkerService, AWorkerWithoutLabelsCompletesWithAnEmptyLabelSet) {
  auto me = registered("plain");
  enqueue("one");
  auto lease = service.Lease(me.worker).value();
  EXPECT_TRUE(lease.WorkerLabels.empty());
  const std::string artifact = blob("artifact"), sbom = blob("sbom");
  auto c = success(lease, me.worker, artifact, sbom);
  // A worker with no labels encodes an empty array in its receipt, not a missing or null field.
  ASSERT_NE(c.Receipt.find("\"worker_labels\":[]"), std::string::npos) << c.Receipt;
  auto done = service.Complete({}, me.worker, c);
  EXPECT_TRUE(done) << err(done);
}

TEST_F(WorkerService, FailureCompletionCarriesNoEvidence) {
  auto me = registered("builder");
  auto job = enqueue("one");
  auto lease = service.Lease(me.worker).value();
  const std::string receipt = buildreceipt::EncodeFailure(FailureFor(job, me.worker, now()));
  const std::string mismatch = "worker failure receipt does not match its leased build";
  // A failure that also names an artifact is refused.
  workers::Completion c{lease.Attempt.ID, lease.LeaseToken, false, receipt, blob("artifact"), "", "tests failed"};
  EXPECT_EQ(err(service.Complete({}, me.worker, c)), mismatch);
  // With neither an artifact nor a failure text, the failure is still refused.
  c.ArtifactSHA256.clear();
  c.Failure.clear();
  EXPECT_EQ(err(service.Complete({}, me.worker, c)), mismatch);
  // Only a failure text with no artifact is accepted.
  c.Failure = "tests failed";
  ASSERT_TRUE(service.Complete({}, me.worker, c));
  EXPECT_EQ(store->BuildJob(job.ID)->Status, "failed");
  EXPECT_EQ(statuses, std::vector<std::string>{"demo/shop " + job.Commit + " failure Vost build failed"});
}

TEST_F(WorkerService, AStaleCompletionIsRefusedBeforeAnyEvidenceIsRead) {
  auto me = registered("builder");
  enqueue("one");
  auto lease = service.Lease(me.worker).value();
  const std::string artifact = blob("artifact"), sbom = blob("sbom");
  auto c = success(lease, me.worker, artifact, sbom);
  // The attempt still reads "leased" until a sweep; the lapsed lease alone must refuse it,
  // before the blob store is consulted (here it could not be).
  advance(121s);
  // A relative root the blob store could not serve, so any read of evidence would fail with a
  // different message.
  service.CAS = cas::Store("relative/root");
  EXPECT_EQ(err(service.Complete({}, me.worker, c)), "worker completion is stale or invalid");
  // The refused completion changed nothing; the attempt still reads "leased".
  EXPECT_EQ(store->BuildAttempt(lease.Attempt.ID)->Status, "leased");
  auto other = registered("other");
  // The same completion from another worker is refused the same way.
  EXPECT_EQ(err(service.Complete({}, other.worker, c)), "worker completion is stale or invalid");
}

TEST_F(WorkerService, WireForms) {
  // The header, the length of the body that came with it, and the expected outcome.
  struct Range {
    std::string header;
    std::int64_t length;
    std::string want;  // "start/total", or "" when refused
  } ranges[] = {
      {"bytes 0-4/10", 5, "0/10"}, {"5-9/10", 5, "5/10"},   {"bytes 0-0/1", 1, "0/1"},  {"bytes 0-4/10", 4, ""},
      {"bytes 5-4/10", 0, ""},     {"bytes 0-10/10", 11, ""}, {"bytes -1-4/10", 6, ""}, {"bytes 0-4/", 5, ""},
      {"bytes 0-4/*", 5, ""},      {"bytes  0-4/10", 5, ""}, {"Bytes 0-4/10", 5, ""},  {"0-4/10 ", 5, ""},
      {"99999999999999999999-1/2", 1, ""},
  };
  for (const auto& r : ranges) {
    // "bytes 0-4/10" with 5 bytes gives start 0 and total 10. With 4 bytes it is refused, because
    // 4 - 0 + 1 = 5. The "bytes " prefix is optional but must be exact, the end must lie below the
    // total, the total must be a number, and a start that overflows is refused.
    auto got = workers::ParseContentRange(r.header, r.length);
    EXPECT_EQ(got ? std::to_string(got->Start) + "/" + std::to_string(got->Total) : "", r.want) << r.header;
  }
  for (auto [text, want] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"0", 0}, {"20", 20}, {"21", -1}, {"-1", -1}, {"soon", -1}, {"1.5", -1}, {" 3", -1}}) {
    // Empty text means 0 seconds. Whole numbers from 0 to 20 are accepted. A negative, a fraction,
    // a word or a leading space is refused.
    auto got = workers::ParseWaitSeconds(text);
    EXPECT_EQ(got ? *got : -1, want) << text;
  }
}

}  // namespace
}  // namespace vost::testing
