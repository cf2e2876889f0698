// The metrics scrape's counts: a handful of aggregate reads on one connection, each cut off
// at the caller's deadline so that a busy database delays a scrape but never holds it.
#include "store/gauges.hpp"

#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {

// Clears the connection's deadline however the read ends: the pool hands it out again.
struct DeadlineScope {
  sqlite::Connection& c;
  ~DeadlineScope() { c.set_deadline(std::nullopt); }
};

// two_keys picks the row shape: key, status and count, or key and count with Status left empty.
Status counts(sqlite::Connection& c, std::string_view sql, std::vector<Gauges::Count>& out, bool two_keys) {
  return c.each(sql, {}, [&](const sqlite::Row& r) -> Status {
    if (two_keys) out.push_back({r.text(0), r.text(1), r.integer(2)});
    else out.push_back({r.text(0), "", r.integer(1)});
    return {};
  });
}

}  // namespace

// All reads share the one deadline set below; the first read that fails, a late one included,
// returns its error and the gauges gathered so far are dropped.
Result<Gauges> Store::ReadGauges(std::chrono::steady_clock::duration deadline) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  c.set_deadline(std::chrono::steady_clock::now() + deadline);
  // Declared after lease, so it is destroyed first: the deadline is cleared before the connection
  // goes back to the pool, on every return path below.
  DeadlineScope scope{c};
  Gauges g;
  if (auto s = counts(c,
                      "SELECT action, status, COUNT(*) FROM vc_operations "
                      "WHERE status IN ('succeeded', 'failed', 'invalidated') GROUP BY action, status",
                      g.Operations, true);
      !s)
    return fail(s.error());
  // COUNT(*) without GROUP BY always yields one row; MIN is NULL when none executes, which leaves
  // OldestExecuting unset.
  auto executing = c.first("SELECT COUNT(*), MIN(updated_at) FROM vc_operations WHERE status = 'executing'", {},
                           [&](const sqlite::Row& r) {
                             g.Executing = r.integer(0);
                             g.OldestExecuting = time_of(r.optional_integer(1));
                           });
  if (!executing) return fail(executing.error());
  if (auto s = counts(c, "SELECT status, COUNT(*) FROM vc_build_jobs GROUP BY status", g.Jobs, false); !s)
    return fail(s.error());
  auto queued = c.first("SELECT MIN(created_at) FROM vc_build_jobs WHERE status = 'queued'", {},
                        [&](const sqlite::Row& r) { g.OldestQueued = time_of(r.optional_integer(0)); });
  if (!queued) return fail(queued.error());
  if (auto s = counts(c, "SELECT status, COUNT(*) FROM vc_workers GROUP BY status", g.Workers, false); !s)
    return fail(s.error());
  // COALESCE sorts never-seen workers as 0, so they come ahead of every seen one among the
  // stalest.
  auto beats = c.each(
      "SELECT id, name, last_seen_at FROM vc_workers WHERE status = 'active' "
      "ORDER BY COALESCE(last_seen_at, 0) ASC, id ASC LIMIT ?",
      {kMaxWorkerBeats}, [&](const sqlite::Row& r) -> Status {
        g.Beats.push_back({r.text(0), r.text(1), time_of(r.optional_integer(2))});
        return {};
      });
  if (!beats) return fail(beats.error());
  return g;
}

}  // namespace vost::store
