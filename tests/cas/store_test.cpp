// Whole-blob stores, verified opens, the root rule and concurrent stores of one digest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cas/fixture.hpp"

namespace vost::castest {
namespace {

using namespace std::chrono_literals;

TEST(CasStore, PutAndImportStoreWhatOpenReadsBack) {
  Root root;
  const std::size_t sizes[] = {1, kBuffer - 1, kBuffer, kBuffer + 1, 3 * kBuffer + 12345};
  // Each store uses a fresh seed, so the import pass of a size writes new bytes instead of finding
  // the blob its put pass just stored and taking the existing-blob path.
  std::uint32_t seed = 1;
  for (std::size_t size : sizes) {
    for (bool import : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (import ? " import" : " put"));
      const std::string data = content(seed++, size);
      const std::string digest = sha(data);
      StringReader r(data, 100'000);
      // Put is given the digest up front and must check the bytes against it, while Import learns
      // the digest by hashing; both paths must place the blob at root.blob(digest) with mode 0600.
      auto stored = import ? root.store.Import(r, static_cast<std::int64_t>(size))
                           : root.store.Put(r, static_cast<std::int64_t>(size), digest);
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(stored->Digest, digest);
      EXPECT_EQ(stored->Size, static_cast<std::int64_t>(size));
      EXPECT_EQ(stored->Path, root.blob(digest));
      EXPECT_EQ(files::examine(stored->Path)->perm, 0600u);

      // Open is checked right after each store, so a blob that was written but renamed wrongly or
      // cut short fails here with its own size and trace.
      auto opened = root.store.Open(digest);
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(opened->blob().Size, static_cast<std::int64_t>(size));
      EXPECT_TRUE(read_all(*opened) == data);
    }
  }
  // The empty suffix checks the root itself; the sha256 tree and the imports staging directory
  // must also be owner-only.
  for (const char* dir : {"", "/sha256", "/imports"}) EXPECT_EQ(files::examine(root.path + dir)->perm, 0700u) << dir;
  // Nothing but blobs is left behind.
  for (const auto& f : root.files()) EXPECT_TRUE(f.starts_with("sha256/")) << f;
  // Five sizes, each stored twice with distinct content, give ten blobs; any leftover staging file
  // would raise the count or fail the prefix check above.
  EXPECT_EQ(root.files().size(), std::size(sizes) * 2);
}

// Every bad call runs while the cases array is built, before any check, so the final files() check
// proves that no refused store left a file, a staging file included.
TEST(CasStore, RefusesBadInputAndLeavesNothing) {
  Root root;
  const std::string data = content(7, 5000);
  const std::string digest = sha(data);
  auto put = [&](std::string bytes, std::int64_t size, std::string d) {
    StringReader r(std::move(bytes));
    return root.store.Put(r, size, d);
  };
  auto import = [&](std::string bytes, std::int64_t size) {
    StringReader r(std::move(bytes));
    return root.store.Import(r, size);
  };
  std::string upper = digest;
  // Replacing the first hex digit with 'A' gives an upper-case digest whatever that digit was, so
  // only the letter case makes it invalid.
  upper[0] = 'A';
  struct {
    const char* name;
    Result<cas::Blob> got;
    std::string want;
  } cases[] = {
      {"empty", put("", 0, sha("")), "CAS blob identity is invalid"},
      {"over the bound", put(data, cas::kMaxBlobSize + 1, digest), "CAS blob identity is invalid"},
      {"upper-case digest", put(data, 5000, upper), "CAS blob identity is invalid"},
      {"short digest", put(data, 5000, digest.substr(1)), "CAS blob identity is invalid"},
      {"short body", put(data.substr(1), 5000, digest), "CAS blob ended before declared size"},
      {"long body", put(data + "x", 5000, digest), "CAS blob contains trailing bytes"},
      {"other bytes", put(content(8, 5000), 5000, digest), "CAS blob digest does not match"},
      {"empty import", import("", 0), "CAS import size is invalid"},
      {"import over the bound", import(data, cas::kMaxBlobSize + 1), "CAS import size is invalid"},
      {"short import", import(data.substr(1), 5000), "CAS import ended before declared size"},
      {"long import", import(data + "x", 5000), "CAS import contains trailing bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message, c.want) << c.name;
  }
  // Open checks the digest's form before it looks on disk; a well-formed digest with no blob is
  // reported as not_found, not as invalid.
  EXPECT_EQ(root.store.Open("nothex").error().message, "CAS digest is invalid");
  auto missing = root.store.Open(digest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  EXPECT_EQ(root.files(), std::vector<std::string>{});
}

// A source that pushes its bytes (a download's sink) stores through a writer.
TEST(CasStore, WriterTakesPushedPieces) {
  Root root;
  const std::string data = content(11, kBuffer + 5000);
  const std::string digest = sha(data);
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  // Pushes 4000-byte slices, which do not line up with kBuffer, and stops at the first failing
  // write, so an error can come from write (too many bytes) or from finish.
  auto feed = [&](cas::Writer& w, std::string_view bytes) -> Status {
    for (std::size_t at = 0; at < bytes.size(); at += 4000)
      if (auto s = w.write(bytes.substr(at, 4000)); !s) return s;
    return {};
  };
  struct {
    const char* name;
    std::string bytes;
    bool import;
    std::string want;  // from write, else from finish; empty: stored
  } cases[] = {
      {"too many", data + "x", false, "CAS blob contains trailing bytes"},
      {"too few", data.substr(1), false, "CAS blob ended before declared size"},
      {"other bytes", content(12, data.size()), false, "CAS blob digest does not match"},
      {"import too many", data + "x", true, "CAS import contains trailing bytes"},
      {"import too few", data.substr(1), true, "CAS import ended before declared size"},
      {"stored", data, false, ""},
      {"imported again", data, true, ""},
  };
  for (const auto& c : cases) {
    // The failing cases come before "stored", so the store is still empty when each of them checks
    // files(); "imported again" then meets the blob that "stored" wrote.
    auto w = c.import ? root.store.ImportWriter(size) : root.store.PutWriter(size, digest);
    ASSERT_TRUE(w) << c.name;
    auto fed = feed(*w, c.bytes);
    // A write error is wrapped as a failed Result so that both sources of error are compared the
    // same way.
    auto got = fed ? w->finish() : Result<cas::Blob>(fail(fed.error()));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->Path, root.blob(digest)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
      // After a failure the writer is spent: a second finish fails too.
      EXPECT_FALSE(w->finish()) << c.name;  // spent
      EXPECT_EQ(root.files(), std::vector<std::string>{}) << c.name;
    }
  }
  // Once stored, a writer needs no bytes; one dropped unfinished leaves nothing.
  auto again = root.store.PutWriter(size, digest);
  // existing() reports that the blob is already stored, so finish succeeds with no bytes written.
  ASSERT_TRUE(again && again->existing());
  EXPECT_EQ(again->finish()->Path, root.blob(digest));
  { auto dropped = root.store.ImportWriter(10).value(); ASSERT_TRUE(dropped.write("12345")); }
  // A blob sits at sha256/<first two hex digits>/<digest>.
  EXPECT_EQ(root.files(), std::vector<std::string>{"sha256/" + digest.substr(0, 2) + "/" + digest});
}

TEST(CasStore, RootMustBeCleanPrivateAndReal) {
  testing::TempDir dir;
  ::mkdir(dir.file("open").c_str(), 0750);
  ::mkdir(dir.file("private").c_str(), 0700);
  ::symlink(dir.file("private").c_str(), dir.file("link").c_str());
  const std::string clean = "CAS root must be clean and absolute";
  const std::string priv = "CAS root must be a private real directory";
  struct {
    std::string root, want;
  } cases[] = {
      {"relative/root", clean},          {dir.file("private/"), clean}, {dir.file("x/../private"), clean},
      {"", clean},                       {dir.file("open"), priv},      {dir.file("link"), priv},
      {dir.file("missing"), priv},       {dir.write("file", "x"), priv},
  };
  for (const auto& c : cases) {
    cas::Store store(c.root);
    auto st = store.Check();
    ASSERT_FALSE(st) << c.root;
    EXPECT_EQ(st.error().message, c.want) << c.root;
    StringReader r("x");
    // Put reports the same error as Check, so the root rule holds for each store, not only when
    // Check is called.
    EXPECT_EQ(store.Put(r, 1, sha("x")).error().message, c.want) << c.root;
  }
  EXPECT_TRUE(cas::Store(dir.file("private")).Check());
}

TEST(CasStore, ExistingBlobIsReturnedUnreadAndRefreshed) {
  Root root;
  const std::string data = content(3, 70'000);
  const cas::Blob first = root.put(data);
  // The second blob keeps the total at two files at the end, showing that no call added a copy of
  // the first.
  root.put(content(4, 10));  // a second blob in another shard, never touched below

  // The file is aged 48 hours before each call, so its mtime can only reach this bound if the call
  // itself refreshed it.
  const Time before = system_now() - 1s;
  struct {
    const char* name;
    std::function<Result<cas::Blob>()> again;
  } cases[] = {
      {"put", [&] {
         NoReader none;
         // Put gets a reader that offers no bytes and must still succeed, answering from the
         // stored blob.
         return root.store.Put(none, 70'000, first.Digest);
       }},
      {"import", [&] {
         StringReader r(data);
         // Import has to read and hash the bytes to learn the digest, then finds the blob present;
         // it must leave nothing in imports.
         return root.store.Import(r, 70'000);
       }},
      {"open", [&]() -> Result<cas::Blob> {
         auto o = root.store.Open(first.Digest);
         if (!o) return fail(o.error());
         return o->blob();
       }},
  };
  for (const auto& c : cases) {
    age(first.Path, 48h);
    auto got = c.again();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->Path, first.Path) << c.name;
    // A blob handed out again must look young to a prune running now.
    EXPECT_GE(modified(first.Path), before) << c.name;
  }
  EXPECT_EQ(root.files("imports"), std::vector<std::string>{});
  EXPECT_EQ(root.files().size(), 2u);
}

TEST(CasStore, TamperedEntriesAreRefusedNeverOverwritten) {
  Root root;
  const std::string data = content(5, 4096);
  const std::string digest = sha(data);
  const std::string path = root.put(data).Path;
  const std::string bounded = "CAS entry is not a private bounded regular file";
  const std::string mismatch = "CAS entry digest does not match its path";
  struct {
    const char* name;
    std::function<void()> tamper;
    std::string want;
  } cases[] = {
      {"edited", [&] { root.dir.write("root/sha256/" + digest.substr(0, 2) + "/" + digest, content(6, 4096)); },
       mismatch},
      {"group readable", [&] { ::chmod(path.c_str(), 0640); }, bounded},
      {"link", [&] {
         std::string target = root.dir.write("elsewhere", data);
         ::unlink(path.c_str());
         ::symlink(target.c_str(), path.c_str());
       },
       bounded},
      {"empty", [&] { ::truncate(path.c_str(), 0); }, bounded},
      {"directory", [&] {
         ::unlink(path.c_str());
         ::mkdir(path.c_str(), 0700);
       },
       bounded},
  };
  for (const auto& c : cases) {
    c.tamper();
    EXPECT_EQ(root.store.Open(digest).error().message, c.want) << c.name;
    StringReader r(data);
    auto put = root.store.Put(r, 4096, digest);
    if (c.want == mismatch) {
      // A store answers from presence and size without hashing 512 MiB again; the edit stays
      // for Open to refuse, never overwritten.
      EXPECT_TRUE(put) << c.name;
      EXPECT_EQ(root.store.Open(digest).error().message, mismatch) << c.name;
    } else {
      EXPECT_EQ(put.error().message, c.want) << c.name;
    }
    // In every case Put reads nothing from the reader: an entry at the path, valid or not, is
    // never replaced by new bytes.
    EXPECT_EQ(r.reads, 0) << c.name;
    // Clean up for the next case.
    std::filesystem::remove_all(path);
    root.put(data);
  }
}

TEST(CasStore, StatTellsPresenceAndSizeWithoutReading) {
  Root root;
  // Another blob is present, so the not_found below is not just the answer of an empty store.
  root.put(content(9, 10));
  const std::string data = content(7, 5000);
  const std::string digest = sha(data);
  EXPECT_TRUE(root.store.Stat(digest).error().is(ErrorKind::not_found));
  EXPECT_EQ(root.store.Stat("nothex").error().message, "CAS digest is invalid");
  root.put(data);
  auto found = root.store.Stat(digest);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->Size, 5000);
  EXPECT_EQ(found->Path, root.blob(digest));
  // The bytes are not read: an edited blob of the same size still answers; Open refuses it.
  root.dir.write("root/sha256/" + digest.substr(0, 2) + "/" + digest, content(8, 5000));
  EXPECT_TRUE(root.store.Stat(digest));
  EXPECT_FALSE(root.store.Open(digest));
  ::chmod(root.blob(digest).c_str(), 0640);
  // Stat does not read the bytes but still checks the entry's mode.
  EXPECT_EQ(root.store.Stat(digest).error().message, "CAS entry is not a private bounded regular file");
}

TEST(CasStore, BlobsAtTheSizeBound) {
  Root root;
  // 512 MiB of zero bytes, as a sparse file so that only the hash costs.
  const std::string zeros = "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767";
  // The one-byte put creates root/sha256, so only the shard directory below it has to be made by
  // hand, with the same 0700 mode.
  root.put(std::string(1, '\0'));  // makes the directories
  ::mkdir((root.path + "/sha256/" + zeros.substr(0, 2)).c_str(), 0700);
  const std::string path = root.blob(zeros);
  ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  // truncate grows the empty 0600 file to exactly kMaxBlobSize without writing data blocks.
  ASSERT_EQ(::truncate(path.c_str(), cas::kMaxBlobSize), 0);
  // Open verifies the digest, so this hashes the whole file and shows that a blob of exactly
  // kMaxBlobSize is accepted.
  auto opened = root.store.Open(zeros);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->blob().Size, cas::kMaxBlobSize);
  ASSERT_EQ(::truncate(path.c_str(), cas::kMaxBlobSize + 1), 0);
  // One byte past the bound is refused as an unbounded entry.
  EXPECT_EQ(root.store.Open(zeros).error().message, "CAS entry is not a private bounded regular file");
}

// Every writer of one digest succeeds and exactly one file is stored, across threads and
// across processes.
TEST(CasStore, ConcurrentPutsOfOneDigest) {
  Root root;
  for (std::uint32_t round = 0; round < 3; ++round) {
    // At 1.5 buffers each Put needs more than one buffer fill, and each round uses new content, so
    // three distinct blobs result.
    const std::string data = content(100 + round, 3 * kBuffer / 2);
    const std::string digest = sha(data);
    auto writers = [&]() -> int {
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
          StringReader r(data, 4096);
          auto got = root.store.Put(r, static_cast<std::int64_t>(data.size()), digest);
          // A writer counts as failed on an error and also on a path other than the blob's own.
          if (!got || got->Path != root.blob(digest)) failures++;
        });
      for (auto& t : threads) t.join();
      return failures.load();
    };
    pid_t child = ::fork();
    // The child runs its own eight writers, so sixteen race across two processes; _exit skips the
    // child's destructors, and so its copy of Root, and passes on the failure count as the exit
    // status.
    if (child == 0) ::_exit(writers());
    EXPECT_EQ(writers(), 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Three blobs, no temporary file left.
  auto stored = root.files();
  EXPECT_EQ(stored.size(), 3u);
  // Staging files carry ".vost-" in their names; none may survive.
  for (const auto& f : stored) EXPECT_EQ(f.find(".vost-"), std::string::npos) << f;
  // Each surviving file must still open under its own name, which Open checks against its content.
  for (const auto& f : stored) EXPECT_TRUE(root.store.Open(std::filesystem::path(f).filename().string())) << f;
}

}  // namespace
}  // namespace vost::castest
