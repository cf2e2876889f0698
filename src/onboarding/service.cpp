// Check, Create and ImportReceipt of the onboarding service.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "onboarding/internal.hpp"
#include "onboarding/receipt.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/errorlog.hpp"
#include "platform/files.hpp"
#include "platform/ssh/openssh_key.hpp"
#include "store/store.hpp"

namespace vost::onboarding {

namespace {

constexpr std::string_view kIncomplete = "onboarding authority is incomplete";
constexpr std::string_view kRootRefused = "onboarding root must be a private regular directory";
constexpr std::string_view kReceiptInput = "host receipt input is invalid";
constexpr std::string_view kReceiptStale = "host receipt is stale, expired, or already consumed";
constexpr std::string_view kNonceInvalid = "host receipt nonce is invalid";
constexpr std::string_view kMismatch = "host receipt does not match the approved bootstrap";
constexpr std::string_view kOutsideWindow = "host receipt is outside the onboarding window";
constexpr std::string_view kHostKeyInvalid = "host receipt key is not a canonical Ed25519 host key";
constexpr std::string_view kNotInstalled = "verified host key could not be installed";
constexpr std::chrono::seconds kClockSkew{60};

// The authority directory's key files.
constexpr const char* kKeyFiles[] = {"deploy", "observe", "deploy.pub", "observe.pub"};
constexpr const char* kKnownHosts = "known_hosts";

bool clean_absolute(const std::string& p) { return !p.empty() && p.front() == '/' && files::clean(p) == p; }

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Whole seconds: what the store keeps, so the bundle's expiry is the stored one.
Time whole_seconds(Time t) { return from_unix_seconds(unix_seconds(t)); }

std::string audit_id(std::string_view hex_digest) { return "aud_" + std::string(hex_digest.substr(0, 32)); }

// Past its expiry a pending host can no longer take its receipt, so its identifier is free.
bool lapsed(const store::PendingHost& h, Time now) { return h.Status == "pending" && now >= h.ExpiresAt; }

// Removes a host's authority directory made by this call, files first.
void remove_authority(const std::string& dir) {
  for (const char* name : kKeyFiles) {
    std::string path = files::join(dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      errorlog::Report("onboarding authority not cleaned up", files::errno_error("unlink", path, errno));
  }
  if (::rmdir(dir.c_str()) != 0)
    return errorlog::Report("onboarding authority not cleaned up", files::errno_error("rmdir", dir, errno));
  if (auto s = files::sync_directory(files::dir(dir)); !s) errorlog::Report("onboarding root not synced", s.error());
}

// mkdir leaves the mode to the umask; the directory's mode is set on the directory itself.
Status make_authority(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0)
    return fail(std::string(kIdentityExists), errno == EEXIST ? ErrorKind::conflict : ErrorKind::other);
  files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), 0700) != 0) {
    Error e = files::errno_error("chmod", dir, errno);
    fd.reset();
    ::rmdir(dir.c_str());
    return fail(e);
  }
  // An empty directory left behind would hold the identifier against every retry.
  if (auto s = files::sync_directory(files::dir(dir)); !s) {
    fd.reset();
    if (::rmdir(dir.c_str()) != 0)
      errorlog::Report("onboarding authority not cleaned up", files::errno_error("rmdir", dir, errno));
    return s;
  }
  return {};
}

// Removes the authority directory of a creation whose window lapsed, recognised by its deploy
// key: a directory holding any other key belongs to someone else and stays. Files this module
// may have left (keys, a pin, a pin's temporary) go; anything else keeps the directory, and
// the identifier then stays taken until it is removed by hand.
void remove_lapsed_authority(const std::string& dir, const store::PendingHost& lapsed) {
  auto key = files::read_bounded(files::join(dir, "deploy.pub"), 4096);
  if (!key || *key != lapsed.DeployPublicKey + "\n") return;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      const bool ours = name == kKnownHosts || name.starts_with(".known_hosts-") ||
                        std::any_of(std::begin(kKeyFiles), std::end(kKeyFiles), [&](const char* f) { return name == f; });
      const std::string path = files::join(dir, std::string(name));
      if (ours && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        errorlog::Report("lapsed onboarding authority not cleaned up", files::errno_error("unlink", path, errno));
    }
    ::closedir(d);
  }
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
    return errorlog::Report("lapsed onboarding authority not cleaned up", files::errno_error("rmdir", dir, errno));
  if (auto s = files::sync_directory(files::dir(dir)); !s) errorlog::Report("onboarding root not synced", s.error());
}

