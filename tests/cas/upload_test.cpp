// Resumable uploads: ranges, committed offsets, failed chunks, crashes and kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cas/fixture.hpp"

namespace vost::castest {
namespace {

// The members are declared in this order so that digest and total are computed from data, already
// set by the aggregate initializer {root, attempt, data}.
struct Upload {
  Root& root;
  std::string attempt;
  std::string data;
  std::string digest = sha(data);
  std::int64_t total = static_cast<std::int64_t>(data.size());

  cas::Upload id() const { return cas::Upload{attempt, digest, total}; }
  // Sends exactly the bytes of data in [offset, offset + length); on a refusal committed receives
  // the length the store holds.
  Result<cas::Appended> append(std::int64_t offset, std::int64_t length, std::int64_t* committed = nullptr) const {
    StringReader r(data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    return root.store.Append(id(), offset, length, r, committed);
  }
  // Sends arbitrary bytes under the declared range, for chunks that are short, long or wrong.
  Result<cas::Appended> append_bytes(std::int64_t offset, std::int64_t length, std::string bytes,
                                     std::int64_t* committed = nullptr) const {
    StringReader r(std::move(bytes));
    return root.store.Append(id(), offset, length, r, committed);
  }
  // value() unwraps the query, so use this only where the query must succeed.
  cas::UploadPosition position() const { return root.store.UploadOffset(id()).value(); }
  std::string partial() const { return root.partial(attempt, digest); }
};

TEST(CasUpload, RefusesBadRangesAndIdentities) {
  Root root;
  Upload u{root, "attempt-1", content(1, 1000)};
  const std::string range = "CAS upload range is invalid";
  auto append = [&](std::string attempt, std::string digest, std::int64_t total, std::int64_t offset,
                    std::int64_t length) {
    NoReader none;
    // The reader has no bytes, because each of these calls must be refused before any bytes are
    // read.
    return root.store.Append(cas::Upload{attempt, digest, total}, offset, length, none);
  };
  struct {
    const char* name;
    Result<cas::Appended> got;
  } cases[] = {
      {"past the total", append(u.attempt, u.digest, 1000, 900, 101)},
      {"zero length", append(u.attempt, u.digest, 1000, 0, 0)},
      {"over 32 MiB", append(u.attempt, u.digest, cas::kMaxBlobSize, 0, cas::kMaxChunkSize + 1)},
      {"negative offset", append(u.attempt, u.digest, 1000, -1, 10)},
      {"offset at the total", append(u.attempt, u.digest, 1000, 1000, 1)},
      {"empty total", append(u.attempt, u.digest, 0, 0, 1)},
      {"total over the bound", append(u.attempt, u.digest, cas::kMaxBlobSize + 1, 0, 1)},
      {"one-letter attempt", append("a", u.digest, 1000, 0, 10)},
      {"attempt with a capital", append("Attempt-1", u.digest, 1000, 0, 10)},
      {"attempt with a dot", append("attempt.1", u.digest, 1000, 0, 10)},
      {"upper-case digest", append(u.attempt, "A" + u.digest.substr(1), 1000, 0, 10)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message, range) << c.name;
  }
  StringReader nothing("");
  // The range is valid, so a chunk of exactly kMaxChunkSize is accepted and fails only for want of
  // bytes, while kMaxChunkSize + 1 above is a bad range.
  EXPECT_EQ(root.store.Append(cas::Upload{u.attempt, u.digest, cas::kMaxBlobSize}, 0, cas::kMaxChunkSize, nothing)
                .error()
                .message,
            "CAS upload chunk ended early");
  // UploadOffset checks the identity alone: a short attempt, a malformed digest and a zero total
  // are each refused.
  for (auto bad : {cas::Upload{"a", u.digest, 1000}, cas::Upload{u.attempt, "x", 1000}, cas::Upload{u.attempt, u.digest, 0}})
    EXPECT_EQ(root.store.UploadOffset(bad).error().message, "CAS upload identity is invalid");
}

TEST(CasUpload, ChunksCommitInOrderAndFinish) {
  Root root;
  Upload u{root, "attempt-1", content(2, 2 * kBuffer + kBuffer / 2)};
  EXPECT_EQ(u.position().Offset, 0);
  // The chunks are 1 byte, then kBuffer bytes from offset 1 (crossing one buffer boundary), then
  // kBuffer - 1 bytes, then the last half buffer.
  const std::int64_t cuts[] = {0, 1, kBuffer + 1, 2 * kBuffer, u.total};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    auto got = u.append(cuts[i], cuts[i + 1] - cuts[i]);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Offset, cuts[i + 1]);
    EXPECT_EQ(got->Complete, cuts[i + 1] == u.total);
    auto pos = u.position();
    EXPECT_EQ(pos.Offset, cuts[i + 1]);
    EXPECT_EQ(pos.Complete, cuts[i + 1] == u.total);
    if (i == 1) {
      // A retried chunk at an old offset learns the real committed length.
      std::int64_t committed = -1;
      // After the commit up to kBuffer + 1, a chunk at offset 1 is a conflict, and committed
      // reports kBuffer + 1 so that the client can resume from there.
      auto again = u.append(cuts[1], 10, &committed);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, "CAS upload offset does not match committed bytes");
      EXPECT_TRUE(again.error().is(ErrorKind::conflict));
      EXPECT_EQ(committed, cuts[2]);
    }
  }
  auto opened = root.store.Open(u.digest);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(read_all(*opened) == u.data);
  // Once the last chunk completes the upload, no partial file is left.
  EXPECT_FALSE(files::examine(u.partial()));

