// Event records and the local event log: the envelope rules, the omitted keys, the file's
// privacy, whole lines under concurrent processes, and mending a torn last line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "eventstream/event.hpp"
#include "eventstream/log.hpp"
#include "platform/errorlog.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace vost::eventstream {
namespace {

using vost::testing::TempDir;
using namespace std::chrono_literals;

// A fixed instant with a 120 ms fraction, so an encoded timestamp shows its fractional part
// (".12Z" in PayloadKeysAndEnvelope).
const Time kAt = from_unix_seconds(1'800'000'000) + 120ms;

// Builds a valid audit event through New; the fields other than the ID are fixed, so tests can
// compare encoded lines byte for byte.
Event audit_event(const std::string& id) {
  return New(kAuditSchema, id, "op-1", kAt, Audit{"operator", "operation.approved", "operation", "op-1", "approved"})
      .value();
}

// Maps success to "ok", so one EXPECT_EQ on a string covers both outcomes and prints the error
// message when a check fails.
std::string message(const Status& s) { return s ? "ok" : s.error().message; }

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  // Reads the whole file under a 64 MiB bound and splits it on newlines; a final fragment without
  // a newline still comes back as a line.
  std::istringstream in(files::read_bounded(path, 64 << 20).value());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(EventRecords, ValidationRules) {
  const std::string payload = "{\"k\":\"v\"}";
  struct Case {
    std::string name;
    Event event;
    std::string want;
  } cases[] = {
      {"valid", {std::string(kBuildSchema), "a", std::string(128, 'c'), kAt, payload}, "ok"},
      {"ID of 129 characters", {std::string(kBuildSchema), std::string(129, 'a'), "c", kAt, payload},
       "Vost event identity is invalid"},
      {"ID beginning with -", {std::string(kBuildSchema), "-build", "c", kAt, payload},
       "Vost event identity is invalid"},
      {"correlation with a space", {std::string(kBuildSchema), "a", "c d", kAt, payload},
       "Vost event identity is invalid"},
      {"zero time", {std::string(kBuildSchema), "a", "c", Time{}, payload}, "Vost event identity is invalid"},
      {"empty payload", {std::string(kBuildSchema), "a", "c", kAt, ""}, "Vost event identity is invalid"},
      {"malformed payload", {std::string(kBuildSchema), "a", "c", kAt, "{\"k\":"}, "Vost event identity is invalid"},
      {"other version", {"vost.build_event.v2", "a", "c", kAt, payload}, "Vost event schema is invalid"},
      {"schema checked first", {"vost.audit", "-", "", Time{}, ""}, "Vost event schema is invalid"},
  };
  // The case name is streamed into the failure output, so a failing row can be identified; the
  // last row breaks every field yet reports the schema error, so the schema is checked before the
  // identity fields.
  for (const auto& c : cases) EXPECT_EQ(message(Validate(c.event)), c.want) << c.name;

  // New reports its own generic message rather than the one Validate gives for the same bad ID.
  auto bad = New(kAuditSchema, "-x", "c", kAt, Audit{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Vost event is invalid");
}

TEST(EventRecords, PayloadKeysAndEnvelope) {
  // Here the empty second field and the trailing zero are left out of the JSON, while Artifact{}
  // below keeps every empty string and its zero, so key omission differs from one record type to
  // another.
  EXPECT_EQ(EncodePayload(Build{"job-1", "", "p", "o/r", "c1", "t1", "ps", "pl", "", "build", "succeeded", 0}),
            R"({"job_id":"job-1","project":"p","repository":"o/r","commit":"c1","tree":"t1","profile_sha256":"ps",)"
            R"("plan_sha256":"pl","phase":"build","outcome":"succeeded"})");
  EXPECT_EQ(EncodePayload(Artifact{}),
            R"({"job_id":"","attempt_id":"","artifact_sha256":"","sbom_sha256":"","size_bytes":0})");
  EXPECT_EQ(EncodePayload(Deployment{"op", "t", "s", "activate", "a", "c", "", "failed", "unconfirmed", 0}),
            R"({"operation_id":"op","target_id":"t","service":"s","action":"activate","artifact_sha256":"a",)"
            R"("configuration_sha256":"c","outcome":"failed","restoration":"unconfirmed"})");
  EXPECT_EQ(EncodePayload(Reconciliation{"t", "/r/b", "/r/a", "settled", "settled"}),
            R"({"target_id":"t","active_release":"/r/b","previous_release":"/r/a","disposition":"settled",)"
            R"("outcome":"settled"})");

  // A payload written with white space still becomes one line; the time is UTC with its fraction.
  Event e{std::string(kAuditSchema), "audit-1", "op-1", kAt, "{\n  \"a\": \"x y\"\n}"};
  // The payload's newlines and indentation are removed, but the space inside the string value is
  // kept.
  auto line = EncodeLine(e);
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(*line, R"({"schema":"vost.audit_event.v1","id":"audit-1","correlation_id":"op-1",)"
                   R"("occurred_at":"2027-01-15T08:00:00.12Z","payload":{"a":"x y"}})");
  auto back = DecodeLine(*line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Payload, R"({"a":"x y"})");
  // Re-encoding the decoded event gives the identical line, so a decode/encode round trip is
  // lossless.
  EXPECT_EQ(EncodeLine(*back).value(), *line);
  // Adding an unknown top-level key after the payload makes the line undecodable.
  EXPECT_FALSE(DecodeLine(line->substr(0, line->size() - 1) + ",\"extra\":1}"));
  // Payloads carry text and 64-bit integers only: a number the reader would round is refused,
  // so a decoded line always encodes back to itself.
  const std::string head = line->substr(0, line->find("\"payload\":") + 10);
  // The int64 minimum, the uint64 maximum and integers inside an array are all accepted.
  EXPECT_TRUE(DecodeLine(head + R"({"n":-9223372036854775808,"u":18446744073709551615,"a":[1]}})"));
  // A fraction, an exponent and an integer wider than 64 bits are each refused.
  for (const char* payload : {R"({"n":1.5})", R"({"n":[1e3]})", R"({"n":88888888888888888888888888812})"})
    EXPECT_FALSE(DecodeLine(head + payload + "}")) << payload;
}

TEST(EventLog, FileRules) {
  TempDir dir;
  Log log(dir.file(kLogName));
  EXPECT_EQ(message(log.Check()), "ok");
  ASSERT_EQ(message(log.Append(audit_event("a-1"))), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
  // Only the permission bits are compared, and they must be exactly owner read/write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(lines_of(log.path()).size(), 1u);

  ::chmod(log.path().c_str(), 0644);
  // The file is made readable by group and others, so appending is refused until its mode is 0600
  // again.
  EXPECT_EQ(message(log.Append(audit_event("a-2"))), "Vost event log must be private and regular");
  ::chmod(log.path().c_str(), 0600);

  // A link, even to a private file, is refused.
  Log linked(dir.file("linked.jsonl"));
  ASSERT_EQ(::symlink(log.path().c_str(), linked.path().c_str()), 0);
  EXPECT_EQ(message(linked.Append(audit_event("a-3"))), "Vost event log must be private and regular");

  // A relative path and a path with a doubled slash are both rejected before the file system is
  // touched.
  EXPECT_EQ(message(Log("relative/vost-events.jsonl").Check()), "Vost event log path is invalid");
  EXPECT_EQ(message(Log(dir.path() + "//x.jsonl").Check()), "Vost event log path is invalid");
  // A log whose parent directory does not exist reports the directory error.
  EXPECT_EQ(message(Log(dir.file("missing/x.jsonl")).Check()), "Vost event log directory must be private");
  ::chmod(dir.path().c_str(), 0750);
  EXPECT_EQ(message(log.Append(audit_event("a-4"))), "Vost event log directory must be private");
  ::chmod(dir.path().c_str(), 0700);
  // Neither refused append wrote anything, so only the first event is in the file.
  EXPECT_EQ(lines_of(log.path()).size(), 1u);
}

TEST(EventLog, LineBound) {
  TempDir dir;
  Log log(dir.file(kLogName));
  // A payload at its own bound passes validation, but its envelope does not fit a line.
  std::string big = "\"" + std::string(kMaxPayloadBytes - 2, 'x') + "\"";
  // The payload is a JSON string of exactly kMaxPayloadBytes bytes: two quotes plus
  // kMaxPayloadBytes - 2 characters.
  Event e{std::string(kAuditSchema), "a", "c", kAt, big};
  EXPECT_EQ(message(Validate(e)), "ok");
  EXPECT_EQ(message(log.Append(e)), "Vost event exceeds its bound");
  // Because the line is refused before the file is opened, the log file is never created.
  EXPECT_FALSE(files::examine(log.path())) << "nothing written";
}

TEST(EventLog, TornLastLineIsCutBeforeAppending) {
  // Mending a torn line writes to the error log; the sink is muted here and restored at the end of
  // the test.
  errorlog::SetSink([](std::string_view) {});
  TempDir dir;
  Log log(dir.file(kLogName));
  auto whole = EncodeLine(audit_event("a-1")).value() + "\n";
  struct Case {
    std::string name, before, kept;
  } cases[] = {
      {"torn after a whole line", whole + R"({"schema":"vost.au)", whole},
      {"only a torn line", R"({"schema":"vost.au)", ""},
      {"torn line longer than a read", whole + std::string(20000, 'x'), whole},
      {"intact", whole, whole},
  };
  // Each case deletes the log and then seeds it with its own starting bytes.
  for (const auto& c : cases) {
    ::unlink(log.path().c_str());
    dir.write(kLogName, c.before);
    ASSERT_EQ(message(log.Append(audit_event("a-2"))), "ok") << c.name;
    auto after = files::read_bounded(log.path(), 1 << 20).value();
    // The bytes after the last newline are cut away and whole lines are kept; even the 20000-byte
    // tail with no newline is cut back this way.
    EXPECT_EQ(after, c.kept + EncodeLine(audit_event("a-2")).value() + "\n") << c.name;
  }
  errorlog::SetSink({});
}

TEST(EventLog, ProcessesAndThreadsNeverInterleave) {
  TempDir dir;
  Log log(dir.file(kLogName));
  // In total, 3 processes times 2 threads times 40 events gives 240 appends to one file.
  constexpr int kProcesses = 3, kThreads = 2, kEach = 40;
  // Long lines make a torn or interleaved write visible.
  std::string pad(4000, 'p');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    // The child's threads share one Log object and one ok flag; any failed New or Append clears
    // the flag.
    if (pid == 0) {
      std::vector<std::thread> threads;
      std::atomic<bool> ok{true};
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            std::string id = "e-" + std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i);
            auto e = New(kAuditSchema, id, "c", kAt, Audit{pad, "a", "r", id, "o"});
            if (!e || !log.Append(*e)) ok = false;
          }
        });
      }
      for (auto& th : threads) th.join();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> ids;
  for (const auto& line : lines_of(log.path())) {
    auto e = DecodeLine(line);
    // A torn or interleaved line would not decode, so every line must be a whole event.
    ASSERT_TRUE(e) << line.substr(0, 80);
    ids.insert(e->ID);
  }
  // Every one of the 240 distinct IDs must appear, so no append was lost.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kThreads * kEach));
}

}  // namespace
}  // namespace vost::eventstream
