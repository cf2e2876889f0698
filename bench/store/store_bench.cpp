// Durable transition rates of the console store against raw synchronous=FULL commits on the
// same file system, measured in one run:
//   bench_store [directory] [operations]
// Deployment: CreateOperation, StartOperation and FinishOperation, each with its audit.
// Queue: LeaseBuild followed by CompleteBuild, four concurrent workers.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "store/store.hpp"
#include "web/authsqlite/store.hpp"

namespace {

using namespace vost;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wall time in seconds on the steady clock since start, so a change to the system clock during a
// run cannot skew a rate.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Used only for unrecoverable setup or transition failures; exiting at once keeps a half-run from
// printing rates that look valid.
[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "bench_store: %s: %s\n", what.c_str(), e.message.c_str());
  std::exit(1);
}

// Accepts any result type that converts to bool and exposes error(), which lets one helper check
// pools, connections and store calls alike.
template <class R>
void check(const R& r, const std::string& what) {
  if (!r) die(what, r.error());
}

// One single-row insert per transaction, on a connection with the stores' own settings.
double raw_commits_per_second(const std::string& path, int n) {
  // Opening with "w" creates the file or truncates it to empty, so the before and after runs each
  // start from a fresh database.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f) std::fclose(f);
  // A pool of one connection, so every insert below goes through the same connection.
  auto pool = sqlite::Pool::open(path, 1);
  check(pool, "open raw database");
  auto c = (*pool)->acquire();
  check(c, "raw connection");
  check((*c)->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"), "raw table");
  auto start = Clock::now();
  // Each run call is its own transaction, so n inserts mean n commits; with n = 300 and 1.5 s
  // elapsed the rate is 200 commits/s.
  for (int i = 0; i < n; ++i) check((*c)->run("INSERT INTO t (v) VALUES (?)", {"value"}), "raw insert");
  return n / seconds_since(start);
}

// Every audit shares the actor, action and resource fields; only the id and time vary, and callers
// make the id unique per transition, e.g. "start-op-7".
store::Audit audit(const std::string& id, Time t) {
  return store::Audit{id, "operator-1", "bench.transition", "operation", "resource", "benchmark", t};
}

double deployment_transitions_per_second(store::Store& s, int n) {
  const Time t0 = system_now();
  const std::string digest = crypto::sha256_hex("artifact");
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string id = "op-" + std::to_string(i);
    // Each iteration uses a fresh id "op-i", so creates never collide with earlier operations in
    // the same store.
    store::Operation op{id, "operator-1", "activate", "target-a", "staging", "host-a", "web", digest, "", "pending",
                        "", "{\"bench\":true}", t0, t0 + 90s, t0};
    check(s.CreateOperation(op, audit("create-" + id, t0)), "create operation");
    check(s.StartOperation(id, "operator-1", t0, audit("start-" + id, t0)), "start operation");
    check(s.FinishOperation(id, "succeeded", "", t0, audit("finish-" + id, t0)), "finish operation");
  }
  // Three committed transitions per operation, so 300 operations in 2 s give 450 transitions/s.
  return 3.0 * n / seconds_since(start);
}

