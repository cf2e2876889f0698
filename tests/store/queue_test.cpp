/*
 * Tests the build queue: idempotent enqueueing and job validation, matching jobs to workers by
 * labels within the lease window, lease lapse, extension and authorisation, worker revocation,
 * enrollment, build events and CAS references, and a race between threads and a second process.
 * QueueTest's helpers derive each lease's token digest from its attempt ID, so lease() and
 * completion() agree on it without passing it along. A worker must be enrolled through
 * StoreTest::enroll before it can lease. The last test checks what queue::work reports against
 * counts read straight from the database.
 */
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/sqlite/sqlite.hpp"
#include "store/fixture.hpp"
#include "store/queue_worker.hpp"
#include "support/process.hpp"
#include "support/paths.hpp"

namespace vost::store {
namespace {

using namespace vost::testing;
using namespace std::chrono_literals;

const Time T0 = at(1'800'000'000);

class QueueTest : public StoreTest {
 protected:
  BuildAttempt attempt(const std::string& id, const Worker& w, Time now, std::chrono::seconds lease = 60s) {
    BuildAttempt a;
    a.ID = id;
    a.WorkerID = w.ID;
    a.Status = "leased";
    a.LeaseExpiresAt = now + lease;
    a.StartedAt = a.UpdatedAt = now;
    return a;
  }
  void enqueue(const BuildJob& j) {
    auto r = store_->EnqueueBuild(j, audit("audit-q-" + j.ID, j.CreatedAt));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->Created);
  }
  // Uses the same lease token as lease(), so a completion is accepted only for an attempt leased
  // through that helper; artifact and SBOM digests are fixed, which the CAS test expects.
  BuildCompletion completion(const std::string& attempt_id, Time at) {
    return BuildCompletion{secret_of("lease-" + attempt_id), "{\"receipt\":1}", digest_of("artifact"),
                           digest_of("sbom"), "", at};
  }
  Result<LeasedBuild> lease(const Worker& w, const std::string& attempt_id, Time now, std::chrono::seconds len = 60s) {
    return store_->LeaseBuild(w, attempt(attempt_id, w, now, len), secret_of("lease-" + attempt_id), now);
  }
};

// A second job with an existing idempotency key returns the first job unchanged, reports Created
// false, stores nothing and writes no audit.
TEST_F(QueueTest, EnqueueIsIdempotent) {
  enqueue(build_job("job-1", T0));
  auto again = build_job("job-2", T0 + 5s);
  again.IdempotencyKey = "key-job-1";
  auto r = store_->EnqueueBuild(again, audit("audit-q-again", T0));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->Created);
  EXPECT_EQ(r->Job.ID, "job-1");
  EXPECT_EQ(r->Job.CreatedAt, T0);
  EXPECT_EQ(store_->Audits(200)->size(), 1u);
  EXPECT_TRUE(store_->BuildJob("job-2").error().is(ErrorKind::not_found));

