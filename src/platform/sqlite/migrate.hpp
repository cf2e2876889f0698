#pragma once
// One migration runner for every schema on the database file: idempotent creation, columns
// added where an older file lacks them, one-shot steps guarded by their version row, and the
// applied versions recorded in the schema's ledger table. All of it is one transaction.
#include <functional>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace vost::sqlite {

struct AddedColumn {
  std::string_view table, name, definition;
};

// Statements that run once, when their version is not yet in the ledger.
struct OneShot {
  int version;
  std::span<const std::string_view> statements;
};

// Every name and statement is fixed text of the schema, never input.
struct Migration {
  std::string_view ledger;                      // table of (version, applied_at); created by `create`
  std::span<const std::string_view> create;     // CREATE ... IF NOT EXISTS, in order
  std::span<const AddedColumn> columns;         // added when missing
  std::span<const int> versions;                // recorded as applied on every run
  std::span<const OneShot> once;                // run in order, then recorded
  std::function<Status(Connection&)> finish;    // last, in the same transaction, when set
};

Status Migrate(Connection& c, const Migration& m);

}  // namespace vost::sqlite
