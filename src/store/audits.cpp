// The audit trail. Rows are only ever inserted (the schema's triggers refuse the rest).
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {
constexpr std::string_view kAuditColumns[] = {"id",          "actor_id", "action",    "resource_type",
                                              "resource_id", "summary",  "created_at"};
}  // namespace

// Names the event table, the chain table it is checked against and the columns above;
// VerifyAuditChain hands all three to auditchain::Verify.
const auditchain::Table kAuditChain{"vc_audit_events", "vc_audit_chain", kAuditColumns};

// window goes to auditchain::Verify unchanged; its meaning is set there, not here.
Result<auditchain::Verdict> Store::VerifyAuditChain(std::optional<std::int64_t> window) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return auditchain::Verify(**lease, kAuditChain, window);
}

Result<std::vector<Audit>> Store::Audits(int limit) {
  if (!valid_limit(limit, 200)) return invalid("invalid audit query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::vector<Audit> out;
  // Newest first, with id DESC breaking ties between events that share a created_at, so repeated
  // calls list equal-time rows in one order.
  auto s = (*lease)->each(
      "SELECT id, actor_id, action, resource_type, resource_id, summary, created_at FROM vc_audit_events "
      "ORDER BY created_at DESC, id DESC LIMIT ?",
      {limit}, [&](const sqlite::Row& r) -> Status {
        out.push_back(Audit{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), time_of(r.integer(6))});
        return {};
      });
  if (!s) return fail(s.error());
  return out;
}

}  // namespace vost::store