  // Each case breaks one field of a valid job. The 33 labels run l10 to l42, all two digits, so
  // they are sorted and distinct and only their count is wrong.
  struct Case {
    const char* name;
    void (*spoil)(BuildJob&);
  } bad[] = {
      {"labels out of order", [](BuildJob& j) { j.RequiredLabels = {"b", "a"}; }},
      {"labels repeated", [](BuildJob& j) { j.RequiredLabels = {"a", "a"}; }},
      {"33 labels", [](BuildJob& j) { for (int i = 0; i < 33; ++i) j.RequiredLabels.push_back("l" + std::to_string(10 + i)); }},
      {"empty label", [](BuildJob& j) { j.RequiredLabels = {""}; }},
      {"ref with ..", [](BuildJob& j) { j.Ref = "refs/heads/a..b"; }},
      {"ref outside heads and tags", [](BuildJob& j) { j.Ref = "refs/notes/main"; }},
      {"ref with a space", [](BuildJob& j) { j.Ref = "refs/tags/v 1"; }},
      {"commit of 41 characters", [](BuildJob& j) { j.Commit = std::string(41, 'a'); }},
      {"upper-case tree", [](BuildJob& j) { j.Tree = std::string(40, 'A'); }},
      {"empty source", [](BuildJob& j) { j.SourceSize = 0; }},
      {"not queued", [](BuildJob& j) { j.Status = "leased"; }},
  };
  for (const auto& tc : bad) {
    auto j = build_job("job-bad", T0);
    tc.spoil(j);
    EXPECT_EQ(err(store_->EnqueueBuild(j, audit("audit-bad", T0))), "console store: invalid build job") << tc.name;
  }
  // A tags ref, sorted labels and a 64-character commit are all accepted, so commits of 40 or 64
  // characters pass where 41 does not.
  auto tag = build_job("job-tag", T0);
  tag.Ref = "refs/tags/v1.0";
  tag.RequiredLabels = {"a", "b"};
  tag.Commit = std::string(64, 'c');
  enqueue(tag);
  EXPECT_EQ(store_->BuildJob("job-tag")->RequiredLabels, (Labels{"a", "b"}));
}

TEST_F(QueueTest, JobsGoToWorkersHoldingEveryRequiredLabel) {
  auto narrow = worker("worker-narrow", {"linux"}, T0);
  auto wide = worker("worker-wide", {"gpu", "linux", "x86"}, T0);
  enroll(narrow, T0);
  enroll(wide, T0);
  enqueue(build_job("job-1", T0, {"linux", "x86"}));
  // worker-narrow lacks x86, so the job is not offered to it.
  EXPECT_TRUE(lease(narrow, "att-1", T0 + 1s).error().is(ErrorKind::not_found));
  auto got = lease(wide, "att-2", T0 + 1s);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Job.ID, "job-1");
  EXPECT_EQ(got->Job.Status, "leased");
  EXPECT_EQ(got->Attempt.JobID, "job-1");

  // An attempt naming another worker than the one leasing is refused, as is a zero-length lease on
  // the next call.
  auto other = attempt("att-3", wide, T0);
  other.WorkerID = narrow.ID;
  EXPECT_EQ(err(store_->LeaseBuild(wide, other, secret_of("x"), T0)), "console store: invalid build lease");
  EXPECT_EQ(err(store_->LeaseBuild(wide, attempt("att-4", wide, T0, 0s), secret_of("x"), T0)),
            "console store: invalid build lease");
}

// The window's oldest jobs all need "arm", which the worker lacks; job-65 needs no labels but was
// queued after them, so it is never examined and stays queued.
TEST_F(QueueTest, OnlyTheOldestSixtyFourQueuedJobsAreExamined) {
  auto w = worker("worker-1", {"linux"}, T0);
  enroll(w, T0);
  for (int i = 0; i < Store::kLeaseWindow; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "job-%02d", i);
    enqueue(build_job(id, T0, {"arm"}));
  }
  enqueue(build_job("job-65", T0 + 1s));
  EXPECT_TRUE(lease(w, "att-1", T0 + 2s).error().is(ErrorKind::not_found));
  EXPECT_EQ(store_->BuildJob("job-65")->Status, "queued");
}

