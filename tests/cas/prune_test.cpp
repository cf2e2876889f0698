// Pruning old unreferenced blobs and stale leftovers, alone and beside concurrent stores.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cas/fixture.hpp"

namespace vost::castest {
namespace {

using namespace std::chrono_literals;

// Twenty-four hours back: blobs aged 48 h fall before it, and freshly written files fall after it.
Time cutoff() { return system_now() - 24h; }
// Answers that no upload attempt is live, so every partial upload counts as dead.
const cas::AttemptLive kNoneLive = [](std::string_view) -> Result<bool> { return false; };

TEST(CasPrune, RemovesOnlyOldUnreferencedBlobs) {
  Root root;
  const cas::Blob referenced = root.put(content(1, 1000));
  const cas::Blob unreferenced = root.put(content(2, 2000));
  const cas::Blob young = root.put(content(3, 3000));
  const cas::Blob reused = root.put(content(4, 4000));
  const cas::Blob locked = root.put(content(5, 5000));
  // Four blobs are aged 48 h; young keeps its fresh time.
  for (const auto* b : {&referenced, &unreferenced, &reused, &locked}) age(b->Path, 48h);
  // A new job just stored the same bytes again.
  root.put(content(4, 4000));
  // A store is refreshing this one right now.
  files::Fd holder(::open(locked.Path.c_str(), O_RDONLY));
  // A shared flock is held on locked while Prune runs, and the test expects that blob to be kept.
  ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);

  // Only unreferenced is removed: it is old, not in the referenced set, not stored again and not
  // locked. So Removed is 1, Kept is 4, and RemovedBytes equals its 2000 bytes.
  auto got = root.store.Prune(cutoff(), {referenced.Digest}, kNoneLive);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Removed, 1);
  EXPECT_EQ(got->Kept, 4);
  EXPECT_EQ(got->RemovedBytes, 2000);
  EXPECT_FALSE(files::examine(unreferenced.Path));
  for (const auto* b : {&referenced, &young, &reused, &locked}) EXPECT_TRUE(root.store.Open(b->Digest)) << b->Size;

  // Released before the second run. Its cutoff an hour ahead makes every blob old, but all four
  // are referenced, so none is removed.
  holder.reset();
  std::set<std::string> all;
  for (const auto* b : {&referenced, &young, &reused, &locked}) all.insert(b->Digest);
  got = root.store.Prune(system_now() + 1h, all, kNoneLive);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Removed, 0);
  EXPECT_EQ(got->Kept, 4);
}

