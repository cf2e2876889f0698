#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/commands.hpp"
#include "cmd/periodic.hpp"
#include "cmd/resources.hpp"
#include "cmd/shutdown_signal.hpp"
#include "httpobservability/httpobservability.hpp"
#include "platform/http/server.hpp"
#include "platform/errorlog.hpp"
#include "platform/flags.hpp"

namespace vost::cmd {
namespace {

constexpr std::chrono::seconds kShutdownDeadline{20};
constexpr std::chrono::seconds kMaintenanceInterval{2};

// The operations maintenance pass: expire pending operations, then recover executing ones.
// Failures go to the error log; the next tick tries again.
void recover_operations(const operations::Coordinator& coordinator, std::stop_token stop) {
  if (auto st = coordinator.InvalidateExpiredPending(stop); !st)
    errorlog::Report("operations expiry pass failed", st.error());
  if (auto st = coordinator.RecoverExecuting(stop); !st) errorlog::Report("operations recovery pass failed", st.error());
}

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

  auto opened = openServerResources(config_path);
  if (!opened) return fail(opened.error());
  std::unique_ptr<Resources> resources = std::move(*opened);

  auto routed = resources->app.Handler();
  if (!routed) return fail(routed.error());
  auto handler = httpobservability::Wrap(std::move(*routed), &std::cerr);
  if (!handler) return fail(handler.error());
  httpserver::Server http(std::move(*handler));

  Outcome outcome;
  ShutdownSignal signal([&] {
    std::lock_guard lock(outcome.mu);
    outcome.signalled = true;
    outcome.cv.notify_all();
  });

  // Background tasks start before the server listens and end with the shutdown.
  Periodic maintenance([c = *resources->operations](std::stop_token stop) { recover_operations(c, stop); },
                       kMaintenanceInterval);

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
  return http.shutdown(kShutdownDeadline);
}

}  // namespace vost::cmd
