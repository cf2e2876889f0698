/*
 * Applies a Migration inside one transaction. The body runs the create statements, adds each
 * listed column a table lacks, and records the versions that are always applied. It then runs
 * every one-shot step whose version is not yet in the ledger, records it, and finally calls
 * finish. Any failure returns early from the transaction body.
 */
#include "platform/sqlite/migrate.hpp"

#include <string>

namespace vost::sqlite {

namespace {

Status add_missing(Connection& c, const AddedColumn& col) {
  bool present = false;
  auto probe = c.first("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {col.table, col.name},
                       [&](const Row&) { present = true; });
  if (!probe) return fail(probe.error());
  if (present) return {};
  // Names cannot be bound as parameters, so the statement is built from the column's text.
  std::string sql = "ALTER TABLE " + std::string(col.table) + " ADD COLUMN " + std::string(col.name) + " " +
                    std::string(col.definition);
  return c.exec(sql);
}

}  // namespace

Status Migrate(Connection& c, const Migration& m) {
  const std::string ledger(m.ledger);
  // INSERT OR IGNORE lets every run record versions that are already present without a conflict.
  const std::string record =
      "INSERT OR IGNORE INTO " + ledger + " (version, applied_at) VALUES (?, CAST(strftime('%s', 'now') AS INTEGER))";
  const std::string applied = "SELECT 1 FROM " + ledger + " WHERE version = ?";
  return c.transaction([&]() -> Status {
    // create runs first because it makes the ledger that the later inserts and queries use.
    for (std::string_view sql : m.create)
      if (auto s = c.exec(sql); !s) return s;
    for (const AddedColumn& col : m.columns)
      if (auto s = add_missing(c, col); !s) return s;
    for (int version : m.versions)
      if (auto r = c.run(record, {version}); !r) return fail(r.error());
    for (const OneShot& step : m.once) {
      auto done = c.first(applied, {step.version}, [](const Row&) {});
      if (!done) return fail(done.error());
      if (*done) continue;
      for (std::string_view sql : step.statements)
        if (auto s = c.exec(sql); !s) return s;
      if (auto r = c.run(record, {step.version}); !r) return fail(r.error());
    }
    if (m.finish) return m.finish(c);
    return {};
  });
}

}  // namespace vost::sqlite