// The four key files, each created exclusively with its mode set on the file.
Status write_keys(const std::string& dir, const std::string& comment, const sshclient::Ed25519Key& deploy,
                  const sshclient::Ed25519Key& observe, const Random& random) {
  const std::pair<const sshclient::Ed25519Key*, const char*> roles[] = {{&deploy, "deploy"}, {&observe, "observe"}};
  for (const auto& [key, role] : roles) {
    auto pem = key->PrivateKeyFile(comment + role, random);
    if (!pem) return fail(pem.error());
    auto s = files::write_exclusive(files::join(dir, role), *pem, 0600);
    wipe(*pem);
    if (!s) return s;
  }
  for (const auto& [key, role] : roles)
    if (auto s = files::write_exclusive(files::join(dir, std::string(role) + ".pub"), key->PublicLine(comment + role) + "\n", 0644); !s)
      return s;
  return {};
}

// Moves from to to unless to exists. Filesystems without RENAME_NOREPLACE get the same
// promise from link, which never replaces either.
Status install_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(files::errno_error("rename", to, errno));
  if (::link(from.c_str(), to.c_str()) != 0) return fail(files::errno_error("link", to, errno));
  if (::unlink(from.c_str()) != 0) errorlog::Report("host key temporary not removed", files::errno_error("unlink", from, errno));
  return {};
}

bool same_file(const files::Info& a, const files::Info& b) { return a.device == b.device && a.inode == b.inode; }

// The pin in place holds exactly line: a private regular file, read without following a link.
bool pinned_already(const std::string& pinned, const std::string& line) {
  auto info = files::examine(pinned);
  if (!info || !info->regular || info->symlink || (info->perm & 077) != 0) return false;
  auto bytes = files::read_bounded(pinned, line.size() + 1);
  return bytes && *bytes == line;
}

}  // namespace

namespace detail {

Status check_service(const Service& s) {
  if (!s.Store || !clean_absolute(s.Root) || !clean_absolute(s.VostBinary))
    return fail(std::string(kIncomplete), ErrorKind::invalid);
  auto root = files::examine(s.Root);
  if (!root || !root->directory || root->symlink || root->perm != 0700)
    return fail(std::string(kRootRefused), ErrorKind::invalid);
  return {};
}

}  // namespace detail

Status Service::Check() const {
  if (auto s = detail::check_service(*this); !s) return s;
  // The whole identity, not only the file: an agent that cannot report its build would
  // otherwise fail every creation, and only after the operator's passkey ceremony.
  auto identity = detail::binary_identity({}, VostBinary);
  if (!identity) return fail(identity.error());
  return {};
}

Status Service::CheckAvailable(std::string_view id) const {
  if (!Store) return fail(std::string(kIncomplete), ErrorKind::invalid);
  auto stored = Store->PendingHost(id);
  if (!stored) return stored.error().is(ErrorKind::not_found) ? Status() : Status(fail(stored.error()));
  const store::PendingHost& h = stored->Host;
  if (h.Status != "pending") return fail(std::string(kIDOnboarded), ErrorKind::conflict);
  if (!lapsed(h, or_system(Now)())) return fail(std::string(kIDAwaitingReceipt), ErrorKind::conflict);
  return {};
}

