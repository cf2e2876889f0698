/*
 * Opens every resource in dependency order: the inventory, the account store with the auth and
 * passkey services over it, the console store, the event log and metrics, the services that share
 * these, and then the app's wiring. A failing step returns at once, and destroying the partly
 * filled Resources runs close on whatever was opened. Services keep raw pointers into the one
 * heap-held Resources. reloadInventory later swaps the live inventory after the same checks, and
 * openServerResources adds the listen override and an ownership check before opening.
 */
#include "cmd/resources.hpp"

#include <chrono>
#include <cstdlib>

#include "cmd/ownership.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "server/context.hpp"
#include "targets/observer.hpp"
#include "ui/assets.hpp"
#include "web/authhttp/session.hpp"

namespace vost::cmd {

void Resources::close() {
  tasks.reset();  // cancels and waits: no task outlives the stores
  // Both stores are checked for null because close also runs from the destructor of a Resources
  // whose opening stopped before the stores were set.
  if (consoleStore) consoleStore->Close();
  if (authStore) authStore->Close();
}

namespace {

// Everything is read through r when asked: the exporter is made after the metrics service.
metrics::Sources metricsSources(Resources& r) {
  metrics::Sources s;
  // The lambda holds the address of the live inventory, not a snapshot, so each call sees whatever
  // the latest reload installed.
  s.Inventory = [live = &r.inventory] { return live->Current(); };
  s.Store = r.consoleStore.get();
  s.Database = r.config.database;
  s.CandidateRoot = r.config.candidate_root;
  s.EventLog = r.events->path();
  if (r.config.farwatch) {
    // Until exportCursors is set further down in openConfiguredResources, a call returns an
    // unavailable error instead of dereferencing null.
    s.ExportCursor = [r = &r]() -> Result<std::int64_t> {
      if (!r->exportCursors) return fail("metrics: export cursor store absent", ErrorKind::unavailable);
      return r->exportCursors->ExportCursor(exporter::kSink);
    };
    s.ExportStalledAt = [r = &r]() -> std::optional<std::int64_t> {
      return r->exporter ? r->exporter->Health->StalledAt() : std::nullopt;
    };
  }
  s.Observer = std::make_shared<targets::ClientObserver>(r.app.Hosts);
  return s;
}

}  // namespace

Result<std::unique_ptr<Resources>> openConfiguredResources(const config::Config& config) {
  // Held by unique_ptr so the address each service is given stays fixed when the result is
  // returned.
  auto r = std::make_unique<Resources>();
  r->config = config;

  // The inventory is loaded before any store is opened, so a bad inventory returns with nothing
  // opened.
  auto inv = inventory::Load(config.inventory);
  if (!inv) return fail(inv.error());
  r->inventory.Replace(std::move(*inv));

  auto accounts = authsqlite::Open(config.database);
  if (!accounts) return fail(accounts.error());
  r->authStore = std::move(*accounts);
  r->auth = std::make_unique<auth::Service>(*r->authStore, Random(), Now(), std::chrono::minutes(5));

  authwebauthn::ServiceConfig passkeys;
  passkeys.RPID = config.rp_id;
  passkeys.RPDisplayName = "Quarnel Vost Console";
  passkeys.Origin = config.origin;
  passkeys.RequiredCredentialCount = 2;
  // The passkey service points at the account store and the auth service; Resources declares
  // passkeys after both, so reverse destruction order removes passkeys first.
  auto service = authwebauthn::New(r->authStore.get(), r->auth.get(), std::move(passkeys));
  if (!service) return fail(service.error());
  r->passkeys = std::move(*service);

  // The console store needs the file the account store made; on failure the
  // destructor closes what is open, console store first.
  auto console = store::Open(config.database);
  if (!console) return fail(console.error());
  r->consoleStore = std::move(*console);

  // The event log is made before the metrics service because metricsSources reads its path, and
  // the console store pointer, at once.
  r->events = std::make_shared<eventstream::Log>(eventstream::Log::ForDatabase(config.database));
  if (auto st = r->events->Check(); !st) return fail(st.error());
  r->metrics = std::make_unique<metrics::Service>(metricsSources(*r));
  // The services append through the metrics' counter; the exporter reads the log itself.
  auto events = r->metrics->CountingSink(r->events);

  r->operations = std::make_unique<operations::Coordinator>();
  r->operations->Store = r->consoleStore.get();
  r->operations->Passkeys = std::make_shared<operations::ServicePasskeys>(*r->passkeys);
  r->operations->Inventory = &r->inventory;
  r->operations->Hosts = std::make_shared<operations::ClientHosts>(host::Client{});
  r->operations->Events = events;

  r->forge = std::make_unique<forge::Service>(forge::ServiceConfig{.Inventory = &r->inventory,
                                                                   .CAS = cas::Store(config.candidate_root),
                                                                   .Store = r->consoleStore.get(),
                                                                   .VostBinary = config.vost_binary,
                                                                   .Events = events});
  // Check validates the forge against the inventory just loaded; reloadInventory calls the
  // overload that takes the new inventory instead.
  if (auto st = r->forge->Check(); !st) return fail(st.error());
  if (config.farwatch) {
    r->exportCursors = std::make_unique<exporter::StoreCursors>(*r->consoleStore);
    // The exporter takes the raw event log, not the counting sink, and keeps its cursor in the
    // console store through exportCursors.
    r->exporter = exporter::Exporter{.Log = r->events,
                                     .Store = r->exportCursors.get(),
                                     .URL = config.farwatch->url,
                                     .CredentialFile = config.farwatch->credential_file,
                                     .BatchSize = config.farwatch->batch_size};
    if (auto st = r->exporter->Check(); !st) return fail(st.error());
  }
  // One stager, and so one gate, for every caller in the process.
  r->candidates = std::make_unique<candidates::Stager>();
  r->candidates->Inventory = &r->inventory;
  r->candidates->CandidateRoot = config.candidate_root;
  r->candidates->Store = r->consoleStore.get();
  r->candidates->Gate = std::make_shared<candidates::Gate>();
  r->candidates->Events = events;

  r->onboarding = std::make_unique<onboarding::Service>();
  r->onboarding->Root = config.onboarding_root;
  r->onboarding->VostBinary = config.vost_binary;
  r->onboarding->Store = r->consoleStore.get();
  if (auto st = r->onboarding->Check(); !st) return fail(st.error());
  r->machines = std::make_unique<machineauth::Service>();
  r->machines->Store = r->consoleStore.get();
  r->workers = std::make_unique<workers::Service>();
  r->workers->Store = r->consoleStore.get();
  r->workers->CAS = cas::Store(config.candidate_root);
  r->workers->Events = events;
  // The forge posts the finished build's commit status; workers know nothing of the forge.
  r->workers->Status = [forge = r->forge.get()](const std::stop_token& stop, const store::BuildJob& job,
                                                std::string_view state, std::string_view description) {
    return forge->BuildStatus(stop, job, state, description);
  };

  r->tasks = std::make_unique<TaskGroup>();
  // Workers and the app start background work on the same task group, so close cancels and waits
  // for both before the stores shut.
  r->workers->Tasks = r->tasks.get();
  r->app.Tasks = r->tasks.get();
  r->app.Config = &r->config;
  r->app.Auth = r->auth.get();
  r->app.AuthStore = r->authStore.get();
  r->app.Inventory = &r->inventory;
  r->app.Store = r->consoleStore.get();
  r->app.Passkeys = r->passkeys.get();
  r->app.Operations = r->operations.get();
  r->app.Forge = r->forge.get();
  r->app.Candidates = r->candidates.get();
  r->app.Onboarding = r->onboarding.get();
  r->app.Machines = r->machines.get();
  r->app.Workers = r->workers.get();
  r->app.Metrics = r->metrics.get();
  // The lambda copies the exporter's Health handle instead of pointing into the optional member.
  if (r->exporter) r->app.ExportStalledAt = [health = r->exporter->Health] { return health->StalledAt(); };
  r->app.PasskeysReady = [p = r->passkeys.get()](std::string_view user_id) { return p->RequireReady(user_id); };
  r->app.Cookie = authhttp::ConsoleCookie(config.session_cookie);
  r->app.Session = authhttp::Optional(r->auth.get(), r->app.Cookie, server::AttachPrincipal);
  r->app.Stylesheet = ui::ConsoleCSS().Body;
  r->app.PasskeyScript = ui::PasskeysJS().Body;
  return r;
}

Result<Reloaded> reloadInventory(Resources& r) {
  auto next = inventory::Load(r.config.inventory);
  if (!next) return fail(next.error());
  if (r.forge)
    if (auto st = r.forge->Check(*next); !st) return fail(st.error());
  // Counts are taken before the move below empties next; an inventory of 3 hosts and 5 targets
  // gives Reloaded{3, 5}.
  Reloaded counts{next->hosts.size(), next->targets.size()};
  r.inventory.Replace(std::move(*next));
  return counts;
}

void reloadInventoryLogged(Resources& r) {
  auto reloaded = reloadInventory(r);
  // Report returns void, so returning its call ends the function without writing the success line.
  if (!reloaded) return errorlog::Report("inventory reload refused; the previous inventory stays in force", reloaded.error());
  boost::json::object line{{"time", timefmt::rfc3339_nano(system_now())},
                           {"level", "info"},
                           {"msg", "inventory reloaded"},
                           {"hosts", reloaded->Hosts},
                           {"targets", reloaded->Targets}};
  errorlog::WriteLine(json::encode(line));
}

Status applyListenOverride(config::Config& config) {
  const char* listen = std::getenv("VOST_CONSOLE_LISTEN");
  // An unset variable leaves the config as loaded and skips revalidation.
  if (!listen) return {};
  config.listen = listen;
  // The whole config is validated again because the new listen value is not otherwise checked.
  return config::Validate(config);
}

Result<std::unique_ptr<Resources>> openResources(const std::string& config_path) {
  auto config = config::Load(config_path);
  if (!config) return fail(config.error());
  return openConfiguredResources(*config);
}

Result<std::unique_ptr<Resources>> openServerResources(const std::string& config_path) {
  auto config = config::Load(config_path);
  if (!config) return fail(config.error());
  // The override applies before the inventory load and the ownership check, so the resources open
  // with the overridden listen address.
  if (auto st = applyListenOverride(*config); !st) return fail(st.error());
  // Before anything is opened or written there.
  auto inv = inventory::Load(config->inventory);
  if (!inv) return fail(inv.error());
  if (auto st = checkOwnership(ownedPaths(*config, *inv)); !st) return fail(st.error());
  return openConfiguredResources(*config);
}

}  // namespace vost::cmd
