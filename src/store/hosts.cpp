// Pending hosts of onboarding: created "pending", moved once to "receipt_imported".
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {

// nonce_digest comes first at index 0 so read can keep it beside the host instead of inside it.
constexpr std::string_view kColumns =
    "SELECT nonce_digest, id, name, address, port, operator_id, deploy_public_key, observe_public_key, vost_sha256, "
    "vost_version, vost_commit, vost_go, policy_sha256, bootstrap_sha256, host_public_key, receipt_digest, status, "
    "created_at, expires_at, updated_at FROM vc_pending_hosts ";

StoredPendingHost read(const sqlite::Row& r) {
  StoredPendingHost out;
  out.NonceDigest = r.blob(0);
  auto& h = out.Host;
  h.ID = r.text(1);
  h.Name = r.text(2);
  h.Address = r.text(3);
  // Narrowed to int; valid held writes to 1 to 65535.
  h.Port = static_cast<int>(r.integer(4));
  h.OperatorID = r.text(5);
  h.DeployPublicKey = r.text(6);
  h.ObservePublicKey = r.text(7);
  h.VostSHA256 = r.text(8);
  h.VostVersion = r.text(9);
  h.VostCommit = r.text(10);
  h.VostGo = r.text(11);
  h.PolicySHA256 = r.text(12);
  h.BootstrapSHA256 = r.text(13);
  h.HostPublicKey = r.text(14);
  h.ReceiptDigest = r.text(15);
  h.Status = r.text(16);
  h.CreatedAt = time_of(r.integer(17));
  h.ExpiresAt = time_of(r.integer(18));
  h.UpdatedAt = time_of(r.integer(19));
  return out;
}

// Accepts only a new "pending" host expiring after creation; HostPublicKey and ReceiptDigest are
// not checked here, since ImportHostReceipt fills them in later.
bool valid(const store::PendingHost& h) {
  return bytes(h.ID, 1, 64) && bytes(h.Name, 1, 80) && bytes(h.Address, 1, 255) && h.Port >= 1 && h.Port <= 65535 &&
         bytes(h.OperatorID, 1, 128) && bytes(h.DeployPublicKey, 1, 512) && bytes(h.ObservePublicKey, 1, 512) &&
         is_digest(h.VostSHA256) && bytes(h.VostVersion, 1, 128) && bytes(h.VostCommit, 1, 64) &&
         bytes(h.VostGo, 1, 32) && is_digest(h.PolicySHA256) && is_digest(h.BootstrapSHA256) &&
         h.Status == "pending" && is_set(h.CreatedAt) && later(h.ExpiresAt, h.CreatedAt) && is_set(h.UpdatedAt);
}

}  // namespace

// replaced is an audit for a lapsed row this save removes; it is validated up front but written
// only when such a row is deleted.
Status Store::SavePendingHost(const store::PendingHost& h, std::string_view nonce_digest, const Audit& audit,
                              const std::optional<Audit>& replaced) {
  if (!valid(h) || !is_secret_digest(nonce_digest) || !valid_audit(audit) || (replaced && !valid_audit(*replaced)))
    return invalid("invalid pending host");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // A row counts as lapsed when expires_at is at or before the new CreatedAt: one expiring at 1000
  // against a new creation at 1000 is deleted, while one expiring at 1001 stays.
  return write_with_audit(c, audit, [&]() -> Status {
    // A lapsed creation frees its host id; an unexpired or imported one keeps it.
    auto lapsed = c.run("DELETE FROM vc_pending_hosts WHERE id = ? AND status = 'pending' AND expires_at <= ?",
                        {h.ID, secs(h.CreatedAt)});
    if (!lapsed) return fail(lapsed.error());
    // Without replaced, a lapsed row is still deleted but no audit of its removal is written.
    if (*lapsed == 1 && replaced)
      if (auto s = insert_audit(c, *replaced); !s) return s;
    // Status is inserted as 'pending' whatever h carries, though valid already requires it.
    auto r = c.run(
        "INSERT INTO vc_pending_hosts (id, name, address, port, operator_id, nonce_digest, deploy_public_key, "
        "observe_public_key, vost_sha256, vost_version, vost_commit, vost_go, policy_sha256, bootstrap_sha256, "
        "host_public_key, receipt_digest, status, created_at, expires_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?)",
        {h.ID, h.Name, h.Address, h.Port, h.OperatorID, sqlite::Blob{nonce_digest}, h.DeployPublicKey,
         h.ObservePublicKey, h.VostSHA256, h.VostVersion, h.VostCommit, h.VostGo, h.PolicySHA256, h.BootstrapSHA256,
         h.HostPublicKey, h.ReceiptDigest, secs(h.CreatedAt), secs(h.ExpiresAt), secs(h.UpdatedAt)});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<StoredPendingHost> Store::PendingHost(std::string_view id) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  StoredPendingHost out;
  auto found = (*lease)->first(std::string(kColumns) + "WHERE id = ?", {id}, [&](const sqlite::Row& r) { out = read(r); });
  if (!found) return fail(found.error());
  // not_found when no row has the id.
  if (!*found) return not_found("pending host");
  return out;
}

Result<std::vector<store::PendingHost>> Store::PendingHosts(int limit) {
  if (!valid_limit(limit, 100)) return invalid("invalid pending host query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::vector<store::PendingHost> out;
  auto s = (*lease)->each(std::string(kColumns) + "ORDER BY updated_at DESC, id DESC LIMIT ?", {limit},
                          [&](const sqlite::Row& r) -> Status {
                            // Listings drop the nonce digest and keep only the host.
                            out.push_back(read(r).Host);
                            return {};
                          });
  if (!s) return fail(s.error());
  return out;
}

// Consumes a pending host once: the nonce digest must match, the row must still be 'pending', and
// it must be unexpired at imported_at.
Status Store::ImportHostReceipt(std::string_view id, std::string_view nonce_digest, std::string_view host_public_key,
                                std::string_view receipt_digest, Time imported_at, const Audit& audit) {
  // receipt_digest is checked only for a length of 64, not with is_digest.
  if (!bytes(id, 1, 64) || !is_secret_digest(nonce_digest) || !bytes(host_public_key, 1, 512) ||
      receipt_digest.size() != 64 || !is_set(imported_at) || !valid_audit(audit))
    return invalid("invalid host receipt");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return write_with_audit(c, audit, [&] {
    // Every condition sits in one UPDATE, so check and change happen together; with expires_at
    // 1000 and imported_at 1000, or after an earlier import, no row changes and the single
    // combined message is returned.
    return exactly_one(
        c.run("UPDATE vc_pending_hosts SET host_public_key = ?, receipt_digest = ?, status = 'receipt_imported', "
              "updated_at = ? WHERE id = ? AND nonce_digest = ? AND status = 'pending' AND expires_at > ?",
              {host_public_key, receipt_digest, secs(imported_at), id, sqlite::Blob{nonce_digest}, secs(imported_at)}),
        "host receipt is stale, expired, or already consumed");
  });
}

}  // namespace vost::store
