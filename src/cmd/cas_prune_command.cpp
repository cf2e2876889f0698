// "admin cas-prune": removes blobs that nothing references any more and that nobody has
// stored or read within the retention, plus what abandoned writers left behind.
#include <chrono>
#include <iostream>

#include "cas/store.hpp"
#include "cmd/commands.hpp"
#include "cmd/resources.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace vost::cmd {

namespace bj = boost::json;

namespace {

using std::chrono::hours;

// Also returned for bad flags or stray positional arguments, not only for a retention out of
// range.
constexpr std::string_view kRetentionRule = "cas-prune requires retention between 24h and 8760h";

Result<std::chrono::nanoseconds> parse_retention(const Args& args, std::string& config_path) {
  std::string retention_text;
  flags::FlagSet fs("cas-prune");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  // The default is 720h. The bounds are inclusive: "12h" is refused and "8760h" is accepted.
  fs.text("retention", &retention_text, timefmt::duration(hours(720)), "unreferenced build evidence retention");
  auto rest = fs.parse(args, std::cerr);
  if (!rest || !rest->empty()) return fail(std::string(kRetentionRule), ErrorKind::invalid);
  // Text that does not parse as a duration fails with the same rule message.
  auto retention = timefmt::parse_duration(retention_text);
  if (!retention || *retention < hours(24) || *retention > hours(8760))
    return fail(std::string(kRetentionRule), ErrorKind::invalid);
  return *retention;
}

}  // namespace

Status adminCasPrune(const Args& args) {
  std::string config_path;
  auto retention = parse_retention(args, config_path);
  if (!retention) return fail(retention.error());

  auto resources = openResources(config_path);
  if (!resources) return fail(resources.error());
  Resources& r = **resources;
  // Taken once, so the cutoff and the lease test in the live callback compare against the same
  // instant.
  const Time now = system_now();
  // With the default 720h, the cutoff is 30 days before now. The same cutoff goes both to the
  // reference query and to Prune.
  const Time cutoff = now - *retention;
  auto referenced = r.consoleStore->CASReferences(cutoff);
  if (!referenced) return fail(referenced.error());

  // An attempt that is not leased now never will be again, so its partial uploads can go.
  store::Store& console = *r.consoleStore;
  cas::AttemptLive live = [&](std::string_view attempt) -> Result<bool> {
    auto a = console.BuildAttempt(attempt);
    if (!a) {
      // An attempt the store no longer has counts as not live, so what it left can be pruned; any
      // other lookup error is returned to Prune as a failure.
      if (a.error().is(ErrorKind::not_found)) return false;
      return fail(a.error());
    }
    // Live only while the status is "leased" and the lease ends strictly after now; a row still
    // marked "leased" whose lease has passed counts as dead.
    return a->Status == "leased" && a->LeaseExpiresAt > now;
  };
  // The blob store under candidate_root receives the cutoff, the referenced set and the liveness
  // test, and removes what none of them keeps.
  auto pruned = cas::Store(r.config.candidate_root).Prune(cutoff, *referenced, live);
  if (!pruned) return fail(pruned.error());

  // Keys in byte order.
  bj::object line{{"bytes_removed", pruned->RemovedBytes},
                  {"referenced", referenced->size()},
                  {"removed", pruned->Removed},
                  {"retained", pruned->Kept},
                  {"retention", timefmt::duration(*retention)},
                  {"stale_bytes_removed", pruned->StaleBytes},
                  {"stale_removed", pruned->StaleRemoved}};
  // The counts come straight from the prune result and the size of the reference set.
  std::cout << json::encode(line) << "\n" << std::flush;
  return {};
}

}  // namespace vost::cmd