// A 10-second lease lapses at exactly T0+10s; after that the holder can neither authorise,
// complete nor extend, and another worker can lease the job.
TEST_F(QueueTest, LapsedLeaseCannotCompleteAndIsLeasedAgain) {
  auto a = worker("worker-a", {}, T0), b = worker("worker-b", {}, T0);
  enroll(a, T0);
  enroll(b, T0);
  enqueue(build_job("job-1", T0));
  ASSERT_TRUE(lease(a, "att-a", T0, 10s));
  const Time lapse = T0 + 10s;
  EXPECT_EQ(err(store_->AuthorizedBuildLease("att-a", a.ID, secret_of("lease-att-a"), lapse - 1s)), "ok");
  EXPECT_EQ(err(store_->AuthorizedBuildLease("att-a", a.ID, secret_of("lease-att-a"), lapse)),
            "console store: build lease is stale or invalid");
  EXPECT_EQ(err(store_->CompleteBuild("att-a", a.ID, true, completion("att-a", lapse), audit("audit-done-a", lapse))),
            "console store: build lease is stale or invalid");
  EXPECT_EQ(err(store_->ExtendBuildLease("att-a", a.ID, secret_of("lease-att-a"), lapse, lapse + 60s)),
            "console store: build lease is stale or invalid");
  // Refusals of the state found are of kind stale, which callers tell from a failing store.
  EXPECT_TRUE(store_->AuthorizedBuildLease("att-a", a.ID, secret_of("lease-att-a"), lapse).error().is(ErrorKind::stale));
  EXPECT_TRUE(store_->ExtendBuildLease("att-a", a.ID, secret_of("lease-att-a"), lapse, lapse + 60s)
                  .error()
                  .is(ErrorKind::stale));

  // Leasing at the lapse instant marks the old attempt expired with that time as CompletedAt.
  auto again = lease(b, "att-b", lapse);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Job.ID, "job-1");
  auto old = store_->BuildAttempt("att-a");
  EXPECT_EQ(old->Status, "expired");
  EXPECT_EQ(old->CompletedAt, lapse);

  ASSERT_TRUE(store_->CompleteBuild("att-b", b.ID, true, completion("att-b", lapse + 1s), audit("audit-done-b", lapse)));
  // The job already succeeded through att-b, so a second completion of the same attempt is stale.
  EXPECT_EQ(err(store_->CompleteBuild("att-b", b.ID, true, completion("att-b", lapse + 2s), audit("audit-done-c", lapse))),
            "console store: build lease is stale or invalid");
  auto job = store_->BuildJob("job-1");
  EXPECT_EQ(job->Status, "succeeded");
  EXPECT_EQ(job->CompletedAt, lapse + 1s);
  auto winner = store_->SuccessfulBuildAttempt("job-1");
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->ID, "att-b");
  EXPECT_EQ(winner->Receipt, "{\"receipt\":1}");
  EXPECT_EQ(err(store_->SuccessfulBuildAttempt("")), "console store: invalid build job identity");
}

// Extensions may reach at most 300 seconds past now, must move the end past now, and only the
// holding worker may extend.
TEST_F(QueueTest, ExtensionIsBoundedAndNeedsTheHolder) {
  auto w = worker("worker-1", {}, T0);
  enroll(w, T0);
  enqueue(build_job("job-1", T0));
  ASSERT_TRUE(lease(w, "att-1", T0));
  const auto digest = secret_of("lease-att-1");
  const Time now = T0 + 30s;
  // 301 seconds is one over the bound; the next call's end equal to now does not extend at all.
  EXPECT_EQ(err(store_->ExtendBuildLease("att-1", w.ID, digest, now, now + 301s)), "console store: invalid build lease extension");
  EXPECT_EQ(err(store_->ExtendBuildLease("att-1", w.ID, digest, now, now)), "console store: invalid build lease extension");
  EXPECT_EQ(err(store_->ExtendBuildLease("att-1", "worker-2", digest, now, now + 300s)),
            "console store: build lease is stale or invalid");
  EXPECT_EQ(err(store_->ExtendBuildLease("att-1", w.ID, digest, now, now + 300s)), "ok");
  EXPECT_EQ(store_->BuildAttempt("att-1")->LeaseExpiresAt, now + 300s);
  // The token alone authorises (the source proxy), the wrong worker does not.
  EXPECT_EQ(store_->AuthorizedBuildLeaseToken("att-1", digest, now + 299s)->ID, "job-1");
  EXPECT_EQ(err(store_->AuthorizedBuildLease("att-1", "worker-2", digest, now)), "console store: build lease is stale or invalid");
  // "short" is not a lease digest of the expected size, so it is a validation error rather than a
  // stale lease.
  EXPECT_EQ(err(store_->AuthorizedBuildLease("att-1", w.ID, "short", now)), "console store: invalid build lease authority");
}

