#pragma once
// Decoders for what the forge and the local agent send: push notifications, forge API
// replies and build-plan output. Each takes untrusted bytes and either returns the few
// fields the intake relies on or an error of kind invalid.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vost::forge {

inline constexpr std::size_t kMaxReplyBytes = 524288;
inline constexpr std::size_t kMaxContractBytes = 262144;
inline constexpr std::size_t kMaxTreeEntries = 200000;
// A recursive tree reply of kMaxTreeEntries entries with long paths and every field a forge
// sends about them.
inline constexpr std::uint64_t kMaxTreeReplyBytes = std::uint64_t{kMaxTreeEntries} * 1024;
inline constexpr std::size_t kMaxPlanOutputBytes = 524288;

// The fields of a push notification the intake reads; every other key is ignored.
struct Push {
  std::string Ref;
  std::string After;       // the pushed commit
  std::string Owner;       // repository.owner.username
  std::string Repository;  // repository.name
  std::string Sender;      // sender.username
};
// Exactly one JSON object whose read fields, where present, have their JSON types.
Result<Push> DecodePush(std::string_view body);

struct Commit {
  std::string SHA;
  std::string Tree;
};

struct TreeEntry {
  std::string Path;
  std::string Type;
};

// Forge JSON replies: exactly one value ("forge API response contains trailing data"),
// the relied-on fields present and typed ("forge API response is invalid"). Keys the console
// does not read are ignored: the forge sends many and adds more over time.
Result<Commit> DecodeCommit(std::string_view reply);
// A file of the contents call: "type" "file", "encoding" "base64", "size" 1 to 262144 and
// "content" (line feeds ignored) decoding to exactly "size" bytes, which are returned.
Result<std::string> DecodeContents(std::string_view reply);
// A recursive tree: "truncated" false and at most 200000 entries with "path" and "type".
// More entries: "repository tree has too many entries"; more than kMaxTreeReplyBytes:
// "repository tree reply is too large" (both too_large).
Result<std::vector<TreeEntry>> DecodeTree(std::string_view reply);

// DecodeTree for a reply fed piece by piece as it arrives; only the entries are kept.
class TreeDecoder {
 public:
  TreeDecoder();
  ~TreeDecoder();
  TreeDecoder(const TreeDecoder&) = delete;
  TreeDecoder& operator=(const TreeDecoder&) = delete;
  // After a failure every later call fails the same way.
  Status write(std::string_view piece);
  // Once the whole reply is written.
  Result<std::vector<TreeEntry>> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A build plan expanded by the local agent.
struct Expanded {
  std::string Project;
  std::string ProfileDigest;
  std::string PlanDigest;
  std::string Plan;  // raw JSON, the bytes the agent wrote
  std::vector<std::string> RequiredLabels;
  std::vector<std::string> Branches;
  std::vector<std::string> Tags;
};
// The agent's "build-plan" output: "plan_sha256" and "plan" with "project", "profile"
// {"sha256"}, "worker_labels" and "triggers" {"branches", "tags"}. Keys match without regard
// to case, as the agent has written them both ways; two keys that differ only in case are
// refused. Other keys are ignored.
Result<Expanded> DecodePlanOutput(std::string_view output);

// Whether a pushed ref selects a build: "refs/tags/" names are matched against the tag
// patterns, "refs/heads/" names against the branch patterns, other refs match nothing. A
// pattern matches its exact name, and one ending in "/**" every name below its prefix.
bool Triggered(std::string_view ref, const std::vector<std::string>& branches, const std::vector<std::string>& tags);

}  // namespace vost::forge
