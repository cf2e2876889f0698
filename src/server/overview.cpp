#include "server/overview.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "server/app.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/respond.hpp"
#include "targets/services.hpp"
#include "targets/shared_pass.hpp"
#include "ui/app_view.hpp"

namespace vost::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::vector<ui::ServiceView> rows(const OverviewSources& s, std::stop_token stop) {
  if (!s.Inventory || !s.Observer) return {};
  return targets::Services(std::move(stop), *s.Inventory, s.Store, *s.Observer);
}

// Fires every interval from its start. A tick that falls due while the caller is busy is
// kept and answered at once; any further ones are dropped.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds interval)
      : interval_(interval.count() > 0 ? interval : std::chrono::milliseconds(1)),
        next_(SteadyClock::now() + interval_) {}

  // Waits for the next tick; false once stop is requested.
  bool wait(std::stop_token stop) {
    const auto now = SteadyClock::now();
    if (now >= next_) {
      next_ += ((now - next_) / interval_ + 1) * interval_;
      return !stop.stop_requested();
    }
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, next_, [] { return false; });
    if (stop.stop_requested()) return false;
    next_ += interval_;
    return true;
  }

 private:
  std::chrono::milliseconds interval_;
  SteadyClock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

bool send(httpserver::ResponseWriter& w, std::string_view bytes) {
  return w.write(bytes).has_value() && w.flush().has_value();
}

using Passes = targets::SharedPass<std::string>;

// One "status" event: the time first, then the observations taken after it.
std::string statusEvent(const OverviewSources& s, std::stop_token stop) {
  const Time observed_at = or_system(s.Now)();
  auto services = rows(s, std::move(stop));
  return "event: status\ndata: " + targets::StatusJSON(observed_at, services) + "\n\n";
}

void serveEvents(Passes& passes, const OverviewSources& s, httpserver::Request& req, httpserver::ResponseWriter& w) {
  // The server's write time-out would otherwise cut the stream.
  if (!w.clear_write_deadline()) return httpserver::text_error(w, 500, "streaming unavailable");
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-store");
  w.headers().set("X-Accel-Buffering", "no");
  w.write_header(200);
  // A HEAD answer has no body, so no write would ever notice the client leaving.
  if (req.method == "HEAD") return;

  // The request ends with the server's shutdown, or when a write shows the client has gone:
  // the server gives a running handler no other sign of a closed connection.
  std::stop_source ended;
  std::stop_callback shutdown(req.stop, [&ended] { ended.request_stop(); });

  if (!send(w, "retry: 10000\n\n")) return;
  Ticker ticker(s.Interval);
  for (;;) {
    auto event = passes.Next(ended.get_token());
    if (!event || ended.stop_requested()) return;
    if (!send(w, *event)) return;
    if (!ticker.wait(ended.get_token())) return;
  }
}

}  // namespace

OverviewSources overviewSources(const App& app) {
  return OverviewSources{
      .Inventory = app.Inventory,
      .Store = app.Store,
      .Observer = std::make_shared<targets::ClientObserver>(app.Hosts),
      .CSRF = [a = &app](const httpserver::Request& req) { return csrf(*a, req); },
  };
}

httpserver::Handler overviewPage(OverviewSources sources) {
  return [s = std::move(sources)](httpserver::Request& req, httpserver::ResponseWriter& w) {
    const auth::Principal* principal = PrincipalOf(req);
    auto csrf = s.CSRF ? s.CSRF(req) : Result<std::string>(fail("session unavailable"));
    if (!principal || !csrf) return httpserver::text_error(w, 503, "session unavailable");
    ui::AppView view{principal->User.DisplayName, std::move(*csrf), rows(s, req.stop)};
    render(w, req, [&view](const httpserver::Request&, std::string& out) -> Status {
      auto page = ui::RenderApp(view);
      if (!page) return fail(page.error());
      out = std::move(*page);
      return {};
    });
  };
}

httpserver::Handler statusEvents(OverviewSources sources) {
  auto s = std::make_shared<const OverviewSources>(std::move(sources));
  auto passes = std::make_shared<Passes>([s](std::stop_token stop) { return statusEvent(*s, std::move(stop)); });
  return [s, passes](httpserver::Request& req, httpserver::ResponseWriter& w) { serveEvents(*passes, *s, req, w); };
}

}  // namespace vost::server
