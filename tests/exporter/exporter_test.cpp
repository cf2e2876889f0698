// Reading batches from the log, the credential file and the start-up check: no network.
#include "exporter/exporter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "exporter/log_fixture.hpp"
#include "exporter/memory_cursors.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace vost::exporter {
namespace {

using testing::append_events;
using testing::append_raw;
using testing::event_id;
using testing::event_line;

// Each test gets a fresh temporary directory. The log path inside it is not created until
// something is appended, so a read before any append meets a missing file.
struct LogDir : ::testing::Test {
  testing::TempDir dir;
  std::string log = dir.file("vost-events.jsonl");
};

using ReadBatchTest = LogDir;

TEST_F(ReadBatchTest, TakesWholeLinesUpToTheBatchSize) {
  // A missing log, and an empty one, give nothing at the same offset.
  auto none = ReadBatch(log, 0, 256);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->lines.empty());
  EXPECT_EQ(none->end, 0);

  append_events(log, 1, 300);
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(log));
  auto first = ReadBatch(log, 0, 256);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->lines.size(), 256u);
  EXPECT_EQ(first->lines[0], event_line(1));
  EXPECT_EQ(first->last_id, event_id(256));
  std::int64_t expected_end = 0;
  for (int n = 1; n <= 256; ++n) expected_end += static_cast<std::int64_t>(event_line(n).size()) + 1;
  EXPECT_EQ(first->end, expected_end);

  // Resuming at first->end takes the remaining 44 (300 − 256) lines and stops exactly at the file
  // size. A read from that size returns an empty batch, not an error.
  auto rest = ReadBatch(log, first->end, 256);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->lines.size(), 44u);
  EXPECT_EQ(rest->last_id, event_id(300));
  EXPECT_EQ(rest->end, size);
  auto after = ReadBatch(log, size, 256);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->lines.empty());
}

TEST_F(ReadBatchTest, PartialLastLineWaitsBadLinesStall) {
  append_events(log, 1, 3);
  const auto whole = static_cast<std::int64_t>(std::filesystem::file_size(log));
  const std::string next = event_line(4);
  // Only the first 40 bytes of event 4 are written, with no line feed. The read from 0 then fails
  // as a whole with kind unavailable, even though three complete lines lie before the fragment.
  append_raw(log, next.substr(0, 40));
  // An append in progress: nothing at all is taken, and it is not a lasting fault.
  auto partial = ReadBatch(log, 0, 256);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "Vost event log has an incomplete or oversized record");
  EXPECT_TRUE(partial.error().is(ErrorKind::unavailable));
  // Once the line feed arrives, the same read from 0 returns all four lines, so a caller that
  // keeps its offset and retries loses nothing.
  append_raw(log, next.substr(40) + "\n");
  auto done = ReadBatch(log, 0, 256);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->lines.size(), 4u);

  struct Case {
    const char* name;
    std::string tail;
    const char* message;
  };
  const Case cases[] = {
      {"not an event", "{\"schema\":\"x\"}\n", "Vost event log contains invalid evidence"},
      {"not JSON", "garbage\n", "Vost event log contains invalid evidence"},
      {"empty line", "\n", "Vost event log contains invalid evidence"},
      {"oversized line", std::string(70000, 'x') + "\n", "Vost event log has an incomplete or oversized record"},
      {"oversized without end", std::string(70000, 'x'), "Vost event log has an incomplete or oversized record"},
  };
  // Each case gets its own file, named by the case's index in the array. It holds two good events,
  // then the bad tail starting at bad_at, then one good event after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("bad-") + std::to_string(&c - cases));
    append_events(path, 1, 2);
    const auto bad_at = static_cast<std::int64_t>(std::filesystem::file_size(path));
    append_raw(path, c.tail);
    append_events(path, 3, 1);
    // The events ahead of the bad line still go; a batch that starts at it fails there.
    auto ahead = ReadBatch(path, 0, 256);
    // Reading from 0 stops before the bad tail: the two good lines come back and end is bad_at,
    // not an error.
    ASSERT_TRUE(ahead) << ahead.error().message;
    EXPECT_EQ(ahead->lines.size(), 2u);
    EXPECT_EQ(ahead->end, bad_at);
    // Starting at bad_at fails with kind invalid in every case, including both 70000-byte cases
    // that carry the oversized message. A caller whose cursor sits there can never reach the good
    // event that follows by retrying.
    auto batch = ReadBatch(path, bad_at, 256);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message, c.message);
    EXPECT_TRUE(batch.error().is(ErrorKind::invalid));
  }

  // A start offset 1000 bytes past the end of the log is refused as invalid rather than read as an
  // empty batch.
  auto beyond = ReadBatch(log, whole + 1000, 256);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "Vost event cursor is beyond the log");
  EXPECT_TRUE(beyond.error().is(ErrorKind::invalid));
}

// The lines go in verbatim and comma separated inside the events array, followed by a
// schema_version of 1. The result must still parse as JSON.
TEST(EncodeBody, SplicesTheLinesAsTheyStand) {
  const std::vector<std::string> lines{event_line(1), event_line(2)};
  const std::string body = EncodeBody(lines);
  EXPECT_EQ(body, "{\"events\":[" + lines[0] + "," + lines[1] + "],\"schema_version\":1}");
  EXPECT_TRUE(json::parse(body));
}

