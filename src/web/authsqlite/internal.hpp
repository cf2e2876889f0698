#pragma once
// Helpers shared by the account store's translation units.
#include <string_view>

#include "platform/sqlite/sqlite.hpp"
#include "web/auth/records.hpp"

namespace vost::authsqlite::detail {

// Columns read by read_user, in order; prefix them with a table alias where needed.
inline constexpr std::string_view kUserColumns =
    "u.id, u.username, u.email, u.display_name, u.status, u.created_at, u.updated_at, u.password_change_required";
inline constexpr int kUserColumnCount = 8;
auth::User read_user(const sqlite::Row& row, int first = 0);

// Validates and inserts an audit event inside the caller's transaction.
Status write_audit(sqlite::Connection& c, const auth::AuditEvent& e);

Result<auth::User> user_by_identifier(sqlite::Connection& c, std::string_view normalized);
Result<auth::User> user_by_id(sqlite::Connection& c, std::string_view id);

inline Time from_seconds(std::int64_t s) { return from_unix_seconds(s); }

}  // namespace vost::authsqlite::detail