Result<Bundle> Service::Create(std::stop_token stop, const CreateInput& input) const {
  if (auto s = detail::check_service(*this); !s) return fail(s.error());
  auto in = NormalizeCreateInput(input);
  if (!in) return fail(in.error());

  const Time now = whole_seconds(or_system(Now)());
  auto binary = detail::binary_identity(stop, VostBinary);
  if (!binary) return fail(binary.error());

  const vost::Random rng = or_system(Random);
  auto deploy = sshclient::Ed25519Key::Generate(rng);
  if (!deploy) return fail(deploy.error());
  auto observe = sshclient::Ed25519Key::Generate(rng);
  if (!observe) return fail(observe.error());
  const std::string comment = "vost-console:" + in->ID + ":";
  const std::string deploy_line = deploy->PublicLine(comment + "deploy");
  const std::string observe_line = observe->PublicLine(comment + "observe");

  auto nonce = random_bytes(rng, 32);
  if (!nonce) return fail("host onboarding nonce", nonce.error());
  auto docs = detail::documents(*binary, deploy_line, observe_line);
  if (!docs) return fail(docs.error());
  if (stop.stop_requested()) return fail("host onboarding cancelled", ErrorKind::cancelled);

  const std::string dir = files::join(Root, in->ID);
  std::optional<store::Audit> replaced;
  if (auto previous = Store->PendingHost(in->ID); previous && lapsed(previous->Host, now)) {
    remove_lapsed_authority(dir, previous->Host);
    replaced = store::Audit{audit_id(crypto::sha256_hex("host.onboarding.expired_replaced\n" + previous->NonceDigest)),
                            in->OperatorID,
                            "host.onboarding.expired_replaced",
                            "host",
                            in->ID,
                            "Replaced a pending host whose onboarding window lapsed without a receipt",
                            now};
  } else if (!previous && !previous.error().is(ErrorKind::not_found)) {
    return fail(previous.error());
  }
  if (auto s = make_authority(dir); !s) return fail(s.error());
  if (auto s = write_keys(dir, comment, *deploy, *observe, rng); !s) {
    remove_authority(dir);
    return fail(s.error());
  }

  const std::string nonce_digest = crypto::sha256_bytes(*nonce);
  store::PendingHost host;
  host.ID = in->ID;
  host.Name = in->Name;
  host.Address = in->Address;
  host.Port = static_cast<int>(in->Port);
  host.OperatorID = in->OperatorID;
  host.DeployPublicKey = deploy_line;
  host.ObservePublicKey = observe_line;
  host.VostSHA256 = binary->SHA256;
  host.VostVersion = binary->Version;
  host.VostCommit = binary->Commit;
  host.VostGo = binary->Go;
  host.PolicySHA256 = docs->PolicySHA256;
  host.BootstrapSHA256 = docs->BootstrapSHA256;
  host.Status = "pending";
  host.CreatedAt = host.UpdatedAt = now;
  host.ExpiresAt = now + kPendingLifetime;
  store::Audit audit{audit_id(encoding::hex(nonce_digest)),
                     in->OperatorID,
                     "host.onboarding.created",
                     "host",
                     in->ID,
                     "Created a single-use bounded host bootstrap bundle",
                     now,
                     in->Evidence};
  if (audit.Evidence) audit.Evidence->SubjectID = in->ID;
  if (auto s = Store->SavePendingHost(host, nonce_digest, audit, replaced); !s) {
    remove_authority(dir);
    return fail(s.error());
  }

  Bundle b;
  b.HostID = in->ID;
  b.Address = in->Address;
  b.Port = host.Port;
  b.Nonce = encoding::base64url(*nonce);
  b.ExpiresAt = host.ExpiresAt;
  b.Bootstrap = std::move(docs->Bootstrap);
  return b;
}

