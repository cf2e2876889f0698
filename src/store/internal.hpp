#pragma once
// Shared by the console store's translation units: messages, record rules, conversions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/records.hpp"

namespace vost::store::detail {

// Every row of a query, each turned into a record by read.
template <class Read>
auto all(sqlite::Connection& c, std::string_view sql, sqlite::Params params, Read read)
    -> Result<std::vector<std::invoke_result_t<Read, const sqlite::Row&>>> {
  std::vector<std::invoke_result_t<Read, const sqlite::Row&>> out;
  auto s = c.each(sql, params, [&](const sqlite::Row& r) -> Status {
    out.push_back(read(r));
    return {};
  });
  if (!s) return fail(s.error());
  return out;
}

// "console store: <what>".
inline std::unexpected<Error> refuse(std::string_view what, ErrorKind kind = ErrorKind::other) {
  std::string m = "console store: ";
  m += what;
  return fail(std::move(m), kind);
}
inline std::unexpected<Error> invalid(std::string_view what) { return refuse(what, ErrorKind::invalid); }
inline std::unexpected<Error> not_found(std::string_view record) {
  return refuse(std::string(record) + " not found", ErrorKind::not_found);
}

inline bool bytes(std::string_view s, std::size_t min, std::size_t max) { return s.size() >= min && s.size() <= max; }
inline bool is_set(Time t) { return t != Time{}; }
inline std::int64_t secs(Time t) { return unix_seconds(t); }
inline Time time_of(std::int64_t s) { return from_unix_seconds(s); }
// NULL reads as the unset time.
inline Time time_of(std::optional<std::int64_t> s) { return s ? from_unix_seconds(*s) : Time{}; }
inline sqlite::Value nullable(Time t) { return is_set(t) ? sqlite::Value(secs(t)) : sqlite::Value(nullptr); }
// Later than, counted in the whole seconds the database holds.
inline bool later(Time a, Time b) { return secs(a) > secs(b); }

bool is_digest(std::string_view s);
inline bool empty_or_digest(std::string_view s) { return s.empty() || is_digest(s); }
inline bool is_secret_digest(std::string_view s) { return s.size() == 32; }
bool valid_json(std::string_view raw, std::size_t max);
bool valid_audit(const Audit& a);
bool valid_labels(const Labels& labels);
inline bool valid_limit(int limit, int max) { return limit >= 1 && limit <= max; }

// JSON arrays of strings (labels, scopes, target grants).
std::string encode_strings(const std::vector<std::string>& items);
std::optional<std::vector<std::string>> decode_strings(std::string_view raw);

// Inserts the audit row inside the caller's transaction.
Status insert_audit(sqlite::Connection& c, const Audit& a);

}  // namespace vost::store::detail

namespace vost::store::detail {

// Runs change and the audit insert in one transaction.
template <class F>
Status write_with_audit(sqlite::Connection& c, const Audit& a, F&& change) {
  return c.transaction([&]() -> Status {
    if (Status s = change(); !s) return s;
    return insert_audit(c, a);
  });
}

// A conditional update counts only when exactly one row changed.
// A conditional update that changed no row found another state: a refusal of kind stale,
// which callers tell apart from a database failure.
inline Status exactly_one(const Result<std::int64_t>& changed, std::string_view refusal) {
  if (!changed) return fail(changed.error());
  if (*changed != 1) return refuse(refusal, ErrorKind::stale);
  return {};
}

}  // namespace vost::store::detail

namespace vost::store::detail {

bool valid_worker(const Worker& w);

}  // namespace vost::store::detail