// Revoking a worker expires its live attempts, returns their jobs to the queue, and makes its
// credential unusable.
TEST_F(QueueTest, RevocationFreesTheWorkersJobs) {
  auto w = worker("worker-1", {}, T0), other = worker("worker-2", {}, T0);
  enroll(w, T0);
  enroll(other, T0);
  enqueue(build_job("job-1", T0));
  ASSERT_TRUE(lease(w, "att-1", T0));
  ASSERT_TRUE(store_->RevokeWorker(w.ID, T0 + 5s, audit("audit-revoke-1", T0)));
  auto a = store_->BuildAttempt("att-1");
  EXPECT_EQ(a->Status, "expired");
  EXPECT_EQ(a->Failure, "worker credential revoked");
  EXPECT_EQ(store_->BuildJob("job-1")->Status, "queued");
  // A second revocation is refused with kind stale and message text distinct from validation
  // errors.
  auto again = store_->RevokeWorker(w.ID, T0 + 6s, audit("audit-revoke-2", T0));
  EXPECT_EQ(err(again), "console store: worker is unavailable or already revoked");
  EXPECT_TRUE(again.error().is(ErrorKind::stale));
  EXPECT_TRUE(store_->WorkerByCredentialDigest(secret_of("cred-" + w.ID), T0).error().is(ErrorKind::not_found));
  EXPECT_EQ(err(store_->CompleteBuild("att-1", w.ID, false, completion("att-1", T0 + 6s), audit("audit-x", T0))),
            "console store: build lease is stale or invalid");
  // The freed job goes to the other worker.
  EXPECT_EQ(lease(other, "att-2", T0 + 6s)->Job.ID, "job-1");

  // A credential lookup records the worker as seen at the given time, which the listing below
  // shows as LastSeenAt.
  auto seen = store_->WorkerByCredentialDigest(secret_of("cred-" + other.ID), T0 + 7s);
  ASSERT_TRUE(seen);
  auto workers = store_->Workers(10);
  ASSERT_EQ(workers->size(), 2u);
  for (const auto& x : *workers) {
    if (x.ID == other.ID) {
      EXPECT_EQ(x.LastSeenAt, T0 + 7s);
    } else {
      EXPECT_EQ(x.RevokedAt, T0 + 5s);
    }
  }
}

