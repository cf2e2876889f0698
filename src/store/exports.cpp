// Export cursors: how far each sink has shipped the event log.
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

Result<std::int64_t> Store::ExportCursor(std::string_view sink) {
  if (!bytes(sink, 1, 64)) return invalid("invalid export sink");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::int64_t cursor = 0;
  auto r = (*lease)->first("SELECT cursor FROM vc_export_cursors WHERE sink = ?", {sink},
                           [&](const sqlite::Row& row) { cursor = row.integer(0); });
  if (!r) return fail(r.error());
  return cursor;
}

Status Store::SetExportCursor(std::string_view sink, std::int64_t expected, std::int64_t next, Time now) {
  if (!bytes(sink, 1, 64) || expected < 0 || next < expected || !is_set(now)) return invalid("invalid export cursor");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // One statement: a new sink is inserted; an existing one moves only from the expected offset.
  // Committed without waiting for the disk: a full sync per batch would cost more than
  // sending it. The commit is atomic and survives a crash of the process; a power loss may
  // take the cursor back to an earlier durable position, and the batches after it are then
  // sent again, which at-least-once delivery allows.
  return exactly_one((*lease)->run_unsynced("INSERT INTO vc_export_cursors (sink, cursor, updated_at) VALUES (?, ?, ?) "
                                            "ON CONFLICT (sink) DO UPDATE SET cursor = excluded.cursor, "
                                            "updated_at = excluded.updated_at WHERE vc_export_cursors.cursor = ?",
                                            {sink, next, secs(now), expected}),
                     "export cursor changed concurrently");
}

}  // namespace vost::store
