#pragma once
// Pieces of the onboarding service shared by its files.
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "onboarding/onboarding.hpp"
#include "platform/error.hpp"

namespace vost::onboarding::detail {

inline constexpr std::uint64_t kMaxBinaryBytes = 128ull << 20;

// Completeness, then the root: a real directory with permission bits exactly 0700.
Status check_service(const Service& s);

// SHA-256 of the agent executable, read without following a final link: a regular file
// nobody but its owner can write, at most 128 MiB.
Result<std::string> binary_digest(const std::string& path);

// The executable's digest and what its "version" command reports.
Result<BinaryIdentity> binary_identity(std::stop_token stop, const std::string& path);

// The "version" output: one object with only Version, Commit, Date and Go, names matched
// without regard to case; the values checked as the identity requires.
Result<BinaryIdentity> decode_version(std::string_view output, std::string sha256);

// The documents handed to the host and their digests, over their exact bytes.
struct Documents {
  std::string Policy;  // the receive policy
  std::string PolicySHA256;
  std::string Bootstrap;  // the bootstrap document, embedding the policy
  std::string BootstrapSHA256;
};
Result<Documents> documents(const BinaryIdentity& binary, std::string_view deploy_key, std::string_view observe_key);

// Two-space indented, HTML-safe JSON with a final line feed.
Result<std::string> indented(const boost::json::object& o);

}  // namespace vost::onboarding::detail
