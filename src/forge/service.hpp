#pragma once
// The forge intake: a signed push notification becomes exactly one queued build job, and
// commit statuses go back to the forge.
//
//   forge::Service forge({.Inventory = &inv, .CAS = cas::Store(root), .Store = store,
//                         .VostBinary = config.vost_binary});
//   if (auto st = forge.Check(); !st) ...                      // at start
//   auto intake = forge.Handle(req.stop, source, event, signature, body);
//
// A push is accepted only from a configured package source whose webhook secret signed the
// body, for that source's own repository, from a trusted sender, for a commit whose
// repository contract selects an approved build profile, and only when the expanded plan's
// triggers match the pushed ref. The source archive is captured into the blob store before
// the job is queued, so workers never build from a moving branch.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "cas/store.hpp"
#include "eventstream/log.hpp"
#include "forge/client.hpp"
#include "forge/decode.hpp"
#include "forge/discover.hpp"
#include "forge/git.hpp"
#include "inventory/inventory.hpp"
#include "inventory/live.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/httpclient/client.hpp"
#include "store/records.hpp"

namespace vost::store {
class Store;
}

namespace vost::forge {

inline constexpr std::size_t kMaxPushBytes = 2097152;

// Expands a repository contract under an approved build profile into a build plan.
using ExpandFunc = std::function<Result<Expanded>(const std::stop_token& stop, std::string_view contract,
                                                  const inventory::BuildProfile& profile)>;

struct ServiceConfig {
  // Each call reads one snapshot of it.
  inventory::Source Inventory;
  cas::Store CAS{""};
  store::Store* Store = nullptr;
  std::string VostBinary;  // the local agent executable
  // Forge calls go through this client; null: the service's own.
  const httpclient::Client* HTTP = nullptr;
  // Null: the local agent's "build-plan".
  ExpandFunc Expand;
  vost::Now Now;  // the system clock when unset
  // Where a queued job's build event goes; none when absent.
  std::shared_ptr<const eventstream::Sink> Events;
  // The longest forge answer the Git proxy relays.
  std::uint64_t MaxGitResponseBytes = kMaxGitResponseBytes;
  // Time bounds of forge calls.
  forge::Bounds Bounds;
};

// What a delivery led to: the queued or existing job, and "queued" or "none".
struct Intake {
  store::BuildJob Job;
  std::string Mutation;
};

// A delivery whose signature, source, repository and sender have passed: what the rest of
// the intake needs, owned, so that it may continue after the delivery's request has ended.
struct Delivery {
  inventory::Snapshot Inventory;                      // the one the delivery was accepted under
  const inventory::PackageSource* Source = nullptr;  // in Inventory
  Push Event;
  std::string JobID;
  std::string IdempotencyKey;
};

class Service {
 public:
  explicit Service(ServiceConfig config);

  // Start-up check of every forge authority and build profile: tokens and webhook secrets
  // readable, profiles private, bounded and matching their inventory digests.
  Status Check() const;
  // The same check of another inventory (one about to replace the current one).
  Status Check(const inventory::Inventory& inventory) const;

  // One webhook delivery. Refusals carry fixed messages and kinds: unauthenticated for the
  // signature and the source; forbidden for a foreign repository or sender, an unapproved
  // profile and a ref the triggers do not select; invalid for what the forge or the agent
  // answered wrongly; forge and store failures keep their own.
  Result<Intake> Handle(const std::stop_token& stop, std::string_view source_id, std::string_view event,
                        std::string_view signature, std::string_view body) const;
  // Handle in two steps: Accept checks the signature, the source and the sender and calls
  // nothing outside; Continue does the rest (forge calls, plan, archive, enqueue, status),
  // naming in stage the step it has reached, so that a failure can be reported with it.
  Result<Delivery> Accept(std::string_view source_id, std::string_view event, std::string_view signature,
                          std::string_view body) const;
  Result<Intake> Continue(const std::stop_token& stop, const Delivery& delivery, std::string& stage) const;

  // Sets the "vost/build" status of a job's commit on the forge of the source it was queued
  // under ("forge status repository is not authorized" when no configured source matches).
  Status BuildStatus(const std::stop_token& stop, const store::BuildJob& job, std::string_view state,
                     std::string_view description) const;

  // Repository discovery for one package source and build profile of the inventory: the
  // tree of "main", surveyed into a draft contract. Refusals: "repository onboarding
  // authority is invalid", "forge read authority is unavailable", "repository tree is too
  // large" (too_large: past 200000 entries or their byte bound), "repository tree is
  // unavailable or too large" and Survey's.
  Result<Discovery> Discover(const std::stop_token& stop, std::string_view source_id,
                             std::string_view profile_id) const;

  // One read-side Git smart HTTP request of a leased job's worker, sent to the forge of the
  // source the job was queued under, with that source's own credentials. body feeds an upload-pack request
  // (counted against 16 MiB as it streams); the answer comes back open, its status 200 and its
  // type the one Git expects, for the caller to copy. Refusals: "leased repository is not
  // authorized" (forbidden), CheckGitRequest's (invalid), "forge read authority is
  // unavailable", "forge Git read failed", "forge Git response type is invalid".
  Result<httpclient::Stream> GitHTTP(const std::stop_token& stop, const GitRequest& request,
                                     httpclient::BodyReader body, const store::BuildJob& job) const;

  // The built-in expander: the local agent's "build-plan" on a private copy of the contract.
  Result<Expanded> ExpandWithAgent(const std::stop_token& stop, std::string_view contract,
                                   const inventory::BuildProfile& profile) const;

 private:
  // Posts "pending" for a job just queued, or one redelivered while it has not finished.
  void post_pending(const std::stop_token& stop, const Client& forge, const store::BuildJob& job, bool queued) const;

  ServiceConfig c_;
  std::shared_ptr<const httpclient::Client> own_http_;
};

// A secret file: a clean absolute path ("secret path is invalid") naming a private regular
// file, not a link, of 1 to 4096 bytes whose trimmed content is 1 to 2048 bytes free of NUL,
// CR, LF, tab and space ("secret file is invalid"). Returns the trimmed content.
Result<std::string> ReadSecret(const std::string& path);

// signature must be 64 lower-case hexadecimal characters equal to HMAC-SHA-256 of body
// under secret; compared in constant time.
bool VerifySignature(std::string_view secret, std::string_view signature, std::string_view body);

}  // namespace vost::forge
