// Package manifests against the explicit selection, and candidate identifiers.
#include <gtest/gtest.h>

#include <string>

#include "candidates/stager.hpp"
#include "platform/json.hpp"

namespace vost::candidates {
namespace {

// A well-formed lower-case hex digest used as the expected artifact digest.
const std::string kDigest(64, 'a');

// The explicit selection a manifest must match field for field.
ManifestExpectation expected() {
  return {.Repository = "demo/shop", .Service = "shop-api", .Package = "shop-api", .Version = "1.2.3",
          .Filename = "shop-api-1.2.3.tar.gz", .SHA256 = kDigest};
}

// A manifest that matches expected() in every field.
boost::json::object manifest() {
  return {{"schema_version", 1},          {"repository", "demo/shop"}, {"package", "shop-api"},
          {"version", "1.2.3"},           {"filename", "shop-api-1.2.3.tar.gz"},
          {"sha256", kDigest},            {"service", "shop-api"},
          {"approve_forward_only", true}};
}

TEST(ParseManifest, MatchesTheSelectionExactly) {
  // A trailing newline after the object is accepted.
  auto m = ParseManifest(json::encode(manifest()) + "\n", expected());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(m->ApproveForwardOnly);

  const std::string invalid = "candidate manifest is invalid";
  const std::string mismatch = "candidate manifest does not match explicit selection";
  // with adds or replaces one key; without removes one. Each returns the encoded manifest.
  auto with = [](const char* key, boost::json::value v) {
    auto o = manifest();
    o[key] = std::move(v);
    return json::encode(o);
  };
  auto without = [](const char* key) {
    auto o = manifest();
    o.erase(key);
    return json::encode(o);
  };
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {with("note", "extra"), invalid},
      {with("schema_version", "1"), invalid},
      {with("approve_forward_only", "yes"), invalid},
      {"[1]", invalid},
      {"{\"schema_version\":1", invalid},
      {"", invalid},
      {std::string(packages::kManifestLimit + 1, ' '), invalid},
      {json::encode(manifest()) + " {}", "candidate manifest contains trailing data"},
      {with("schema_version", 2), mismatch},
      {without("schema_version"), mismatch},
      {with("repository", "demo/other"), mismatch},
      {with("package", "shop-web"), mismatch},
      {with("version", "1.2.4"), mismatch},
      {with("filename", "shop-api-1.2.4.tar.gz"), mismatch},
      {with("sha256", boost::json::string(64, 'A')), mismatch},
      {with("service", "billing-api"), mismatch},
      {without("service"), mismatch},
  };
  for (const auto& tc : cases) {
    auto got = ParseManifest(tc.bytes, expected());
    ASSERT_FALSE(got) << tc.bytes.substr(0, 200);
    EXPECT_EQ(got.error().message, tc.message) << tc.bytes.substr(0, 200);
  }
  // Absent, the forward-only flag is false.
  auto plain = ParseManifest(without("approve_forward_only"), expected());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->ApproveForwardOnly);
}

TEST(CandidateID, HashesTargetArtifactAndConfiguration) {
  // SHA-256 of "shop-staging" NUL "a"*64 NUL "b"*64, first 16 bytes.
  EXPECT_EQ(CandidateID("shop-staging", kDigest, std::string(64, 'b')), "candidate-af035d927fa2e586d5a8a300dea4fccf");
  // Moving a character across the target/artifact boundary must change the ID, which the
  // separators between fields guarantee.
  EXPECT_NE(CandidateID("shop-stagin", "g" + kDigest, std::string(64, 'b')),
            CandidateID("shop-staging", kDigest, std::string(64, 'b')));
}

}  // namespace
}  // namespace vost::candidates
