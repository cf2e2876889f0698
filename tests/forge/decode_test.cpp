/*
 * Checks the forge decoders against literal replies: pushes, commits, trees (whole and streamed),
 * file contents and plan output, plus the trigger matcher, the webhook signature check and URL
 * component escaping. Each decoder returns a result that converts to false on refusal and carries
 * an error message. Most tests compare those messages exactly, so any change of wording in the
 * decoders must be made here too. Bad inputs cover wrong types, missing fields, duplicate keys,
 * trailing data, unterminated JSON and oversized input.
 */
#include "forge/decode.hpp"

#include <gtest/gtest.h>

#include "forge/client.hpp"
#include "forge/service.hpp"
#include "platform/crypto.hpp"

using namespace vost;
using forge::Triggered;

namespace {

// Reduces any result to "ok" or its error message, so one EXPECT_EQ checks both success and the
// exact refusal text; r.error() is read only when r is false.
template <class R>
std::string err(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

}  // namespace

TEST(ForgeDecode, PushReadsItsFieldsAndIgnoresTheRest) {
  // Fields the decoder does not use (a numeric commit id, a null pusher, a boolean private flag)
  // sit beside the used ones, so their types must not cause a refusal.
  auto p = forge::DecodePush(R"({"ref":"refs/heads/main","after":"abc","before":"x","commits":[{"id":1}],
    "repository":{"name":"shop","owner":{"username":"demo","login":"demo"},"private":true},
    "sender":{"username":"alice"},"pusher":null})");
  ASSERT_TRUE(p) << err(p);
  EXPECT_EQ(p->Ref, "refs/heads/main");
  EXPECT_EQ(p->After, "abc");
  // The owner here is the same value under username and login, so this check cannot tell which of
  // the two keys is read.
  EXPECT_EQ(p->Owner, "demo");
  EXPECT_EQ(p->Repository, "shop");
  EXPECT_EQ(p->Sender, "alice");

  // Refused: a top-level array, a wrongly typed field at each nesting level, a second JSON value
  // after the first, unterminated input and the empty string.
  for (const char* bad : {R"([])", R"({"ref":1})", R"({"repository":"shop"})", R"({"repository":{"owner":[]}})",
                          R"({"sender":{"username":7}})", R"({"ref":"a"} {})", "{", ""})
    EXPECT_FALSE(forge::DecodePush(bad)) << bad;
}

TEST(ForgeDecode, RepliesHoldExactlyOneValueWithTheFieldsReliedOn) {
  auto c = forge::DecodeCommit(R"({"sha":"c1","tree":{"sha":"t1","url":"u"},"author":{}})");
  ASSERT_TRUE(c) << err(c);
  EXPECT_EQ(c->SHA, "c1");
  EXPECT_EQ(c->Tree, "t1");
  // A second value after a valid object has its own message, separate from the generic invalid one
  // below.
  EXPECT_EQ(err(forge::DecodeCommit(R"({"sha":"c1","tree":{"sha":"t1"}} {})")),
            "forge API response contains trailing data");
  // A missing tree, a tree given as a string instead of an object, a numeric sha, a non-object and
  // unterminated JSON all give the one generic message.
  for (const char* bad : {R"({"sha":"c1"})", R"({"sha":"c1","tree":"t1"})", R"({"sha":1,"tree":{"sha":"t"}})", "[]", "{"})
    EXPECT_EQ(err(forge::DecodeCommit(bad)), "forge API response is invalid") << bad;
  // Input one byte longer than kMaxReplyBytes is refused with the generic invalid message, not a
  // separate size error.
  EXPECT_EQ(err(forge::DecodeCommit(std::string(forge::kMaxReplyBytes + 1, ' '))), "forge API response is invalid");

  // Each entry needs path and type; mode and other fields may be present, and truncated must be
  // false.
  auto tree = forge::DecodeTree(R"({"sha":"t","tree":[{"path":"a","type":"blob","mode":"100644"}],"truncated":false})");
  ASSERT_TRUE(tree) << err(tree);
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ((*tree)[0].Path, "a");
  EXPECT_EQ((*tree)[0].Type, "blob");
  // A truncated tree, a missing truncated flag and an entry without a type are all refused, so a
  // partial listing is never taken as complete.
  for (const char* bad : {R"({"tree":[],"truncated":true})", R"({"tree":[]})", R"({"tree":[{"path":"a"}],"truncated":false})"})
    EXPECT_FALSE(forge::DecodeTree(bad)) << bad;
}

