// "admin audit-verify": walks both audit chains in the database file, without the server,
// and names the first row that does not match. Reads only.
#include <iostream>

#include "cmd/commands.hpp"
#include "cmd/offline_database.hpp"
#include "config/config.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::cmd {

namespace bj = boost::json;

namespace {

// Keys in byte order.
bj::object verdict_json(const auditchain::Table& t, const auditchain::Verdict& v) {
  // Stays JSON null when the verdict has no broken row; otherwise it holds that row's audit_id,
  // problem and seq, with keys in byte order like the outer object.
  bj::value first_bad;  // null while intact
  if (v.broken)
    first_bad = bj::object{{"audit_id", v.broken->audit_id}, {"problem", v.broken->problem}, {"seq", v.broken->seq}};
  return bj::object{{"first_bad", std::move(first_bad)},
                    {"head_hash", v.head_hash},
                    {"head_seq", v.head_seq},
                    {"installed", v.installed},
                    {"intact", v.intact()},
                    {"links", v.links},
                    {"table", std::string(t.audit)}};
}

}  // namespace

Status adminAuditVerify(const Args& args) {
  std::string config_path;
  flags::FlagSet fs("admin audit-verify");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  auto rest = fs.parse(args, std::cerr);
  if (!rest || !rest->empty()) return fail("invalid audit verify arguments", ErrorKind::invalid);
  auto db = openOfflineDatabase(config_path);
  if (!db) return fail(db.error());

  bj::object line;
  std::string broken;
  // Verifies the account chain first, then the console chain. Both verdicts go into the line, but
  // broken keeps only the first table that is not intact, so when both fail the error names the
  // account chain.
  for (const auto& [key, table] : {std::pair{"account", &authsqlite::kAuditChain}, std::pair{"console", &store::kAuditChain}}) {
    auto v = auditchain::Verify(**db, *table);
    // A verification that cannot run at all ends the command before anything is printed.
    if (!v) return fail(v.error());
    // A verdict can be not intact without a broken row; the message then reads "<table> has no
    // chain" instead of naming a row.
    if (!v->intact() && broken.empty())
      broken = std::string(table->audit) + (v->broken ? " row " + v->broken->audit_id + " " + v->broken->problem
                                                      : " has no chain");
    line[key] = verdict_json(*table, *v);
  }
  line["intact"] = broken.empty();
  // The full report is printed even when a chain is broken, so the reader sees both verdicts
  // before the failure status.
  std::cout << json::encode(line) << "\n" << std::flush;
  if (!broken.empty()) return fail("audit chain broken: " + broken, ErrorKind::invalid);
  return {};
}

}  // namespace vost::cmd
