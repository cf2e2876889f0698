// Machine credentials. The token digest is kept beside the record and never inside it.
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {

// token_digest comes first, at index 0, apart from the record's own columns, so read can store it
// beside the credential rather than in it.
constexpr std::string_view kColumns =
    "SELECT token_digest, id, name, scopes_json, target_grants_json, created_at, expires_at, last_used_at, "
    "revoked_at FROM vc_machine_credentials ";

// Checks both the entry count, min to max inclusive, and each entry's length, 1 to 64.
bool valid_entries(const std::vector<std::string>& items, std::size_t min, std::size_t max) {
  if (items.size() < min || items.size() > max) return false;
  for (const auto& s : items)
    if (!bytes(s, 1, 64)) return false;
  return true;
}

// Needs 1 to 16 scopes, allows 0 to 256 target grants and requires expiry after creation;
// LastUsedAt and RevokedAt are not checked and are stored through nullable.
bool valid(const store::MachineCredential& m) {
  return bytes(m.ID, 1, 64) && bytes(m.Name, 1, 64) && valid_entries(m.Scopes, 1, 16) &&
         valid_entries(m.TargetGrants, 0, 256) && is_set(m.CreatedAt) && later(m.ExpiresAt, m.CreatedAt);
}

// Both encoded lists must decode, or the whole row is refused; last_used_at and revoked_at may be
// NULL and are read through optional_integer.
Result<StoredMachineCredential> read(const sqlite::Row& r) {
  StoredMachineCredential out;
  out.TokenDigest = r.blob(0);
  auto& m = out.Credential;
  m.ID = r.text(1);
  m.Name = r.text(2);
  auto scopes = decode_strings(r.blob(3));
  auto grants = decode_strings(r.blob(4));
  if (!scopes || !grants) return refuse("corrupt machine credential");
  m.Scopes = std::move(*scopes);
  m.TargetGrants = std::move(*grants);
  m.CreatedAt = time_of(r.integer(5));
  m.ExpiresAt = time_of(r.integer(6));
  m.LastUsedAt = time_of(r.optional_integer(7));
  m.RevokedAt = time_of(r.optional_integer(8));
  return out;
}

}  // namespace

Status Store::SaveMachineCredential(const store::MachineCredential& m, std::string_view token_digest,
                                    const Audit& audit) {
  if (!valid(m) || !is_secret_digest(token_digest) || !valid_audit(audit)) return invalid("invalid machine credential");
  // Both lists are encoded before a connection is leased.
  std::string scopes = encode_strings(m.Scopes), grants = encode_strings(m.TargetGrants);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return write_with_audit(c, audit, [&]() -> Status {
    auto r = c.run(
        "INSERT INTO vc_machine_credentials (id, name, token_digest, scopes_json, target_grants_json, created_at, "
        "expires_at, last_used_at, revoked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {m.ID, m.Name, sqlite::Blob{token_digest}, sqlite::Blob{scopes}, sqlite::Blob{grants}, secs(m.CreatedAt),
         secs(m.ExpiresAt), nullable(m.LastUsedAt), nullable(m.RevokedAt)});
    if (r) return {};
    // Names are chosen by operators and do collide; identifiers and digests are random.
    if (r.error().is(ErrorKind::conflict)) {
      // The conflict is checked against the name alone: only when a row with that name exists does
      // the caller get the specific message, and a failed or empty lookup returns the insert's own
      // error.
      auto taken = c.first("SELECT 1 FROM vc_machine_credentials WHERE name = ?", {m.Name}, [](const sqlite::Row&) {});
      if (taken && *taken) return refuse("machine credential name is already in use", ErrorKind::conflict);
    }
    return fail(r.error());
  });
}

Result<StoredMachineCredential> Store::MachineCredential(std::string_view id) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // Starts as not found; a matching row replaces it with read's result, which may be a refusal.
  Result<StoredMachineCredential> out = not_found("machine credential");
  auto found = (*lease)->first(std::string(kColumns) + "WHERE id = ?", {id}, [&](const sqlite::Row& r) { out = read(r); });
  if (!found) return fail(found.error());
  return out;
}

Result<std::vector<store::MachineCredential>> Store::MachineCredentials(int limit) {
  if (!valid_limit(limit, 100)) return invalid("invalid machine credential query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::vector<store::MachineCredential> out;
  auto s = (*lease)->each(std::string(kColumns) + "ORDER BY created_at DESC, id DESC LIMIT ?", {limit},
                          [&](const sqlite::Row& r) -> Status {
                            auto m = read(r);
                            if (!m) return fail(m.error());
                            // Listings drop the token digest and keep only the credential.
                            out.push_back(std::move(m->Credential));
                            return {};
                          });
  if (!s) return fail(s.error());
  return out;
}

// Touches only a live credential, unrevoked and expiring strictly after now: with expires_at 1000
// and now 1000 no row changes and exactly_one reports it unavailable. No audit is written.
Status Store::TouchMachineCredential(std::string_view id, Time now) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return exactly_one((*lease)->run("UPDATE vc_machine_credentials SET last_used_at = ? "
                                   "WHERE id = ? AND revoked_at IS NULL AND expires_at > ?",
                                   {secs(now), id, secs(now)}),
                     "machine credential unavailable");
}

Status Store::RevokeMachineCredential(std::string_view id, Time now, const Audit& audit) {
  if (!bytes(id, 1, 64) || !is_set(now) || !valid_audit(audit)) return invalid("invalid machine credential revocation");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return write_with_audit(c, audit, [&] {
    // revoked_at IS NULL makes revocation once-only: a second call changes no row, reports the
    // credential unavailable and keeps the first revocation time.
    return exactly_one(
        c.run("UPDATE vc_machine_credentials SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", {secs(now), id}),
        "machine credential unavailable");
  });
}

}  // namespace vost::store