// An enrollment is consumed once, before expiry, with its token, by a worker whose name and labels
// match the enrollment.
TEST_F(QueueTest, EnrollmentIsSpentOnceByTheWorkerItNamed) {
  WorkerEnrollment e{"enroll-1", "builder", "pending", {"linux", "x86"}, T0, T0 + 1h, Time{}};
  ASSERT_TRUE(store_->SaveWorkerEnrollment(e, secret_of("token"), audit("audit-e1", T0)));
  auto register_as = [&](Worker w, const std::string& token, Time t, const std::string& audit_id) {
    return err(store_->ConsumeWorkerEnrollment("enroll-1", secret_of(token), w, secret_of("cred-" + audit_id), t,
                                               audit(audit_id, t)));
  };
  Worker renamed{"worker-1", "other", "active", {"linux", "x86"}, T0, Time{}, Time{}};
  Worker relabelled{"worker-1", "builder", "active", {"linux"}, T0, Time{}, Time{}};
  Worker right{"worker-1", "builder", "active", {"linux", "x86"}, T0, Time{}, Time{}};
  EXPECT_EQ(register_as(renamed, "token", T0, "audit-r1"), "console store: worker enrollment identity changed");
  EXPECT_EQ(register_as(relabelled, "token", T0, "audit-r2"), "console store: worker enrollment identity changed");
  // The two identity refusals left the enrollment pending.
  EXPECT_EQ(store_->WorkerEnrollment("enroll-1")->Status, "pending");
  EXPECT_EQ(register_as(right, "wrong", T0, "audit-r3"), "console store: worker enrollment is stale, expired, or consumed");
  // Consuming at exactly the expiry instant is refused; one second earlier succeeds.
  EXPECT_EQ(register_as(right, "token", T0 + 1h, "audit-r4"), "console store: worker enrollment is stale, expired, or consumed");
  EXPECT_EQ(register_as(right, "token", T0 + 1h - 1s, "audit-r5"), "ok");
  auto spent = store_->WorkerEnrollment("enroll-1");
  EXPECT_EQ(spent->Status, "consumed");
  EXPECT_EQ(spent->ConsumedAt, T0 + 1h - 1s);
  right.ID = "worker-2";
  // Once consumed, the enrollment refuses even a different worker ID.
  EXPECT_EQ(register_as(right, "token", T0, "audit-r6"), "console store: worker enrollment is stale, expired, or consumed");
  // Only the enrollment save and the one successful registration wrote audits; every refusal wrote
  // none.
  EXPECT_EQ(store_->Audits(200)->size(), 2u);  // enrolment and registration
  // Labels out of order make the enrollment invalid.
  e.Labels = {"x86", "linux"};
  EXPECT_EQ(err(store_->SaveWorkerEnrollment(e, secret_of("t2"), audit("audit-e2", T0))), "console store: invalid worker enrollment");
}

// Build events are unique per attempt and sequence; CAS references report the digests still
// referenced at or after a cutoff.
TEST_F(QueueTest, EventsAndBlobReferences) {
  auto w = worker("worker-1", {}, T0);
  enroll(w, T0);
  ASSERT_TRUE(store_->SaveCandidate(candidate("cand-1", "target-a", "staged", T0), audit("audit-c", T0)));
  auto old = build_job("job-old", T0 - 100s);
  enqueue(old);
  enqueue(build_job("job-new", T0));
  // Both jobs need no labels; job-old was created 100 seconds earlier and is leased first.
  ASSERT_TRUE(lease(w, "att-1", T0 + 1s));  // leases job-old, the older one
  ASSERT_TRUE(store_->CompleteBuild("att-1", w.ID, true, completion("att-1", T0 + 2s), audit("audit-d", T0)));

  BuildEvent ev{"event-1", "job-old", "att-1", 0, "log", "started", T0};
  ASSERT_TRUE(store_->AppendBuildEvent(ev));
  ev.ID = "event-2";
  EXPECT_TRUE(store_->AppendBuildEvent(ev).error().is(ErrorKind::conflict));  // same attempt and sequence
  ev.Sequence = -1;
  EXPECT_EQ(err(store_->AppendBuildEvent(ev)), "console store: invalid build event");

  // At T0, all five digests are referenced: the candidate, both jobs' sources and the completed
  // attempt's artifact and SBOM.
  auto keep = store_->CASReferences(T0);
  ASSERT_TRUE(keep) << keep.error().message;
  // The candidate, the recently updated jobs' sources, the completed attempt's artifact and SBOM.
  std::set<std::string> want{digest_of("staged"), digest_of("source-job-new"), digest_of("source-job-old"),
                             digest_of("artifact"), digest_of("sbom")};
  EXPECT_EQ(*keep, want);
  // Past the cutoff only what is still wanted: the candidate and the source of the job no
  // worker has built yet.
  auto later = store_->CASReferences(T0 + 3s);
  EXPECT_EQ(*later, (std::set<std::string>{digest_of("staged"), digest_of("source-job-new")}));
  EXPECT_EQ(err(store_->CASReferences(Time{})), "console store: invalid CAS evidence cutoff");
}

