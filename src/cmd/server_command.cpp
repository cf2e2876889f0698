#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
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
#include "platform/errorlog.hpp"
#include "platform/flags.hpp"
#include "platform/http/server.hpp"
#include "platform/taskgroup.hpp"
#include "server/app.hpp"

namespace vost::cmd {
namespace {

constexpr std::chrono::seconds kShutdownDeadline{20};
constexpr std::chrono::seconds kMaintenanceInterval{2};

// Every connection costs a descriptor: a flood of idle or slow clients must not exhaust them
// before the server's time-outs end those clients, so the soft limit rises to the hard one.
void raiseDescriptorLimit() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur >= nofile.rlim_max) return;
  nofile.rlim_cur = nofile.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0)
    errorlog::Report("raising the descriptor limit failed", Error{std::string("setrlimit: ") + std::strerror(errno)}, "");
}

httpserver::Options serverOptions() {
  httpserver::Options o;
  o.read_header_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_header_bytes = 32768;
  o.read_ahead = server::BodyReadAhead;
  return o;
}

// The maintenance pass, in order: expire pending operations, then delete expired
// ceremonies. Each step fails into the error log on its own. Recovery, which observes hosts,
// runs in a loop of its own (recoverySteps), so that it never holds expiry back.
std::vector<MaintenanceStep> maintenanceSteps(Resources& r) {
  const operations::Coordinator* ops = r.operations.get();
  return {
      {"operations expiry pass", [ops](std::stop_token stop) { return ops->InvalidateExpiredPending(stop); }},
      {"expired ceremonies", [store = r.authStore.get()](std::stop_token) -> Status {
         auto n = store->DeleteExpiredCeremonies(system_now());
         if (!n) return fail(n.error());
         return {};
       }},
  };
}

std::vector<MaintenanceStep> recoverySteps(Resources& r) {
  const operations::Coordinator* ops = r.operations.get();
  return {{"operations recovery pass", [ops](std::stop_token stop) { return ops->RecoverExecuting(stop); }}};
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

  raiseDescriptorLimit();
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
  metrics::Service* counted = resources->metrics.get();
  auto handler = httpobservability::Wrap(
      std::move(*routed),
      [counted](const requestlog::Record& r) { counted->Counters().Request(r.Route, r.Method, r.Status, r.DurationMicros); },
      nullptr, resources->config.trusted_proxies);
  if (!handler) return fail(handler.error());
  httpserver::Server http(std::move(*handler), serverOptions());

  // Background tasks start before the server listens and end with the shutdown.
  TaskGroup& tasks = *resources->tasks;
  for (const auto& loop : {std::pair{"maintenance", maintenanceSteps(*resources)},
                            std::pair{"recovery", recoverySteps(*resources)}}) {
    auto run = [steps = loop.second](std::stop_token stop) {
      RunPeriodic(stop, kMaintenanceInterval, [&](std::stop_token s) { RunMaintenance(steps, s); });
    };
    if (auto st = tasks.Start(loop.first, TaskGroup::kNoDeadline, std::move(run)); !st) return fail(st.error());
  }
  auto sample = [m = resources->metrics.get()](std::stop_token stop) { m->Run(stop); };
  if (auto st = tasks.Start("metrics", TaskGroup::kNoDeadline, std::move(sample)); !st) return fail(st.error());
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
