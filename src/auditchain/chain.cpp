/*
 * Keeps and checks a SHA-256 chain over the rows of an audit table, stored as (seq, audit_id,
 * hash) rows in a separate link table. Install creates that table with triggers that abort updates
 * and deletes on it, and when it first creates the table it links every existing audit row. Append
 * then adds one link per new row inside the caller's transaction. Each link hashes the previous
 * link's hash with the row's tagged column bytes through link. Because head supplies the starting
 * seq and hash to Append, link_all and Verify, all three extend from the same point. Verify
 * recomputes the links in seq order and then looks for audit rows that no link names.
 */
#include "auditchain/chain.hpp"

#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"

namespace vost::auditchain {

namespace {

constexpr std::string_view kDomain = "vost audit chain 1";
// Thirty-two zero bytes serve as the "previous hash" before the first link and as the hash of an
// empty chain.
const std::string kZero(32, '\0');

std::unexpected<Error> chain_error(std::string_view what) { return fail("audit chain: " + std::string(what)); }
std::unexpected<Error> chain_error(const Error& cause) { return fail("audit chain", cause); }

// Joins the columns with ", ", prefixing each one: prefix "a." over id and created_at gives "a.id,
// a.created_at".
std::string names(const Table& t, std::string_view prefix) {
  std::string out;
  for (std::string_view col : t.columns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += col;
  }
  return out;
}

void put_u64(std::string& out, std::uint64_t v) {
  // Writes the most significant byte first, so 258 becomes 00 00 00 00 00 00 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_bytes(std::string& out, char tag, std::string_view bytes) {
  out.push_back(tag);
  put_u64(out, bytes.size());
  out.append(bytes);
}

// The link hash of the row whose columns start at `first` in r.
std::string link(const Table& t, std::string_view prev, const sqlite::Row& r, int first) {
  // The domain text and the audit table name, each followed by NUL, open every hash. The same row
  // therefore hashes differently in another table.
  std::string in(kDomain);
  in.push_back('\0');
  in.append(t.audit);
  in.push_back('\0');
  in.append(prev);
  for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) {
    int col = first + i;
    switch (r.kind(col)) {
      case sqlite::Row::Kind::null: in.push_back('N'); break;
      case sqlite::Row::Kind::integer:
        in.push_back('I');
        // A negative integer is hashed as the 8 bytes of its two's-complement bit pattern.
        put_u64(in, static_cast<std::uint64_t>(r.integer(col)));
        break;
      case sqlite::Row::Kind::real: put_bytes(in, 'R', r.text(col)); break;
      case sqlite::Row::Kind::text: put_bytes(in, 'T', r.text(col)); break;
      case sqlite::Row::Kind::blob: put_bytes(in, 'B', r.blob(col)); break;
    }
  }
  return crypto::sha256_bytes(in);
}

struct Head {
  std::int64_t seq = 0;
  std::string hash = kZero;
};

// When no link matches, the callback never runs and the Head keeps seq 0 and kZero, which is where
// an empty chain or window starts.
Result<Head> head(sqlite::Connection& c, const Table& t, std::string_view where = "", sqlite::Params params = {}) {
  Head h;
  std::string sql = "SELECT seq, hash FROM " + std::string(t.chain) + std::string(where) + " ORDER BY seq DESC LIMIT 1";
  auto found = c.first(sql, params, [&](const sqlite::Row& r) {
    h.seq = r.integer(0);
    h.hash = r.blob(1);
  });
  if (!found) return fail(found.error());
  return h;
}

Result<bool> installed(sqlite::Connection& c, const Table& t) {
  auto found = c.first("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {t.chain}, [](const sqlite::Row&) {});
  if (!found) return fail(found.error());
  return *found;
}

// Links every row not linked yet, in (created_at, id) order.
Status link_all(sqlite::Connection& c, const Table& t) {
  auto h = head(c, t);
  if (!h) return fail(h.error());
  std::string insert = "INSERT INTO " + std::string(t.chain) + " (seq, audit_id, hash) VALUES (?, ?, ?)";
  // Links are collected first: the insert would otherwise run inside the select's walk.
  std::vector<std::pair<std::string, std::string>> links;
  std::string prev = h->hash;
  auto s = c.each("SELECT " + names(t, "") + " FROM " + std::string(t.audit) + " ORDER BY created_at, id", {},
                  [&](const sqlite::Row& r) -> Status {
                    prev = link(t, prev, r, 0);
                    // Column 0 is taken as the audit id, so `columns` must list id first. Verify
                    // relies on the same position.
                    links.emplace_back(r.text(0), prev);
                    return {};
                  });
  if (!s) return s;
  // Sequence numbers continue from the current head, one per collected link.
  std::int64_t seq = h->seq;
  for (const auto& [id, hash] : links)
    if (auto r = c.run(insert, {++seq, id, sqlite::Blob{hash}}); !r) return fail(r.error());
  return {};
}

}  // namespace

Status Install(sqlite::Connection& c, const Table& t) {
  auto present = installed(c, t);
  if (!present) return chain_error(present.error());
  const std::string chain(t.chain);
  // Existing rows are linked only when the table is created here. A table that is already present
  // is never relinked.
  if (!*present) {
    auto s = c.exec("CREATE TABLE " + chain +
                    " (\n  seq INTEGER PRIMARY KEY,\n  audit_id TEXT NOT NULL UNIQUE,\n"
                    "  hash BLOB NOT NULL CHECK (length(hash) = 32))");
    if (!s) return chain_error(s.error());
    if (auto linked = link_all(c, t); !linked) return chain_error(linked.error());
  }
  // The triggers are guarded by IF NOT EXISTS, so they are created on every call. Installing again
  // therefore succeeds and adds nothing.
  for (std::string_view op : {"UPDATE", "DELETE"}) {
    std::string name = chain + "_no_" + (op == "UPDATE" ? "update" : "delete");
    auto s = c.exec("CREATE TRIGGER IF NOT EXISTS " + name + " BEFORE " + std::string(op) + " ON " + chain +
                    "\nBEGIN SELECT RAISE(ABORT, 'audit events are append-only'); END");
    if (!s) return chain_error(s.error());
  }
  return {};
}

Status Append(sqlite::Connection& c, const Table& t, std::string_view audit_id) {
  // The head is read and then extended, so both steps must happen under the caller's transaction.
  if (!c.in_transaction()) return chain_error("append outside a transaction");
  auto h = head(c, t);
  if (!h) return chain_error(h.error());
  std::string hash;
  auto found = c.first("SELECT " + names(t, "") + " FROM " + std::string(t.audit) + " WHERE id = ?", {audit_id},
                       [&](const sqlite::Row& r) { hash = link(t, h->hash, r, 0); });
  if (!found) return chain_error(found.error());
  // An id that matches no audit row adds no link and fails with "audit row not found".
  if (!*found) return chain_error("audit row not found");
  auto r = c.run("INSERT INTO " + std::string(t.chain) + " (seq, audit_id, hash) VALUES (?, ?, ?)",
                 {h->seq + 1, audit_id, sqlite::Blob{hash}});
  if (!r) return chain_error(r.error());
  return {};
}

Result<Verdict> Verify(sqlite::Connection& c, const Table& t, std::optional<std::int64_t> window) {
  Verdict v;
  auto present = installed(c, t);
  if (!present) return chain_error(present.error());
  v.installed = *present;
  if (!v.installed) return v;
  const std::string chain(t.chain), audit(t.audit);

  auto last = head(c, t);
  if (!last) return chain_error(last.error());
  v.head_seq = last->seq;
  if (last->seq > 0) v.head_hash = encoding::hex(last->hash);

  // Where the walk starts and the hash it trusts before that.
  std::int64_t start = 1;
  std::string prev = kZero;
  // A window applies only when it is positive and shorter than the chain. With head 10 and window
  // 3, the walk starts at 8 and trusts link 7's hash. A window of 10 gives 10 - 10 = 0, so the
  // whole chain is walked.
  if (window && *window > 0 && last->seq - *window >= 1) {
    start = last->seq - *window + 1;
    auto before = head(c, t, " WHERE seq < ?", {start});
    if (!before) return chain_error(before.error());
    prev = before->hash;
  }

  std::int64_t expected = start;
  std::optional<std::int64_t> window_from;  // created_at of the first linked row walked
  auto s = c.each(
      "SELECT c.seq, c.audit_id, c.hash, a.id IS NOT NULL, a.created_at, " + names(t, "a.") + " FROM " + chain +
          " c LEFT JOIN " + audit + " a ON a.id = c.audit_id WHERE c.seq >= ? ORDER BY c.seq",
      {start}, [&](const sqlite::Row& r) -> Status {
        // After the first break, the remaining rows are skipped but the callback still returns
        // success, so the walk ends normally with that break kept.
        if (v.broken) return {};
        ++v.links;
        std::int64_t seq = r.integer(0);
        std::string id = r.text(1);
        // Sequence numbers must run without gaps from start. A missing number is reported at the
        // first link found after it.
        if (seq != expected) {
          v.broken = Break{seq, id, "gap"};
          return {};
        }
        expected = seq + 1;
        // Column 3 is "a.id IS NOT NULL". It is 0 when the LEFT JOIN found no audit row for this
        // link.
        if (r.integer(3) == 0) {
          v.broken = Break{seq, id, "missing"};
          return {};
        }
        if (!window_from) window_from = r.integer(4);
        // The hashed columns begin at result column 5, after seq, audit_id, hash, the presence
        // flag and created_at.
        prev = link(t, prev, r, 5);
        // A link counts as altered when its recomputed hash differs from the stored one, or when
        // the row's first hashed column is not the audit_id the link names.
        if (prev != r.blob(2) || r.text(5) != id) v.broken = Break{seq, id, "altered"};
        return {};
      });
  if (!s) return chain_error(s.error());
  if (v.broken) return v;

  // Rows the chain does not know. A window looks only at rows as recent as its first link.
  std::string unlinked = "SELECT a.id FROM " + audit + " a WHERE NOT EXISTS (SELECT 1 FROM " + chain +
                         " c WHERE c.audit_id = a.id)";
  const std::string order = " ORDER BY a.created_at, a.id LIMIT 1";
  auto unchained = [&](const sqlite::Row& r) { v.broken = Break{0, r.text(0), "unchained"}; };
  // Inside a window, only rows created at or after the first walked row's created_at are searched,
  // with 0 if none was walked. Only the oldest unchained row is reported, with seq 0.
  auto found = start > 1 ? c.first(unlinked + " AND a.created_at >= ?" + order, {window_from.value_or(0)}, unchained)
                         : c.first(unlinked + order, {}, unchained);
  if (!found) return chain_error(found.error());
  return v;
}

}  // namespace vost::auditchain