Status Service::ImportReceipt(std::stop_token stop, std::string_view operator_id, std::string_view host_id,
                              std::string_view receipt_bytes) const {
  if (auto s = detail::check_service(*this); !s) return s;
  if (!IsHostID(host_id) || operator_id.empty() || operator_id.size() > 128 || receipt_bytes.empty() ||
      receipt_bytes.size() > kMaxReceiptBytes)
    return fail(std::string(kReceiptInput), ErrorKind::invalid);
  auto receipt = DecodeReceipt(receipt_bytes);
  if (!receipt) return fail(receipt.error());

  auto stored = Store->PendingHost(host_id);
  if (!stored) return fail(stored.error());
  const store::PendingHost& host = stored->Host;
  if (host.Status != "pending") return fail(std::string(kReceiptStale), ErrorKind::stale);

  auto nonce = encoding::decode_base64url(receipt->Nonce);
  if (!nonce || nonce->size() != 32) return fail(std::string(kNonceInvalid), ErrorKind::invalid);
  const bool matches = crypto::constant_time_equal(crypto::sha256_bytes(*nonce), stored->NonceDigest) &&
                       receipt->SchemaVersion == 1 && receipt->VostSHA256 == host.VostSHA256 &&
                       receipt->VostVersion == host.VostVersion && receipt->VostCommit == host.VostCommit &&
                       receipt->VostGo == host.VostGo && receipt->PolicySHA256 == host.PolicySHA256 &&
                       receipt->BootstrapSHA256 == host.BootstrapSHA256;
  if (!matches) return fail(std::string(kMismatch), ErrorKind::invalid);

  const Time now = or_system(Now)();
  if (receipt->CreatedAt == Time{} || receipt->CreatedAt > now + kClockSkew ||
      receipt->CreatedAt < host.CreatedAt - kClockSkew || now > host.ExpiresAt)
    return fail(std::string(kOutsideWindow), ErrorKind::stale);

  auto key = sshclient::ParseAuthorizedKey(receipt->HostPublicKey);
  if (!key || key->Type != sshclient::kEd25519 || !sshclient::Ed25519FromBlob(key->Blob))
    return fail(std::string(kHostKeyInvalid), ErrorKind::invalid);
  const std::string canonical = sshclient::AuthorizedKeyText(key->Type, key->Blob);
  const std::string digest = crypto::sha256_hex(EncodeReceipt(*receipt));
  if (stop.stop_requested()) return fail("host receipt import cancelled", ErrorKind::cancelled);

  // Another import of the same receipt may be running: the temporary name is exclusive,
  // and the pin is installed only where none exists, so neither call touches the other's file.
  const std::string dir = files::join(Root, host.ID);
  const std::string temp = files::join(dir, ".known_hosts-" + digest);
  const std::string pinned = files::join(dir, kKnownHosts);
  const std::string line = sshclient::KnownHostPattern(host.Address, host.Port) + " " + canonical + "\n";
  if (auto s = files::write_exclusive(temp, line, 0600); !s) return fail(kNotInstalled, s.error());
  auto mine = files::examine(temp);
  Status installed = mine ? install_no_replace(temp, pinned) : Status(fail(mine.error()));
  if (!installed) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
      errorlog::Report("host key temporary not removed", files::errno_error("unlink", temp, errno));
    // A pin of exactly this line is what an import interrupted before its record left, or
    // what a concurrent import of this receipt installed: the record decides either way.
    if (!pinned_already(pinned, line)) return fail(kNotInstalled, installed.error());
    mine = fail("host key pinned before this import", ErrorKind::conflict);
  }
  if (auto s = files::sync_directory(dir); !s) errorlog::Report("host key directory not synced", s.error());

  store::Audit audit{audit_id(digest),
                     std::string(operator_id),
                     "host.onboarding.receipt_imported",
                     "host",
                     host.ID,
                     "Pinned the host key and verified the installed Vost and policy identities",
                     now};
  if (auto s = Store->ImportHostReceipt(host.ID, stored->NonceDigest, canonical, digest, now, audit); !s) {
    // Only the pin this call installed goes; nothing can have replaced it meanwhile. It stays
    // when a concurrent import of this same receipt, which took the pin as its own, was recorded.
    auto record = Store->PendingHost(host.ID);
    const bool recorded = record && record->Host.Status == "receipt_imported" && record->Host.ReceiptDigest == digest;
    auto now_pinned = files::examine(pinned);
    if (mine && !recorded && now_pinned && same_file(*now_pinned, *mine)) {
      if (::unlink(pinned.c_str()) != 0)
        errorlog::Report("refused host key not removed", files::errno_error("unlink", pinned, errno));
      else if (auto synced = files::sync_directory(dir); !synced)
        errorlog::Report("host key directory not synced", synced.error());
    }
    return fail(s.error());
  }
  return {};
}

}  // namespace vost::onboarding
