#pragma once
// Hash chains over append-only audit tables. Each audit row gets a link in a table of its own:
// SHA-256 over a fixed prefix, the table's name, the previous link's hash and the row's
// canonical bytes. Rewriting, removing or reordering rows in the file then breaks the chain.
// Anyone holding the file can still recompute a whole chain, so the head (count and hash)
// is what an operator records elsewhere to tie the trail to a moment.
//
// Canonical bytes of a row: for each column in the declared order, one tag byte ('N' null,
// 'I' integer, 'R' real, 'T' text, 'B' blob), then for integers 8 bytes big-endian, for the
// others an 8-byte big-endian length and the bytes (a real as its SQLite text form). The
// storage class is part of it, so 5 and '5' differ.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace vost::auditchain {

// An audit table and the table holding its links. The audit table has TEXT `id` and INTEGER
// `created_at` columns; `columns` lists every column hashed, in order. All names are fixed
// schema text, never input.
struct Table {
  std::string_view audit;
  std::string_view chain;
  std::span<const std::string_view> columns;
};

// Creates the link table with its append-only triggers where absent, inside the caller's
// migration transaction. A table that did not exist yet starts by linking every row already
// in the audit table in (created_at, id) order, so an upgraded file is chained from its
// first row; the chain vouches for those rows only from that moment.
Status Install(sqlite::Connection& c, const Table& t);

// Links the audit row with this id after the current head. Runs inside the caller's write
// transaction (BEGIN IMMEDIATE holds the write lock before the head is read, so two writers
// cannot fork the chain); outside a transaction it refuses.
Status Append(sqlite::Connection& c, const Table& t, std::string_view audit_id);

struct Break {
  std::int64_t seq = 0;  // the link's position; 0 for a row that has no link
  std::string audit_id;
  // "missing": the linked row is gone; "altered": the row or the link does not hash to the
  // stored value (edited, reordered, or an earlier link removed); "gap": links are missing
  // before this one; "unchained": an audit row with no link.
  std::string problem;
};

struct Verdict {
  bool installed = false;   // the link table exists
  std::int64_t links = 0;   // links walked
  std::int64_t head_seq = 0;
  std::string head_hash;    // hex of the last link's stored hash; empty for an empty chain
  std::optional<Break> broken;
  bool intact() const { return installed && !broken; }
};

// Walks the chain from the first link, or only the last `window` links (trusting the stored
// hash just before them) when window is set; then looks for audit rows without a link (in a
// window, those created no earlier than the window's first row). Reads only.
Result<Verdict> Verify(sqlite::Connection& c, const Table& t, std::optional<std::int64_t> window = std::nullopt);

}  // namespace vost::auditchain
