#pragma once
// The forge's repository API for one package source: commits, file contents, source
// archives, trees and commit statuses.
//
//   auto forge = forge::Client::New(http, source.base_url, source.owner, source.repository, token);
//   auto commit = forge->Commit(after, stop);
//   auto blob = forge->Archive(after, cas, stop);   // streamed into the blob store
//
// Every call sends "Authorization: token <token>" and "Accept: application/json", ends when
// stop fires, and follows a redirect only to https on the base URL's host and port ("forge
// redirect left the configured origin"). JSON calls end within 30 seconds; JSON replies are
// read up to 512 KiB and must hold exactly one value. Streamed bodies (archives, Git) run as
// long as bytes keep coming, under an idle bound and a generous overall one.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cas/store.hpp"
#include "forge/decode.hpp"
#include "forge/git.hpp"
#include "platform/error.hpp"
#include "platform/httpclient/client.hpp"

namespace vost::forge {

inline constexpr std::chrono::seconds kCallTimeout{30};

// Time bounds of forge calls; tests shorten them.
struct Bounds {
  std::chrono::seconds Call = kCallTimeout;  // a JSON call, in total
  // A streamed body slower than 1 KiB a second for this long ends (timeout).
  std::chrono::seconds TransferIdle{30};
  std::chrono::seconds TransferTotal{3600};  // so that nothing runs for ever
};
inline constexpr std::int64_t kMaxArchiveBytes = cas::kMaxBlobSize;
// The file in every repository that selects its build profile.
inline constexpr std::string_view kContractPath = ".vost/project.json";

// Errors name the forge: "forge API request failed" (a status other than the one expected),
// the decoders' messages, "forge redirect left the configured origin"; transport failures
// keep their kind (timeout, cancelled, unavailable) under "forge API request failed".
class Client {
 public:
  // base_url must be https with a host and nothing after it but one "/" ("forge origin is
  // invalid"). http must outlive the client.
  static Result<Client> New(const httpclient::Client& http, std::string_view base_url, std::string owner,
                            std::string repository, std::string token, Bounds bounds = {});

  // The commit and its tree as the forge reports them; the caller compares the identity.
  Result<forge::Commit> Commit(std::string_view sha, const std::stop_token& stop) const;
  // The bytes of one file at ref, 1 to 262144 of them.
  Result<std::string> Contents(std::string_view path, std::string_view ref, const std::stop_token& stop) const;
  // The gzip tar of a commit, imported into the blob store as it arrives. It must declare a
  // length of 1 to 512 MiB. Download failures: "forge source archive is unavailable or
  // oversized"; the blob store's refusals: "capture source archive: " and its message.
  Result<cas::Blob> Archive(std::string_view sha, const cas::Store& store, const std::stop_token& stop) const;
  // Every entry of the tree at ref, recursively; a truncated listing is refused.
  Result<std::vector<TreeEntry>> Tree(std::string_view ref, const std::stop_token& stop) const;
  // Sets the "vost/build" status of a commit; any answer but 201 is "forge status update failed".
  Status PostStatus(std::string_view sha, std::string_view state, std::string_view description,
                    const std::stop_token& stop) const;

  // Git smart HTTP of the repository, "<origin>/<owner>/<repository>.git/<endpoint>", with
  // HTTP Basic owner:token; a checked request (CheckGitRequest) and its body go through as
  // they are. The answer is returned open when it is 200 with the type Git expects ("forge
  // Git read failed", "forge Git response type is invalid"); reading past max_body fails.
  Result<httpclient::Stream> Git(const GitRequest& request, httpclient::BodyReader body, std::uint64_t max_body,
                                 const std::stop_token& stop) const;

  const std::string& Origin() const { return origin_; }

 private:
  Client(const httpclient::Client& http, std::string origin, std::string owner, std::string repository,
         std::string token, Bounds bounds);
  // "<origin>/api/v1/repos/<owner>/<repository>/" + rest (rest already escaped).
  std::string repo_url(std::string_view rest) const;
  httpclient::Request request(std::string method, std::string url) const;
  httpclient::Options options(const std::stop_token& stop, std::uint64_t max_body) const;
  // For a streamed body: the idle and overall bounds instead of the call's.
  httpclient::Options stream_options(const std::stop_token& stop, std::uint64_t max_body) const;
  // GET of a JSON reply that must answer 200.
  Result<std::string> get_json(std::string url, const std::stop_token& stop) const;

  const httpclient::Client* http_;
  std::string origin_;  // "https://host[:port]"
  std::string owner_;
  std::string repository_;
  std::string token_;
  Bounds bounds_;
};

// Percent-encodes everything but unreserved characters: one path segment or query value.
std::string EscapeComponent(std::string_view text);

// The transport error of a forge call under its fixed message: a refused redirect becomes
// "forge redirect left the configured origin", anything else "forge API request failed",
// keeping the cause's kind.
Error RequestFailure(const Error& cause);

}  // namespace vost::forge
