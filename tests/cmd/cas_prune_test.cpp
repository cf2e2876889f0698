// "admin cas-prune" through the built binary, as root, against a console store with
// candidates, builds and leases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "cas/store.hpp"
#include "cmd/installation.hpp"
#include "platform/files.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/fixture.hpp"
#include "support/process.hpp"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using vost::testing::kBinary;
using vost::testing::run;

// Each test gets a fresh installation with its CAS root at "candidates" inside it.
class CasPrune : public ::testing::Test {
 protected:
  // The root is created with mode 0700, because the command refuses a CAS root that is not
  // private, as the last test shows.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the admin commands run as root only";
    ::mkdir(root.c_str(), 0700);
  }
  // Extra arguments are appended after -config, so flags and stray words reach the command's own
  // parser.
  vost::testing::Exit prune(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"admin", "cas-prune", "-config", inst.config};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(kBinary, args);
  }
  // Stores a blob whose last use lies age ago.
  std::string blob(const std::string& seed, std::chrono::hours age) const {
    // The reader returns up to n bytes of the data on its first call and 0 on every later call,
    // which ends the input.
    struct One : vost::cas::Reader {
      std::string data;
      bool done = false;
      vost::Result<std::size_t> read(char* dst, std::size_t n) override {
        if (done) return std::size_t{0};
        done = true;
        n = std::min(n, data.size());
        std::copy_n(data.data(), n, dst);
        return n;
      }
    } reader;
    reader.data = seed;
    // Put receives the expected size and the SHA-256 of the seed, so the stored digest is the
    // seed's hash.
    auto b = vost::cas::Store(root).Put(reader, static_cast<std::int64_t>(seed.size()), vost::crypto::sha256_hex(seed));
    EXPECT_TRUE(b) << b.error().message;
    // Both access and modification times are set age in the past, so the blob looks last used that
    // long ago.
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, b->Path.c_str(), ts, 0);
    return b->Digest;
  }
  bool stored(const std::string& digest) const { return vost::cas::Store(root).Open(digest).has_value(); }

  vost::testing::Installation inst;
  std::string root = inst.dir.file("candidates");
};

