#pragma once
// Host onboarding: bringing a new machine under management without trusting it first.
//
// A passkey-approved Create generates the host's deploy and observe SSH identities in a
// private authority directory, Root/<host id>/, and returns a single-use bootstrap bundle
// naming the exact local agent build and receive policy to install. The host answers with a
// receipt; ImportReceipt checks it against what was approved and pins the host key in
// Root/<host id>/known_hosts, ready for the inventory to point at.
//
//   onboarding::Service s{.Root = cfg.onboarding_root, .VostBinary = cfg.vost_binary, .Store = store};
//   if (auto st = s.Check(); !st) ...                        // at start
//   auto bundle = s.Create(stop, {id, name, address, operator_id, port});
//   auto st = s.ImportReceipt(stop, operator_id, host_id, receipt_bytes);
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "store/records.hpp"

namespace vost::store {
class Store;
}

namespace vost::onboarding {

// How long a pending host waits for its receipt.
inline constexpr std::chrono::minutes kPendingLifetime{30};
// Where the host is told to place the agent before installing it.
inline constexpr std::string_view kBootstrapSource = "/var/tmp/vost-bootstrap/vost";
inline constexpr std::size_t kMaxReceiptBytes = 65536;

// Failures callers may need to tell apart (all other messages are fixed texts of this module).
inline constexpr std::string_view kInputInvalid = "host onboarding input is invalid";
inline constexpr std::string_view kIdentityExists = "host onboarding identity already exists";
inline constexpr std::string_view kReceiptMalformed = "host receipt is malformed";
inline constexpr std::string_view kReceiptTrailing = "host receipt contains trailing data";
// Why a host identifier cannot be onboarded now (ErrorKind::conflict).
inline constexpr std::string_view kIDAwaitingReceipt = "host ID is already awaiting its receipt";
inline constexpr std::string_view kIDOnboarded = "host ID is already onboarded";

struct CreateInput {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string OperatorID;
  std::int64_t Port = 0;
  // The passkey approval's evidence, kept with the pending host.
  std::optional<store::ApprovalEvidence> Evidence;
};

// Trims the identifier, name and address (not the operator). Valid: identifier
// "^[a-z][a-z0-9-]{1,62}$", name 1 to 80 bytes, a host name or IP address, port 1 to 65535,
// operator 1 to 128 bytes. Otherwise kInputInvalid (ErrorKind::invalid).
Result<CreateInput> NormalizeCreateInput(CreateInput input);
// "^[a-z][a-z0-9-]{1,62}$"
bool IsHostID(std::string_view id);
// No "/", backslash, NUL, CR, LF, tab or space, and an IPv4 or IPv6 address or a host name.
bool IsHostAddress(std::string_view address);

// The local agent build handed to hosts, as its "version" command reports it.
struct BinaryIdentity {
  std::string Source{kBootstrapSource};
  std::string SHA256;
  std::string Version;
  std::string Commit;
  std::string Go;
};

// The answer to the operator: everything the host needs, shown once.
struct Bundle {
  std::string HostID;
  std::string Address;
  int Port = 0;
  std::string Nonce;  // 43 characters; only its digest is stored
  Time ExpiresAt{};
  std::string Bootstrap;  // the bootstrap document's exact bytes

  // {"schema_version":1,"host_id","address","port","nonce","expires_at","bootstrap":{…}}
  boost::json::object JSON() const;
};

struct Service {
  std::string Root;        // one private directory per host beneath it
  std::string VostBinary;  // the local agent executable
  store::Store* Store = nullptr;
  vost::Now Now;        // system clock when unset
  vost::Random Random;  // keys and nonces; the system's secure source when unset

  // At start: complete settings, a private root directory and an agent executable that
  // reports a valid identity.
  Status Check() const;
  // Whether id may be created now: kIDAwaitingReceipt while a creation of it is pending and
  // unexpired, kIDOnboarded once its receipt was imported (both ErrorKind::conflict); a store
  // failure is returned as it is. Asked before the passkey ceremony.
  Status CheckAvailable(std::string_view id) const;
  // A pending creation of the same id whose window lapsed is replaced, its directory removed.
  Result<Bundle> Create(std::stop_token stop, const CreateInput& input) const;
  Status ImportReceipt(std::stop_token stop, std::string_view operator_id, std::string_view host_id,
                       std::string_view receipt) const;
};

}  // namespace vost::onboarding