using CredentialTest = LogDir;

// Whitespace around the token, including a trailing CR LF, is trimmed. Path faults (relative, not
// normalised, empty) give a different message from faults in the file itself.
TEST_F(CredentialTest, PrivateOneWordFiles) {
  EXPECT_EQ(*ReadCredential(dir.write("ok", "secret-token\n")), "secret-token");
  EXPECT_EQ(*ReadCredential(dir.write("spaced", "  secret-token \r\n")), "secret-token");
  ::symlink(dir.file("ok").c_str(), dir.file("link").c_str());
  // File faults covered: missing, inner space or tab, blank, empty, group readable, 4097 bytes, a
  // symbolic link to an otherwise valid file, and a directory.
  struct Case {
    const char* name;
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {"relative", "credential", "Farwatch credential path is invalid"},
      {"unclean", dir.path() + "/./ok", "Farwatch credential path is invalid"},
      {"empty path", "", "Farwatch credential path is invalid"},
      {"missing", dir.file("missing"), "Farwatch credential is invalid"},
      {"inner space", dir.write("inner", "secret token\n"), "Farwatch credential is invalid"},
      {"inner tab", dir.write("tab", "secret\ttoken"), "Farwatch credential is invalid"},
      {"blank", dir.write("blank", " \n"), "Farwatch credential is invalid"},
      {"empty", dir.write("empty", ""), "Farwatch credential is invalid"},
      {"group readable", dir.write("shared", "secret-token\n", 0640), "Farwatch credential is invalid"},
      {"too long", dir.write("long", std::string(4097, 'a')), "Farwatch credential is invalid"},
      {"symbolic link", dir.file("link"), "Farwatch credential is invalid"},
      {"directory", dir.path(), "Farwatch credential is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadCredential(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // 4096 bytes passes while 4097 fails, which fixes the bound at exactly 4096.
  EXPECT_TRUE(ReadCredential(dir.write("max", std::string(4096, 'a'))));
}

using CheckTest = LogDir;

// The good exporter passes Check. Each case below changes one field of a copy and expects the
// configuration message, except the last, which breaks only the credential.
TEST_F(CheckTest, ConfigurationThenCredential) {
  testing::MemoryCursors cursors;
  const Exporter good{.Log = std::make_shared<eventstream::Log>(log),
                      .Store = &cursors,
                      .URL = "https://collector.example/v1/events",
                      .CredentialFile = dir.write("credential", "secret\n"),
                      .BatchSize = 256};
  EXPECT_TRUE(good.Check());

  // Copies the good exporter, applies one change and returns Check's error message, or an empty
  // string when it passes.
  auto with = [&](auto change) {
    Exporter x = good;
    change(x);
    auto st = x.Check();
    return st ? std::string() : st.error().message;
  };
  const std::string invalid = "Farwatch exporter configuration is invalid";
  EXPECT_EQ(with([](Exporter& x) { x.Store = nullptr; }), invalid);
  EXPECT_EQ(with([](Exporter& x) { x.URL.clear(); }), invalid);
  // BatchSize must lie within 1 to 256: 0 and 257 fail, and 1 passes.
  EXPECT_EQ(with([](Exporter& x) { x.BatchSize = 0; }), invalid);
  EXPECT_EQ(with([](Exporter& x) { x.BatchSize = 257; }), invalid);
  EXPECT_EQ(with([](Exporter& x) { x.BatchSize = 1; }), "");
  // The log path must be absolute. The next case gives the group access to the log's directory,
  // then restores 0700 so that the credential case is judged on the credential alone.
  EXPECT_EQ(with([&](Exporter& x) { x.Log = std::make_shared<eventstream::Log>("relative.jsonl"); }), invalid);
  ::chmod(dir.path().c_str(), 0750);
  EXPECT_EQ(with([](Exporter&) {}), invalid);  // the log's directory is shared
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(with([&](Exporter& x) { x.CredentialFile = dir.file("missing"); }), "Farwatch credential is invalid");
}

// Failed returns true only when the error is news. Traced: down gives true, then false.
// Stalled(120) records the offset, and bad is news once. Moved clears the stall, and a new stall
// at 4000 makes bad news again. Moved and Succeeded make down news again.
TEST(ExportHealth, EachFailureIsNewsOnceAndAStallNamesItsOffset) {
  ExportHealth h;
  const Error down{"Farwatch collector refused the batch: 503 Service Unavailable"};
  EXPECT_TRUE(h.Failed(down));
  EXPECT_FALSE(h.Failed(down));
  const Error bad{"Vost event log contains invalid evidence"};
  h.Stalled(120);
  EXPECT_EQ(h.StalledAt(), 120);
  EXPECT_TRUE(h.Failed(bad));
  EXPECT_FALSE(h.Failed(bad));
  // Repaired, then a bad line further on: a new stop, reported again.
  h.Moved();
  EXPECT_EQ(h.StalledAt(), std::nullopt);
  h.Stalled(4000);
  EXPECT_TRUE(h.Failed(bad));
  // After a good pass the same failure is news again.
  h.Moved();
  h.Succeeded();
  EXPECT_TRUE(h.Failed(down));
}

}  // namespace
}  // namespace vost::exporter