TEST_F(CasPrune, RemovesUnreferencedOldBlobsAndDeadUploads) {
  using namespace vost;
  using vost::testing::audit;
  const Time now = system_now();
  // 800h is past the default retention of 720h0m0s that the output reports, so only a reference
  // keeps these blobs; young, at 1h, stays within it.
  const auto old = 800h;
  const std::string candidate_artifact = blob("candidate artifact", old);
  const std::string recent_source = blob("recent source", old);
  const std::string recent_artifact = blob("recent artifact", old);
  const std::string stale_source = blob("stale source", old);
  const std::string waiting_source = blob("waiting source", old);
  const std::string forgotten = blob("forgotten", old);
  const std::string young = blob("young", 1h);
  // part only appears in the names of upload files; no blob is stored under it.
  const std::string part = crypto::sha256_hex("partial");
  {
    auto accounts = authsqlite::Open(inst.dir.file("db/console.db")).value();
    auto s = store::Open(inst.dir.file("db/console.db")).value();
    ASSERT_TRUE(s->SaveCandidate(vost::testing::candidate("cand-1", "shop", "candidate artifact", now - old),
                                 audit("a1", now)));
    // The worker is enrolled and the enrollment consumed, so it may lease builds.
    store::Worker w = vost::testing::worker("worker-1", {}, now);
    store::WorkerEnrollment e{"enroll-1", w.Name, "pending", {}, now, now + 1h, Time{}};
    ASSERT_TRUE(s->SaveWorkerEnrollment(e, vost::testing::secret_of("e"), audit("a2", now)));
    ASSERT_TRUE(s->ConsumeWorkerEnrollment(e.ID, vost::testing::secret_of("e"), w, vost::testing::secret_of("c"), now,
                                           audit("a3", now)));
    // A finished build: its source and artifact are recent evidence.
    store::BuildJob done = vost::testing::build_job("job-done", now - 2h);
    done.SourceDigest = recent_source;
    ASSERT_TRUE(s->EnqueueBuild(done, audit("a4", now)));
    auto lease = [&](const std::string& attempt) {
      store::BuildAttempt a{attempt, "", w.ID, "leased", "", "", "", now + 300s, now, now, Time{}, ""};
      return s->LeaseBuild(w, a, vost::testing::secret_of(attempt), now);
    };
    ASSERT_TRUE(lease("attempt-done"));
    // The completion names recent_artifact, so the finished job references it.
    store::BuildCompletion completion{vost::testing::secret_of("attempt-done"), "{}", recent_artifact, "", "", now};
    ASSERT_TRUE(s->CompleteBuild("attempt-done", w.ID, true, completion, audit("a5", now)));
    // A build still running, and one whose job was last touched long ago.
    ASSERT_TRUE(s->EnqueueBuild(vost::testing::build_job("job-live", now - 1h), audit("a6", now)));
    ASSERT_TRUE(lease("attempt-live"));
    // job-stale is enqueued and then marked cancelled in raw SQL; an ended, old job no longer
    // protects stale_source.
    store::BuildJob stale = vost::testing::build_job("job-stale", now - old);
    stale.SourceDigest = stale_source;
    ASSERT_TRUE(s->EnqueueBuild(stale, audit("a7", now)));
    // A job that ended long ago, and one that has waited as long for a worker and still needs
    // its source.
    auto raw = sqlite::Connection::open(inst.dir.file("db/console.db")).value();
    ASSERT_TRUE(raw->run("UPDATE vc_build_jobs SET status = 'cancelled' WHERE id = 'job-stale'"));
    // job-waiting is just as old but still queued, so waiting_source stays referenced.
    store::BuildJob waiting = vost::testing::build_job("job-waiting", now - old);
    waiting.SourceDigest = waiting_source;
    ASSERT_TRUE(s->EnqueueBuild(waiting, audit("a8", now)));
  }
  ::mkdir((root + "/uploads").c_str(), 0700);
  // The parts are named by attempt: the live attempt's part is kept, while the finished attempt's
  // and the unknown attempt's parts are removed.
  const std::string live_part = inst.dir.write("candidates/uploads/attempt-live-" + part + ".part", "12345");
  const std::string done_part = inst.dir.write("candidates/uploads/attempt-done-" + part + ".part", "123");
  const std::string ghost_part = inst.dir.write("candidates/uploads/attempt-ghost-" + part + ".part", "1234");

  auto r = prune();
  ASSERT_EQ(r.status, 0) << r.err;
  // References: the candidate, the recent and the waiting jobs' sources and the finished
  // attempt's artifact.
  EXPECT_EQ(r.out, R"({"bytes_removed":21,"referenced":5,"removed":2,"retained":5,"retention":"720h0m0s",)"
                   R"("stale_bytes_removed":7,"stale_removed":2})"
                   "\n");
  EXPECT_EQ(r.err, "");
  for (const auto& d : {candidate_artifact, recent_source, recent_artifact, waiting_source, young})
    EXPECT_TRUE(stored(d)) << d;
  for (const auto& d : {stale_source, forgotten}) EXPECT_FALSE(stored(d)) << d;
  EXPECT_TRUE(vost::files::examine(live_part));
  EXPECT_FALSE(vost::files::examine(done_part));
  EXPECT_FALSE(vost::files::examine(ghost_part));

  // A shorter retention reaches blobs the longer one kept.
  r = prune({"-retention", "24h"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The retention in force is reported in the same hours-minutes-seconds form.
  EXPECT_EQ(bj::parse(r.out).at("retention"), "24h0m0s");
}

// Below 24h, above 8760h, one second short of 24h, a non-duration, a negative value, a stray word
// and an unknown flag all give the same message and no stdout.
TEST_F(CasPrune, RefusesBadRetentionAndBadRoots) {
  const std::string rule = "vost-console: cas-prune requires retention between 24h and 8760h\n";
  struct {
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {{"-retention", "23h"}, rule},
      {{"-retention", "8761h"}, rule},
      {{"-retention", "23h59m59s"}, rule},
      {{"-retention", "a week"}, rule},
      {{"-retention", "-720h"}, rule},
      {{"stray"}, rule},
      {{"-unknown", "1"}, rule},
  };
  for (const auto& c : cases) {
    auto r = prune(c.extra);
    EXPECT_EQ(r.status, 1) << c.extra[0];
    EXPECT_TRUE(r.err.ends_with(c.want)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Both bounds are inclusive, and 1440m equals 24h; this root is empty, so nothing is removed.
  for (const char* bound : {"8760h", "1440m"}) {
    auto r = prune({"-retention", bound});
    ASSERT_EQ(r.status, 0) << bound << r.err;
    EXPECT_EQ(bj::parse(r.out).at("removed"), 0) << bound;
  }
  ::chmod(root.c_str(), 0750);
  auto r = prune();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vost-console: CAS root must be a private real directory\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