// A tree reply decoded piece by piece, as it streams in, reads as it does whole; its bounds are
// the entry count and the byte count, not the 512 KiB of other replies.
TEST(ForgeDecode, TreesDecodeAsTheyStream) {
  const std::string reply = R"({"sha":"t","url":"u","tree":[{"path":"a\u00e9","mode":"100644","type":"blob","size":3},)"
                            R"({"type":"tree","path":"d","extra":{"path":"x","type":[1,{"y":null}]}}],"truncated":false} )";
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, reply.size()}) {
    forge::TreeDecoder d;
    // write reports a refusal for each chunk as it arrives, so the test stops at the first chunk
    // that is rejected.
    for (std::size_t at = 0; at < reply.size(); at += step) ASSERT_TRUE(d.write(std::string_view(reply).substr(at, step)));
    auto tree = d.finish();
    ASSERT_TRUE(tree) << err(tree) << " step " << step;
    ASSERT_EQ(tree->size(), 2u);
    EXPECT_EQ((*tree)[0].Path, "a\xc3\xa9");
    // The second entry's path and type come from its own keys, even though "extra" repeats both
    // keys deeper inside that entry.
    EXPECT_EQ((*tree)[1].Path + ":" + (*tree)[1].Type, "d:tree");
  }
  // Besides the whole-reply refusals above, duplicate tree keys, a non-boolean truncated flag, a
  // non-object entry, a tree given as an object and a top-level array are refused; only trailing
  // data has its own message.
  struct {
    std::string reply, want;
  } bad[] = {
      {R"({"tree":[],"truncated":true})", "forge API response is invalid"},
      {R"({"tree":[]})", "forge API response is invalid"},
      {R"({"tree":[],"truncated":"no"})", "forge API response is invalid"},
      {R"({"tree":[{"path":"a"}],"truncated":false})", "forge API response is invalid"},
      {R"({"tree":[{"path":1,"type":"blob"}],"truncated":false})", "forge API response is invalid"},
      {R"({"tree":["a"],"truncated":false})", "forge API response is invalid"},
      {R"({"tree":{},"truncated":false})", "forge API response is invalid"},
      {R"({"tree":[],"tree":[],"truncated":false})", "forge API response is invalid"},
      {R"([{"tree":[],"truncated":false}])", "forge API response is invalid"},
      {R"({"tree":[],"truncated":false)", "forge API response is invalid"},
      {R"({"tree":[],"truncated":false} {})", "forge API response contains trailing data"},
  };
  for (const auto& b : bad) EXPECT_EQ(err(forge::DecodeTree(b.reply)), b.want) << b.reply;

  // One entry past the bound.
  std::string many = R"({"truncated":false,"tree":[)";
  // i runs from 0 through kMaxTreeEntries inclusive, so there is one entry more than the bound;
  // each entry ends with a comma, which the next line turns into the closing ].
  for (std::size_t i = 0; i <= forge::kMaxTreeEntries; ++i) many += R"({"path":"p","type":"blob"},)";
  many.back() = ']';
  many += '}';
  auto over = forge::DecodeTree(many);
  EXPECT_EQ(err(over), "repository tree has too many entries");
  // The refusal is classed too_large and not just invalid, so callers can tell an oversized
  // repository from a malformed reply.
  EXPECT_TRUE(over.error().is(ErrorKind::too_large));
}