// Old leftovers are aged 48 h and new ones stay fresh. Uploads are named attempt-digest.part for
// attempts live-1, dead-1 and dead-2.
TEST(CasPrune, RemovesStaleTemporariesImportsAndDeadUploads) {
  Root root;
  const cas::Blob blob = root.put(content(1, 100));
  const std::string shard = root.path + "/sha256/" + blob.Digest.substr(0, 2);
  ::mkdir((root.path + "/imports").c_str(), 0700);
  ::mkdir((root.path + "/uploads").c_str(), 0700);
  const std::string digest = blob.Digest;
  // Old leftovers of killed writers, and files that are being written now.
  const std::string old_tmp = root.dir.write("root/sha256/" + digest.substr(0, 2) + "/.vost-cas-old", "abc");
  const std::string new_tmp = root.dir.write("root/sha256/" + digest.substr(0, 2) + "/.vost-cas-new", "abc");
  const std::string old_import = root.dir.write("root/imports/.vost-import-old", "abcd");
  const std::string new_import = root.dir.write("root/imports/.vost-import-new", "abcd");
  for (const auto& p : {old_tmp, old_import}) age(p, 48h);
  const std::string live = root.dir.write("root/uploads/live-1-" + digest + ".part", "12345");
  const std::string dead = root.dir.write("root/uploads/dead-1-" + digest + ".part", "123456");
  const std::string writing = root.dir.write("root/uploads/dead-2-" + digest + ".part", "1234567");
  files::Fd chunk(::open(writing.c_str(), O_RDWR));
  // An exclusive flock is held on dead-2's partial, as a writer would hold it.
  ASSERT_EQ(::flock(chunk.get(), LOCK_EX), 0);

  // Without a way to ask about attempts, partial uploads stay.
  auto got = root.store.Prune(cutoff(), {}, {});
  // With no callback only old_tmp (3 bytes) and old_import (4 bytes) go, giving 2 removed and 7
  // bytes. All 3 uploads and the 1 blob stay.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->StaleRemoved, 2);
  EXPECT_EQ(got->StaleBytes, 7);
  EXPECT_EQ(got->Kept, 1);
  EXPECT_EQ(root.files("uploads").size(), 3u);

  std::vector<std::string> asked;
  // Records each attempt it is asked about. Only dead-1 (6 bytes) is removed, because live-1 is
  // live and dead-2 is locked.
  got = root.store.Prune(cutoff(), {}, [&](std::string_view attempt) -> Result<bool> {
    asked.emplace_back(attempt);
    return attempt == "live-1";
  });
  ASSERT_TRUE(got) << got.error().message;
  // Attempts are asked in sorted order, dead-2 included, even though its file is locked.
  EXPECT_EQ(asked, (std::vector<std::string>{"dead-1", "dead-2", "live-1"}));
  EXPECT_EQ(got->StaleRemoved, 1);
  EXPECT_EQ(got->StaleBytes, 6);
  for (const auto& p : {new_tmp, new_import, live, writing, blob.Path}) EXPECT_TRUE(files::examine(p)) << p;
  for (const auto& p : {old_tmp, old_import, dead}) EXPECT_FALSE(files::examine(p)) << p;

  // A failing callback ends the whole prune, and its message comes back unchanged.
  auto broken = root.store.Prune(cutoff(), {}, [](std::string_view) -> Result<bool> {
    return fail("console store: down", ErrorKind::unavailable);
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "console store: down");
}

// Each case plants one bad entry in a fresh root that already holds the blob of "x". The prune
// must fail with that case's message.
TEST(CasPrune, StopsAtUnexpectedOrBadEntries) {
  const std::string digest = sha("x");
  const std::string shard = "root/sha256/" + digest.substr(0, 2);
  struct {
    const char* name;
    std::function<void(Root&)> plant;
    std::string want;
  } cases[] = {
      {"file among shards", [&](Root& r) { r.dir.write("root/sha256/ab", "x"); },
       "CAS contains an unexpected digest directory"},
      {"long shard name", [&](Root& r) { ::mkdir(r.dir.file("root/sha256/abc").c_str(), 0700); },
       "CAS contains an unexpected digest directory"},
      {"stray file in a shard", [&](Root& r) { r.dir.write(shard + "/notes.txt", "x"); },
       "CAS contains an unexpected digest entry"},
      {"digest in the wrong shard", [&](Root& r) {
         ::mkdir(r.dir.file("root/sha256/00").c_str(), 0700);
         r.dir.write("root/sha256/00/" + digest, "x");
       },
       "CAS contains an unexpected digest entry"},
      {"directory named as a digest", [&](Root& r) { ::mkdir(r.dir.file(shard + "/" + sha("y").replace(0, 2, digest.substr(0, 2))).c_str(), 0700); },
       "CAS contains an unexpected digest entry"},
      {"edited blob", [&](Root& r) { r.dir.write(shard + "/" + digest, "y"); },
       "CAS entry digest does not match its path: " + digest},
      {"group-readable blob", [&](Root& r) { ::chmod(r.blob(digest).c_str(), 0640); },
       "CAS entry is not a private bounded regular file: " + digest},
      {"stray import", [&](Root& r) {
         ::mkdir(r.dir.file("root/imports").c_str(), 0700);
         r.dir.write("root/imports/upload.bin", "x");
       },
       "CAS contains an unexpected import entry"},
      {"stray upload", [&](Root& r) {
         ::mkdir(r.dir.file("root/uploads").c_str(), 0700);
         r.dir.write("root/uploads/" + digest + ".part", "x");
       },
       "CAS contains an unexpected upload entry"},
      {"open uploads directory", [&](Root& r) { ::mkdir(r.dir.file("root/uploads").c_str(), 0755); },
       "CAS directory " + std::string("ROOT") + "/uploads is unsafe"},
  };
  for (const auto& c : cases) {
    Root root;
    root.put("x");
    c.plant(root);
    auto got = root.store.Prune(cutoff(), {}, kNoneLive);
    ASSERT_FALSE(got) << c.name;
    std::string want = c.want;
    // ROOT in an expected message stands for this case's own root path, which differs per case.
    if (auto at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, root.path);
    EXPECT_EQ(got.error().message, want) << c.name;
  }

  Root empty;
  // The default Time is refused as a cutoff. A valid cutoff on an empty root succeeds and counts
  // nothing.
  EXPECT_EQ(empty.store.Prune(Time{}, {}, kNoneLive).error().message, "CAS prune cutoff is invalid");
  auto nothing = empty.store.Prune(cutoff(), {}, kNoneLive);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->Removed + nothing->Kept + nothing->StaleRemoved, 0);
}

// Stores running beside a prune: every blob a store returned is still there afterwards,
// whether the prune reached it first or the store did, and temporary files never stop it.
TEST(CasPrune, ConcurrentStoresKeepWhatTheyReturn) {
  Root root;
  std::vector<std::string> old;
  // Thirty-two old blobs of sizes 20000 + i, each with its own seed, so each has its own digest.
  for (std::uint32_t i = 0; i < 32; ++i) old.push_back(content(i, 20'000 + i));
  for (const auto& data : old) age(root.put(data).Path, 48h);

  std::atomic<bool> stores_done{false};
  // For each old blob, the thread stores it again and also writes a new 100000-byte blob, which
  // goes through a temporary file.
  std::thread stores([&] {
    for (std::uint32_t i = 0; i < old.size(); ++i) {
      root.put(old[i]);                       // reuse
      root.put(content(1000 + i, 100'000));  // a new blob with its temporary file
    }
    stores_done = true;
  });
  int prunes = 0;
  // do-while guarantees at least one prune even if the thread finishes first.
  do {
    auto got = root.store.Prune(cutoff(), {}, kNoneLive);
    ASSERT_TRUE(got) << got.error().message;
    ++prunes;
  } while (!stores_done);
  stores.join();
  // Every blob a put returned, old or new, must still open after all the prunes.
  for (std::uint32_t i = 0; i < old.size(); ++i) {
    EXPECT_TRUE(root.store.Open(sha(old[i]))) << i;
    EXPECT_TRUE(root.store.Open(sha(content(1000 + i, 100'000)))) << i;
  }
  EXPECT_GE(prunes, 1);
}

}  // namespace
}  // namespace vost::castest