  // A position query of a finished blob answers from presence and size: an edit of the same
  // size goes unseen here (nothing is re-hashed) and Open, which hands the bytes out, refuses it.
  root.dir.write("root/sha256/" + u.digest.substr(0, 2) + "/" + u.digest, content(9, u.data.size()));
  EXPECT_TRUE(u.position().Complete);
  EXPECT_EQ(root.store.Open(u.digest).error().message, "CAS entry digest does not match its path");
}

TEST(CasUpload, FailedChunksLeaveTheCommittedLength) {
  Root root;
  Upload u{root, "attempt-2", content(3, 3000)};
  ASSERT_TRUE(u.append(0, 1000));
  struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"short", u.data.substr(1000, 999), "CAS upload chunk ended early"},
      {"long", u.data.substr(1000, 1001), "CAS upload chunk contains trailing bytes"},
  };
  for (const auto& c : cases) {
    std::int64_t committed = -1;
    // Both chunks claim the range 1000..2000; neither may change the partial, which stays at its
    // 1000 committed bytes.
    auto got = u.append_bytes(1000, 1000, c.bytes, &committed);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
    EXPECT_EQ(committed, 1000) << c.name;
    EXPECT_EQ(files::examine(u.partial())->size, 1000u) << c.name;
  }

  // Wrong bytes in the last chunk discard the whole upload.
  std::int64_t committed = -1;
  // This chunk brings the upload to its total, so the whole file is hashed; on a mismatch the
  // partial is deleted and the committed length drops to 0.
  auto wrong = u.append_bytes(1000, 2000, content(4, 2000), &committed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "CAS completed upload digest does not match");
  EXPECT_EQ(committed, 0);
  EXPECT_FALSE(files::examine(u.partial()));
  EXPECT_EQ(u.position().Offset, 0);
  EXPECT_EQ(root.files(), std::vector<std::string>{});
}

TEST(CasUpload, CompletePartialLeftByACrashIsFinished) {
  Root root;
  ::mkdir((root.path + "/uploads").c_str(), 0700);
  // Every byte written, the process gone before the rename.
  Upload asked{root, "attempt-3", content(5, 5000)};
  // A partial is named uploads/<attempt>-<digest>.part; at full size, the position query verifies
  // it and stores the blob.
  root.dir.write("root/uploads/attempt-3-" + asked.digest + ".part", asked.data);
  EXPECT_EQ(asked.position().Offset, 5000);
  EXPECT_TRUE(asked.position().Complete);
  EXPECT_TRUE(root.store.Open(asked.digest));

  Upload appended{root, "attempt-4", content(6, 5000)};
  root.dir.write("root/uploads/attempt-4-" + appended.digest + ".part", appended.data);
  // The chunk's offset 4000 is below the 5000 bytes already on disk, yet the call succeeds with a
  // complete blob: a full partial is finished instead of being treated as a conflict.
  auto got = appended.append(4000, 1000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->Complete);
  EXPECT_EQ(got->Blob.Path, root.blob(appended.digest));

  // A complete file with wrong bytes starts over.
  Upload bad{root, "attempt-5", content(7, 5000)};
  root.dir.write("root/uploads/attempt-5-" + bad.digest + ".part", content(8, 5000));
  // The first query finds the wrong bytes and removes the partial, so the next query starts again
  // at offset 0.
  EXPECT_EQ(root.store.UploadOffset(bad.id()).error().message, "CAS completed upload digest does not match");
  EXPECT_EQ(bad.position().Offset, 0);
  EXPECT_EQ(root.files("uploads"), std::vector<std::string>{});
}

