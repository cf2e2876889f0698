// Success and failure receipts: one table of documents each, from a valid one outwards.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "buildreceipt/receipt.hpp"
#include "platform/json.hpp"

namespace vost::buildreceipt {
namespace {

namespace bj = boost::json;

// Sixty-four lower-case hex characters, the length of a SHA-256 hex digest. Every digest field
// reuses it, so each case breaks only the one field it edits.
const std::string kDigest(64, 'a');
// Forty characters, the length of a SHA-1 hex digest, used for commit and tree. The table also
// accepts 64-character values there.
const std::string kSha1(40, 'b');

// Baseline that every table row starts from. Labels and gates are sorted and distinct, toolchain
// names differ, and completion is five minutes after start, so any rejection comes from the row's
// own edit.
bj::object valid_receipt() {
  return bj::object{{"schema_version", 1},
                    {"repository", "shop/api"},
                    {"commit", kSha1},
                    {"tree", kSha1},
                    {"profile_sha256", kDigest},
                    {"plan_sha256", kDigest},
                    {"worker_id", "worker-1"},
                    {"worker_labels", bj::array{"linux", "x86_64"}},
                    {"toolchains", bj::array{bj::object{{"name", "gcc"}, {"version", "12.2"}, {"sha256", kDigest}},
                                             bj::object{{"name", "cmake"}, {"version", "3.25"}, {"sha256", kDigest}}}},
                    {"dependency_checksums", bj::object{{"boost", kDigest}}},
                    {"successful_gates", bj::array{"lint", "test"}},
                    {"sbom_sha256", kDigest},
                    {"artifact_sha256", kDigest},
                    {"artifact_name", "api"},
                    {"artifact_filename", "api-1.4.0.tgz"},
                    {"version", "1.4.0"},
                    {"started_at", "2026-03-01T10:00:00Z"},
                    {"completed_at", "2026-03-01T10:05:00Z"}};
}

using Edit = std::function<void(bj::object&)>;
// Captures key and value by copy, so the returned Edit outlives this call. `o[key] =` inserts a
// missing key or overwrites an existing one, so the same helper adds unknown fields and replaces
// known ones.
Edit set(std::string key, bj::value v) {
  return [key, v](bj::object& o) { o[key] = v; };
}
// Erasing by key removes the field when present and leaves the object unchanged when absent.
Edit drop(std::string key) {
  return [key](bj::object& o) { o.erase(key); };
}

// Each row applies one edit to a fresh valid receipt and expects either acceptance or one exact
// error message. The messages come from four stages: JSON decoding (unknown fields, wrong types),
// identity, the label and gate sets, and the toolchain and checksum evidence.
TEST(BuildReceipt, DecodeTable) {
  // Shared messages; the set messages are prefixed with the name of the set that failed.
  const std::string identity = "build receipt identity is invalid";
  const std::string unsorted = "set is empty, oversized, or unsorted";
  const std::string member = "set member is invalid";
  // Each collection is built one element longer than the row using it expects to be rejected. The
  // numeric suffixes start at 100, 1000 and 10 so every entry has the same digit count, which
  // makes string order match numeric order. The oversized label and gate lists stay sorted and
  // distinct, so only their count is at fault.
  bj::array labels33, gates129, tools17;
  for (int i = 0; i < 33; ++i) labels33.emplace_back("l" + std::to_string(100 + i));
  for (int i = 0; i < 129; ++i) gates129.emplace_back("g" + std::to_string(1000 + i));
  for (int i = 0; i < 17; ++i)
    tools17.emplace_back(bj::object{{"name", "t" + std::to_string(10 + i)}, {"version", "1"}, {"sha256", kDigest}});
  bj::object deps65;
  for (int i = 0; i < 65; ++i) deps65["d" + std::to_string(i)] = kDigest;

  // `want` holds the exact error message; an empty `want` means the document must decode.
  struct {
    const char* name;
    Edit edit;
    std::string want;  // empty: accepted
  } cases[] = {
      {"valid", [](bj::object&) {}, ""},
      {"SHA-256 commit and tree", [](bj::object& o) { o["commit"] = kDigest; o["tree"] = kDigest; }, ""},
      {"exactly 24 hours", set("completed_at", "2026-03-02T10:00:00Z"), ""},
      {"no dependency checksums", set("dependency_checksums", bj::object{}), ""},
      {"worker without labels", set("worker_labels", bj::array{}), ""},
      {"labels absent", drop("worker_labels"), ""},
      {"extra key", set("extra", 1), "decode build receipt: unknown field \"extra\""},
      {"extra toolchain key", [](bj::object& o) { o["toolchains"].as_array()[0].as_object()["path"] = "/usr/bin/gcc"; },
       "decode build receipt: unknown field \"toolchains[0].path\""},
      {"wrong type", set("schema_version", "1"), "decode build receipt: field \"schema_version\" must be an integer, not a string"},
      {"checksum not a string", set("dependency_checksums", bj::object{{"boost", 1}}),
       "decode build receipt: field \"dependency_checksums\" must hold only strings"},
      {"bad timestamp", set("started_at", "yesterday"),
       "decode build receipt: field \"started_at\" must be an RFC 3339 timestamp"},
      {"schema 2", set("schema_version", 2), identity},
      {"upper-case commit", set("commit", bj::string(40, 'B')), identity},
      {"41-digit tree", set("tree", bj::string(41, 'b')), identity},
      {"empty repository", set("repository", ""), identity},
      {"long repository", set("repository", bj::string(257, 'r')), identity},
      {"upper-case artifact digest", set("artifact_sha256", bj::string(64, 'A')), identity},
      {"missing SBOM", drop("sbom_sha256"), identity},
      {"long worker id", set("worker_id", bj::string(65, 'w')), identity},
      {"artifact name with a capital", set("artifact_name", "Api"), identity},
      {"one-letter artifact name", set("artifact_name", "a"), identity},
      {"file name with a slash", set("artifact_filename", "x/api.tgz"), identity},
      {"version with a space", set("version", "1.4 beta"), identity},
      {"missing start", drop("started_at"), identity},
      {"completion before start", set("completed_at", "2026-03-01T09:59:59Z"), identity},
      {"completion at start", set("completed_at", "2026-03-01T10:00:00Z"), identity},
      {"a second over 24 hours", set("completed_at", "2026-03-02T10:00:01Z"), identity},
      // The identity is checked before the sets, the sets before the evidence.
      {"bad identity and bad labels", [](bj::object& o) { o["schema_version"] = 3; o["worker_labels"] = bj::array{"b", "a"}; },
       identity},
      {"labels descending", set("worker_labels", bj::array{"x86_64", "linux"}), "build receipt worker labels: " + unsorted},
      {"label repeated", set("worker_labels", bj::array{"linux", "linux"}), "build receipt worker labels: " + member},
      {"empty label", set("worker_labels", bj::array{""}), "build receipt worker labels: " + member},
      {"33 labels", set("worker_labels", labels33), "build receipt worker labels: " + unsorted},
      {"no gates", set("successful_gates", bj::array{}), "build receipt gates: " + unsorted},
      {"129 gates", set("successful_gates", gates129), "build receipt gates: " + unsorted},
      {"long gate", set("successful_gates", bj::array{std::string(129, 'g')}), "build receipt gates: " + member},
      {"bad gates and no toolchains", [](bj::object& o) { o["successful_gates"] = bj::array{}; o.erase("toolchains"); },
       "build receipt gates: " + unsorted},
      {"no toolchains", drop("toolchains"), "build receipt evidence collection is invalid"},
      {"17 toolchains", set("toolchains", tools17), "build receipt evidence collection is invalid"},
      {"65 checksums", set("dependency_checksums", deps65), "build receipt evidence collection is invalid"},
      {"toolchain names repeated", [](bj::object& o) {
         // Gives the second toolchain the first one's name; both entries stay otherwise complete,
         // so the duplicate name is the only fault.
         o["toolchains"].as_array()[1].as_object()["name"] = "gcc";
       },
       "build receipt toolchain is invalid"},
      {"toolchain without version", [](bj::object& o) { o["toolchains"].as_array()[0].as_object().erase("version"); },
       "build receipt toolchain is invalid"},
      {"checksum value upper case", set("dependency_checksums", bj::object{{"boost", std::string(64, 'A')}}),
       "build receipt dependency checksum is invalid"},
      {"checksum key too long", set("dependency_checksums", bj::object{{std::string(129, 'k'), kDigest}}),
       "build receipt dependency checksum is invalid"},
  };
  // Rows run in table order. An accepted row is also round-tripped, and only the two encodings are
  // compared, not the input bytes, so `Encode` may order or format fields differently from
  // `serialize`.
  for (const auto& c : cases) {
    bj::object o = valid_receipt();
    c.edit(o);
    auto got = Decode(bj::serialize(o));
    if (c.want.empty()) {
      // The streamed message is evaluated only when the assertion fails, so `error()` is read only
      // on a failed decode. `ASSERT` ends the whole test at the first bad row.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      // What was decoded encodes to a document that decodes to the same.
      auto again = Decode(Encode(*got));
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(Encode(*again), Encode(*got)) << c.name;
    } else {
      // Messages are compared exactly, so any change of wording in the decoder fails these rows.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

// Checks on the raw byte string that apply before any field is validated: size bound, empty input,
// trailing data and non-object roots.
TEST(BuildReceipt, RawDocuments) {
  // Padding this text with spaces keeps it valid JSON while changing its length. "at the bound"
  // makes it exactly kMaxBytes bytes and is accepted, so the bound is inclusive. "oversized" adds
  // kMaxBytes spaces, which must exceed it.
  const std::string valid = bj::serialize(valid_receipt());
  struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", "build receipt is empty or oversized"},
      {"oversized", valid + std::string(kMaxBytes, ' '), "build receipt is empty or oversized"},
      {"at the bound", valid + std::string(kMaxBytes - valid.size(), ' '), ""},
      {"two documents", valid + valid, "decode build receipt: trailing content"},
      {"truncated", valid.substr(0, valid.size() - 1), "decode build receipt: unexpected end of JSON input"},
      {"array", "[]", "decode build receipt: value must be an object"},
  };
  // Accepted rows use `EXPECT` and skip the round trip, so one failing row does not stop the later
  // ones.
  for (const auto& c : cases) {
    auto got = Decode(c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

// Failure receipts have their own field set: `class` is required, and a success-only key such as
// `artifact_sha256` counts as unknown rather than being ignored.
TEST(BuildReceipt, FailureTable) {
  const std::string identity = "build failure receipt identity is invalid";
  // This baseline sits on the accepted edges: 64-character commit and tree, and a completion
  // exactly 24 hours after the start.
  const bj::object valid{{"schema_version", 1},         {"repository", "shop/api"}, {"commit", kDigest},
                         {"tree", kDigest},              {"profile_sha256", kDigest}, {"plan_sha256", kDigest},
                         {"worker_id", "worker-1"},      {"class", "test failure"},
                         {"started_at", "2026-03-01T10:00:00Z"}, {"completed_at", "2026-03-02T10:00:00Z"}};
  struct {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"valid", [](bj::object&) {}, ""},
      {"success keys", set("artifact_sha256", bj::string(kDigest)), "decode build failure receipt: unknown field \"artifact_sha256\""},
      {"no class", drop("class"), identity},
      {"long class", set("class", bj::string(65, 'c')), identity},
      {"schema 0", set("schema_version", 0), identity},
      {"bad plan", set("plan_sha256", "x"), identity},
      {"a second over 24 hours", set("completed_at", "2026-03-02T10:00:01Z"), identity},
  };
  for (const auto& c : cases) {
    bj::object o = valid;
    c.edit(o);
    auto got = DecodeFailure(bj::serialize(o));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      // `EncodeFailure` must reproduce the input byte for byte, so it has to emit the same key
      // order and formatting that `serialize` gives this object.
      EXPECT_EQ(EncodeFailure(*got), bj::serialize(o)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
  // These two inputs are not edits of an object, so they are checked outside the table. The empty
  // string fails the size check before any parsing.
  EXPECT_EQ(DecodeFailure("").error().message, "build failure receipt is empty or oversized");
  // Appending `{}` leaves a valid first document followed by a second one, which is reported as
  // trailing content.
  EXPECT_EQ(DecodeFailure(bj::serialize(valid) + "{}").error().message,
            "decode build failure receipt: trailing content");
}

}  // namespace
}  // namespace vost::buildreceipt