double queue_transactions_per_second(store::Store& s, int n) {
  const Time t0 = system_now();
  std::vector<store::Worker> workers;
  // Four workers are enrolled and registered before any job exists, so the lease phase measures
  // only leasing and completing.
  for (int w = 0; w < 4; ++w) {
    store::Worker worker{"worker-" + std::to_string(w), "worker " + std::to_string(w), "active", {"linux"}, t0,
                         Time{}, Time{}};
    store::WorkerEnrollment e{"enroll-" + worker.ID, worker.Name, "pending", worker.Labels, t0, t0 + 1h, Time{}};
    // The same digest of the enrollment id is passed to the save and to the consume call, so the
    // consume finds a matching enrollment.
    check(s.SaveWorkerEnrollment(e, crypto::sha256_bytes(e.ID), audit("enroll-" + worker.ID, t0)), "enrol worker");
    check(s.ConsumeWorkerEnrollment(e.ID, crypto::sha256_bytes(e.ID), worker, crypto::sha256_bytes("cred-" + worker.ID),
                                    t0, audit("register-" + worker.ID, t0)),
          "register worker");
    workers.push_back(worker);
  }
  for (int i = 0; i < n; ++i) {
    store::BuildJob j;
    j.ID = "job-" + std::to_string(i);
    j.IdempotencyKey = "key-" + j.ID;
    j.Project = "project";
    j.Repository = "org/repo";
    j.Ref = "refs/heads/main";
    // Commit and tree are both forty 'a' characters; the three digests are all the hash of the job
    // id, so each job's digests differ from every other job's.
    j.Commit = j.Tree = std::string(40, 'a');
    j.SourceDigest = j.ProfileDigest = j.PlanDigest = crypto::sha256_hex(j.ID);
    j.Status = "queued";
    j.SourceSize = 1;
    j.Plan = "{}";
    // The label matches the {"linux"} label given to every worker above, so any worker may lease
    // any job.
    j.RequiredLabels = {"linux"};
    j.CreatedAt = j.UpdatedAt = t0;
    // Enqueueing all n jobs before the clock starts keeps the queue setup out of the measured
    // rate.
    check(s.EnqueueBuild(j, audit("enqueue-" + j.ID, t0)), "enqueue");
  }
  // Atomic because all four worker threads increment it concurrently.
  std::atomic<int> transactions{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (const auto& w : workers)
    threads.emplace_back([&, w] {
      for (int k = 0;; ++k) {
        Time now = system_now();
        store::BuildAttempt a;
        // Unique per worker and loop turn, e.g. "att-worker-2-5", and the lease token below is
        // derived from it.
        a.ID = "att-" + w.ID + "-" + std::to_string(k);
        a.WorkerID = w.ID;
        a.Status = "leased";
        a.LeaseExpiresAt = now + 300s;
        a.StartedAt = a.UpdatedAt = now;
        std::string lease = crypto::sha256_bytes(a.ID);
        auto got = s.LeaseBuild(w, a, lease, now);
        if (!got) {
          // A not-found answer means the queue is empty, which is the only way a worker thread
          // ends; any other error retries.
          if (got.error().is(ErrorKind::not_found)) return;
          continue;  // a lost race; ask again
        }
        // The lease and the completion are counted separately, so n jobs end with 2n transactions.
        ++transactions;
        // The completion carries the same lease token that was handed to LeaseBuild for this
        // attempt.
        store::BuildCompletion done{lease, "{}", "", "", "", now};
        check(s.CompleteBuild(a.ID, w.ID, true, done, audit("complete-" + a.ID, now)), "complete");
        ++transactions;
      }
    });
  for (auto& t : threads) t.join();
  // Join first so every increment is counted before the rate is taken.
  return transactions / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  // An unparseable count makes atoi return 0, which the next line turns into the default of 300,
  // as it does any negative value.
  int n = argc > 2 ? std::atoi(argv[2]) : 300;
  if (n <= 0) n = 300;
  std::string tmpl = base + "/vost-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place, so tmpl holds the created directory's name
  // afterwards.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("bench_store: mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  // The account store and the console store are opened on the same database file, account store
  // first.
  auto accounts = authsqlite::Open(dir + "/console.db");
  check(accounts, "open account store");
  auto console = store::Open(dir + "/console.db");
  check(console, "open console store");

  // Raw rate first and last, so a drifting disk shows in the spread rather than the ratio.
  double raw1 = raw_commits_per_second(dir + "/raw-before.db", n);
  double deploy = deployment_transitions_per_second(**console, n);
  double queue = queue_transactions_per_second(**console, n);
  double raw2 = raw_commits_per_second(dir + "/raw-after.db", n);
  // The mean of the two raw runs is the reference both ratios divide by.
  double raw = (raw1 + raw2) / 2;

  std::printf("file system: %s\n", dir.c_str());
  std::printf("raw durable commits/s:                 %9.1f (%.1f then %.1f)\n", raw, raw1, raw2);
  // The ratio is against the raw mean, e.g. 150 transitions/s over 200 commits/s prints 0.75.
  std::printf("deployment transitions/s (with audit): %9.1f  ratio %.2f  goal >= 0.70\n", deploy, deploy / raw);
  std::printf("queue lease+complete transactions/s:   %9.1f  ratio %.2f  goal >= 0.50 (4 workers)\n", queue,
              queue / raw);

  (*console)->Close();
  (*accounts)->Close();
  // Removes the console database and both raw databases together with the temporary directory.
  std::filesystem::remove_all(dir);
  return 0;
}