TEST(CasUpload, UnsafePartialIsRefused) {
  Root root;
  Upload u{root, "attempt-6", content(9, 5000)};
  ASSERT_TRUE(u.append(0, 100));
  const std::string invalid = "CAS partial upload is invalid";
  ::chmod(u.partial().c_str(), 0640);
  EXPECT_EQ(root.store.UploadOffset(u.id()).error().message, invalid);
  // A partial with the wrong mode gives a different message on append than on the position query.
  EXPECT_EQ(u.append(100, 100).error().message, "CAS upload offset does not match committed bytes");
  ::chmod(u.partial().c_str(), 0600);
  ::truncate(u.partial().c_str(), 5001);
  EXPECT_EQ(root.store.UploadOffset(u.id()).error().message, invalid);
  ::unlink(u.partial().c_str());
  ::symlink(root.dir.write("elsewhere", "").c_str(), u.partial().c_str());
  EXPECT_EQ(root.store.UploadOffset(u.id()).error().message, invalid);
  EXPECT_FALSE(u.append(0, 100));
}

// Racing chunks at one offset: exactly one is committed, in one process as across them.
TEST(CasUpload, ConcurrentChunksAtOneOffset) {
  Root root;
  Upload u{root, "attempt-7", content(10, 4 * kBuffer)};
  // Eight threads send the same first chunk; exactly one commits, and each of the others must see
  // a conflict with committed equal to kBuffer.
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      std::int64_t committed = -1;
      auto got = u.append(0, kBuffer, &committed);
      if (got) won++;
      else if (got.error().is(ErrorKind::conflict) && committed == kBuffer) refused++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(u.position().Offset, kBuffer);
}

// A worker killed at any point of a chunk resumes from the committed offset and finishes
// with the right bytes.
TEST(CasUpload, ResumesAfterAKillAtRandomOffsets) {
  Root root;
  // The fixed seed makes the chunk sizes and kill points repeat from run to run.
  std::mt19937 gen(20240611);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Upload u{root, "attempt-kill-" + std::to_string(round), content(1000 + round, kBuffer + 300'000)};
    // Chunks run from 50'000 bytes up to the whole upload, so some rounds send a single chunk.
    const std::int64_t chunk = std::uniform_int_distribution<std::int64_t>(50'000, u.total)(gen);
    const std::int64_t kill_at = std::uniform_int_distribution<std::int64_t>(0, u.total - 1)(gen);

    // Delivers the upload's bytes and dies after kill_at of them.
    struct Dying : cas::Reader {
      StringReader inner;
      std::int64_t left;
      Dying(std::string data, std::int64_t left) : inner(std::move(data), 7000), left(left) {}
      Result<std::size_t> read(char* dst, std::size_t n) override {
        // The reader hands out exactly left bytes and kills the process on the next read; when
        // kill_at equals the chunk's offset, left is 0 and the first read kills it.
        if (left <= 0) ::raise(SIGKILL);
        auto got = inner.read(dst, std::min<std::size_t>(n, static_cast<std::size_t>(left)));
        if (got) left -= static_cast<std::int64_t>(*got);
        return got;
      }
    };
    int status = in_child([&] {
      for (std::int64_t offset = 0; offset < u.total; offset += chunk) {
        const std::int64_t n = std::min(chunk, u.total - offset);
        // left is kill_at minus the chunk's offset, so the kill lands at byte kill_at of the
        // upload, inside the chunk that contains it.
        Dying r(u.data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n)), kill_at - offset);
        if (!root.store.Append(u.id(), offset, n, r)) return 1;
      }
      return 2;  // never killed
    });
    // Status 1 would mean an append failed, and 2 that the kill never came.
    ASSERT_EQ(status, 128 + SIGKILL);

    auto pos = u.position();
    // Nothing after kill_at was delivered, and a chunk cut short by the kill is not committed, so
    // the offset can be below kill_at.
    ASSERT_LE(pos.Offset, kill_at);
    ASSERT_FALSE(pos.Complete);
    for (std::int64_t offset = pos.Offset; offset < u.total;) {
      const std::int64_t n = std::min(chunk, u.total - offset);
      auto got = u.append(offset, n);
      ASSERT_TRUE(got) << got.error().message;
      // The resume advances by the offset each append returns, not by the chunk length.
      offset = got->Offset;
    }
    auto opened = root.store.Open(u.digest);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->blob().Digest, sha(read_all(*opened)));
  }
  // After twenty killed and resumed uploads, no partial remains.
  EXPECT_EQ(root.files("uploads"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vost::castest
