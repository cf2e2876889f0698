#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/commands.hpp"
#include "cmd/lifecycle.hpp"
#include "cmd/periodic.hpp"
#include "cmd/resources.hpp"
#include "cmd/shutdown_signal.hpp"
#include "httpobservability/httpobservability.hpp"
#include "platform/clock.hpp"
#include "platform/flags.hpp"
#include "platform/http/server.hpp"
#include "platform/taskgroup.hpp"

namespace vost::cmd {
namespace {

constexpr std::chrono::seconds kShutdownDeadline{20};
constexpr std::chrono::seconds kMaintenanceInterval{2};

httpserver::Options serverOptions() {
  httpserver::Options o;
  o.read_header_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_header_bytes = 32768;
  return o;
}

// The maintenance pass, in order: expire pending operations, recover executing ones, then
// delete expired ceremonies. Each step fails into the error log on its own.
std::vector<MaintenanceStep> maintenanceSteps(Resources& r) {
  const operations::Coordinator* ops = r.operations.get();
  return {
      {"operations expiry pass", [ops](std::stop_token stop) { return ops->InvalidateExpiredPending(stop); }},
      {"operations recovery pass", [ops](std::stop_token stop) { return ops->RecoverExecuting(stop); }},
      {"expired ceremonies", [store = r.authStore.get()](std::stop_token) -> Status {
         auto n = store->DeleteExpiredCeremonies(system_now());
         if (!n) return fail(n.error());
         return {};
       }},
  };
}

// Where SIGHUP's inventory reload goes: the resources while they are open, nowhere before
// they open or once they start closing.
class Reloads {
 public:
  void Run() {
    std::lock_guard lock(mu_);
    if (target_) reloadInventoryLogged(*target_);
  }
  void Set(Resources* r) {
    std::lock_guard lock(mu_);
    target_ = r;
  }

 private:
  std::mutex mu_;
  Resources* target_ = nullptr;
};

// Whichever comes first: the serving task's result or the shutdown signal.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> served;
  bool signalled = false;
};

}  // namespace

Status server(const Args& args) {
  std::string config_path;
  flags::FlagSet fs("server");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return fail(rest.error());
  if (!rest->empty()) return fail("server accepts no positional arguments");

  // Before any thread starts: every thread inherits the blocked signals, so SIGINT and
  // SIGTERM reach only this waiter (and one arriving while opening is kept for later).
  // SIGHUP reloads the inventory.
  Outcome outcome;
  Reloads reloads;
  ShutdownSignal signal(
      [&] {
        std::lock_guard lock(outcome.mu);
        outcome.signalled = true;
        outcome.cv.notify_all();
      },
      [&reloads] { reloads.Run(); });

  auto opened = openServerResources(config_path);
  if (!opened) return fail(opened.error());
  std::unique_ptr<Resources> resources = std::move(*opened);
  reloads.Set(resources.get());
  // Declared after the resources, so it ends reloading before they close.
  struct Unset {
    Reloads& r;
    ~Unset() { r.Set(nullptr); }
  } unset{reloads};

  auto routed = resources->app.Handler();
  if (!routed) return fail(routed.error());
  auto handler = httpobservability::Wrap(std::move(*routed));
  if (!handler) return fail(handler.error());
  httpserver::Server http(std::move(*handler), serverOptions());

  // Background tasks start before the server listens and end with the shutdown.
  TaskGroup& tasks = *resources->tasks;
  auto maintenance = [steps = maintenanceSteps(*resources)](std::stop_token stop) {
    RunPeriodic(stop, kMaintenanceInterval, [&](std::stop_token s) { RunMaintenance(steps, s); });
  };
  if (auto st = tasks.Start("maintenance", TaskGroup::kNoDeadline, std::move(maintenance)); !st) return fail(st.error());
  // Shutdown's stop token aborts the request in flight; the cursor stays where it was.
  if (resources->exporter) {
    auto run = [x = *resources->exporter](std::stop_token stop) { x.Run(stop); };
    if (auto st = tasks.Start("export", TaskGroup::kNoDeadline, std::move(run)); !st) return fail(st.error());
  }

  if (auto st = http.listen(resources->config.listen); !st) return st;
  std::jthread serving([&] {
    Status st = http.serve();
    std::lock_guard lock(outcome.mu);
    outcome.served = st;
    outcome.cv.notify_all();
  });

  std::unique_lock lock(outcome.mu);
  outcome.cv.wait(lock, [&] { return outcome.served.has_value() || outcome.signalled; });
  if (outcome.served && !outcome.signalled) {
    Status st = *outcome.served;
    lock.unlock();
    return st;
  }
  lock.unlock();

  Drain(http, tasks, kShutdownDeadline);  // returns only when everything ended in time
  return {};
}

}  // namespace vost::cmd