TEST(ForgeDecode, ContentsDecodeToExactlyTheDeclaredSize) {
  // The content is pasted into the JSON as it is, so the \\n in the ok case becomes a JSON \n
  // escape inside the base64 text.
  auto reply = [](std::string_view type, std::string_view encoding, std::int64_t size, std::string_view content) {
    return "{\"type\":\"" + std::string(type) + "\",\"encoding\":\"" + std::string(encoding) +
           "\",\"size\":" + std::to_string(size) + ",\"content\":\"" + std::string(content) + "\"}";
  };
  // Line feeds inside the encoding are ignored.
  auto ok = forge::DecodeContents(reply("file", "base64", 11, "aGVsbG8g\\nd29ybGQ=\\n"));
  ASSERT_TRUE(ok) << err(ok);
  // The declared size of 11 equals the 11 bytes of "hello world" after base64 decoding with the
  // line feeds skipped.
  EXPECT_EQ(*ok, "hello world");

  // Each case changes one thing from a valid reply (type, encoding, a size that disagrees with the
  // content, empty content, a size over 256 KiB, missing padding), and all give the same generic
  // message.
  struct Case {
    std::string reply;
    const char* why;
  } cases[] = {
      {reply("dir", "base64", 11, "aGVsbG8gd29ybGQ="), "not a file"},
      {reply("file", "utf-8", 11, "aGVsbG8gd29ybGQ="), "another encoding"},
      {reply("file", "base64", 12, "aGVsbG8gd29ybGQ="), "size differs from the content"},
      {reply("file", "base64", 0, ""), "empty"},
      {reply("file", "base64", 262145, "aGVsbG8gd29ybGQ="), "over 256 KiB"},
      {reply("file", "base64", 11, "aGVsbG8gd29ybGQ"), "unpadded"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(forge::DecodeContents(c.reply)), "forge API response is invalid") << c.why;
}

TEST(ForgeDecode, PlanOutputKeysMatchWithoutRegardToCase) {
  // The agent has written the trigger keys capitalised; the plan is kept byte for byte.
  const std::string plan = R"({ "project": "shop", "profile": {"sha256": "p"}, "worker_labels": ["linux"],
    "triggers": {"Branches": ["main"], "Tags": ["v/**"]}, "artifact": {"name": "shop"}, "n": 1.50 })";
  // The top-level key Plan_SHA256 matches regardless of case, and Plan must come back as the exact
  // source bytes, spacing and the number 1.50 included, not reserialised.
  auto e = forge::DecodePlanOutput(R"({"Plan_SHA256":"d","plan":)" + plan + "}\n");
  ASSERT_TRUE(e) << err(e);
  EXPECT_EQ(e->Project, "shop");
  EXPECT_EQ(e->ProfileDigest, "p");
  EXPECT_EQ(e->PlanDigest, "d");
  EXPECT_EQ(e->Plan, plan);
  EXPECT_EQ(e->RequiredLabels, std::vector<std::string>{"linux"});
  EXPECT_EQ(e->Branches, std::vector<std::string>{"main"});
  EXPECT_EQ(e->Tags, std::vector<std::string>{"v/**"});

  // Two keys that differ only in case are refused as ambiguous, both at top level and inside the
  // plan; wrongly typed labels or triggers, a missing plan and trailing text are refused as well.
  for (const char* bad : {
           R"({"plan_sha256":"d","plan":{"triggers":{"branches":["a"],"Branches":["b"]}}})",  // ambiguous
           R"({"plan_sha256":"d","plan":{},"PLAN":{}})",                                      // ambiguous
           R"({"plan_sha256":"d","plan":{"worker_labels":[1]}})",
           R"({"plan_sha256":"d","plan":{"triggers":[]}})",
           R"({"plan_sha256":"d"})",  // no plan to keep
           R"({"plan_sha256":"d","plan":{}} trailing)",
       })
    EXPECT_FALSE(forge::DecodePlanOutput(bad)) << bad;
  // Empty output gets a message about the plan, not the generic forge API one.
  EXPECT_EQ(err(forge::DecodePlanOutput("")), "Vost rejected the repository build plan");
}

TEST(ForgeDecode, TriggersMatchExactNamesAndSubtreePatterns) {
  const std::vector<std::string> branches = {"main", "release/**", "**"};
  const std::vector<std::string> tags = {"v1.0"};
  struct Case {
    const char* ref;
    bool want;
  } cases[] = {
      {"refs/heads/main", true},        {"refs/heads/main2", false},   {"refs/heads/release/1", true},
      {"refs/heads/release/a/b", true}, {"refs/heads/release", false}, {"refs/heads/**", true},
      {"refs/heads/feature", false},    {"refs/tags/v1.0", true},      {"refs/tags/main", false},
      {"refs/pull/1/head", false},      {"main", false},
  };
  // Only refs/heads/ and refs/tags/ refs are checked against their own lists: a tag named like a
  // branch pattern, a pull ref and a bare name all fail.
  for (const auto& c : cases) EXPECT_EQ(Triggered(c.ref, branches, tags), c.want) << c.ref;
  // With an empty tag list no tag triggers, not even one that matched above.
  EXPECT_FALSE(Triggered("refs/tags/v1.0", branches, {}));
}

TEST(ForgeDecode, SignaturesAreLowerCaseHexOfTheBodyHmac) {
  const std::string body = R"({"ref":"refs/heads/main"})";
  // The expected signature is the HMAC-SHA256 of the exact body under the secret, written as hex.
  const std::string good = crypto::to_hex(crypto::hmac_sha256("s3cret", body));
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(forge::VerifySignature("s3cret", good, body));
  // The comparison is exact: upper-case hex, another secret, one added byte of body, a
  // 63-character prefix and a sha256= prefix all fail.
  EXPECT_FALSE(forge::VerifySignature("s3cret", upper, body));
  EXPECT_FALSE(forge::VerifySignature("other", good, body));
  EXPECT_FALSE(forge::VerifySignature("s3cret", good, body + " "));
  EXPECT_FALSE(forge::VerifySignature("s3cret", good.substr(0, 63), body));
  EXPECT_FALSE(forge::VerifySignature("s3cret", "sha256=" + good, body));
}

TEST(ForgeDecode, PathsAndQueriesAreEscapedPerComponent) {
  // Space, /, ?, # and % become upper-case percent escapes, so a name cannot add path segments or
  // a query; letters, digits and . _ - ~ pass unchanged.
  EXPECT_EQ(forge::EscapeComponent("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(forge::EscapeComponent("Shop.v2_x-~"), "Shop.v2_x-~");
}