// Ten workers, eight threads here and two in a second process, drain 200 jobs with
// overlapping label requirements.
TEST_F(QueueTest, ConcurrentWorkersCompleteEveryJobOnce) {
  // Every job's label need is met by at least one worker: no labels by any, linux by workers with
  // sets 0, 1, 2 and 4, linux with x86 by sets 0 and 2, arm by sets 0, 3 and 4.
  const Labels sets[] = {{"arm", "linux", "x86"}, {"linux"}, {"linux", "x86"}, {"arm"}, {"arm", "linux"}};
  const Labels needs[] = {{}, {"linux"}, {"linux", "x86"}, {"arm"}};
  std::vector<std::string> ids;
  const Time now = system_now();
  for (int i = 0; i < 10; ++i) {
    auto w = worker("worker-" + std::to_string(i), sets[i % 5], now);
    enroll(w, now);
    ids.push_back(w.ID);
  }
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) {
    // Creation times cycle over seven seconds, so jobs with different needs interleave in the
    // queue.
    auto j = build_job("job-" + std::to_string(i), now + std::chrono::seconds(i % 7), needs[i % 4]);
    enqueue(j);
  }
  // This file path goes to the helper process and is written at the moment the threads are
  // released, so both sides start together.
  std::string go = dir_.file("go");
  // The helper runs the last two workers over the same database file from a separate process.
  Child child((VOST_BINARY_DIR + "/tests/store/store_race_helper"), {path_, go, "work", "proc", ids[8], ids[9]});
  std::vector<std::vector<std::string>> out(8);
  std::vector<std::thread> threads;
  std::atomic<bool> start{false};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!start) std::this_thread::yield();
      // Each thread writes only its own slot of out, so the vector needs no lock; joining below
      // makes the results visible.
      out[t] = queue::work(*store_, ids[static_cast<std::size_t>(t)], "thread" + std::to_string(t));
    });
  std::ofstream(go) << "go";
  start = true;
  for (auto& t : threads) t.join();
  Exit e = child.wait();
  ASSERT_EQ(e.status, 0) << e.err;

  // The helper's output lines join thread 0's, since lines are counted the same whatever produced
  // them.
  std::istringstream lines(e.out);
  for (std::string line; std::getline(lines, line);) out[0].push_back(line);
  std::map<std::string, int> done;
  for (const auto& o : out)
    for (const auto& line : o) {
      // "done <job>" marks a completed job; any other line must be one of the queue's own
      // refusals.
      if (line.rfind("done ", 0) == 0) {
        ++done[line.substr(5)];
        continue;
      }
      // A worker that loses a race is refused with the queue's own messages, nothing else.
      static const std::set<std::string> refusals{"refused console store: build job was leased concurrently",
                                                  "refused console store: build completion was already consumed",
                                                  "refused console store: build lease is stale or invalid"};
      EXPECT_TRUE(refusals.count(line)) << line;
    }
  // Every job completed, and each exactly once.
  EXPECT_EQ(done.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [job, n] : done) EXPECT_EQ(n, 1) << job;

  // No job was ever leased while a live lease held it: one attempt each, all succeeded.
  auto pool = sqlite::Pool::open(path_, 1);
  ASSERT_TRUE(pool);
  auto c = (*pool)->acquire();
  std::int64_t jobs = -1, attempts = -1, succeeded = -1;
  ASSERT_TRUE((*c)->first(
      "SELECT (SELECT count(*) FROM vc_build_jobs WHERE status = 'succeeded'), (SELECT count(*) FROM vc_build_attempts), "
      "(SELECT count(DISTINCT job_id) FROM vc_build_attempts WHERE status = 'succeeded')",
      {}, [&](const sqlite::Row& r) {
        jobs = r.integer(0);
        attempts = r.integer(1);
        succeeded = r.integer(2);
      }));
  EXPECT_EQ(jobs, kJobs);
  EXPECT_EQ(attempts, kJobs);
  EXPECT_EQ(succeeded, kJobs);
}

}  // namespace
}  // namespace vost::store
