#include "server/overview.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "server/app.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/passkeys_page.hpp"
#include "server/respond.hpp"
#include "targets/services.hpp"
#include "targets/shared_pass.hpp"
#include "ui/app_view.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/service.hpp"
#include "web/authhttp/cookie.hpp"

namespace vost::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One sweep of the hosts: the time taken before it, its rows, and its event ready to send.
struct Pass {
  Time ObservedAt;
  std::vector<targets::ServiceRow> Services;
  std::string Event;
};

Pass sweep(const OverviewSources& s, std::stop_token stop) {
  Pass p;
  p.ObservedAt = or_system(s.Now)();
  if (auto inv = s.Inventory.Current(); inv && s.Observer)
    p.Services = targets::Services(std::move(stop), *inv, s.Store, *s.Observer);
  p.Event = "event: status\ndata: " + targets::StatusJSON(p.ObservedAt, p.Services) + "\n\n";
  return p;
}

ui::ServiceView view_of(const targets::ServiceRow& r) {
  ui::ServiceView v;
  v.TargetID = r.TargetID;
  v.Environment = r.Environment;
  v.ActivationPolicy = r.ActivationPolicy;
  v.Host = r.Host;
  v.HostName = r.HostName;
  v.Service = r.Service;
  v.Active = r.Active;
  v.Previous = r.Previous;
  v.ActiveConfiguration = r.ActiveConfiguration;
  v.PreviousConfiguration = r.PreviousConfiguration;
  v.Status = r.Status;
  v.Consistent = r.Consistent;
  return v;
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

}  // namespace

class Overview {
 public:
  explicit Overview(OverviewSources sources)
      : s_(std::move(sources)), passes_([this](std::stop_token stop) { return sweep(s_, std::move(stop)); }) {}

  void page(httpserver::Request& req, httpserver::ResponseWriter& w) {
    const auth::Principal* principal = PrincipalOf(req);
    auto csrf = s_.CSRF ? s_.CSRF(req) : Result<std::string>(fail("session unavailable"));
    if (!principal || !csrf) return httpserver::text_error(w, 503, "session unavailable");
    auto pass = passes_.Recent(req.stop, s_.Interval);
    if (!pass) return httpserver::text_error(w, 503, "overview unavailable");
    ui::AppView view{principal->User.DisplayName, std::move(*csrf), {}};
    view.PasskeysShort = s_.PasskeysShort && s_.PasskeysShort(req, principal->User.ID);
    view.Services.reserve(pass->Services.size());
    for (const auto& row : pass->Services) view.Services.push_back(view_of(row));
    renderView(w, req, view, ui::RenderApp);
  }

  void events(httpserver::Request& req, httpserver::ResponseWriter& w) {
    const auth::Principal* principal = PrincipalOf(req);
    StreamSlot slot(*this, principal ? principal->User.ID : std::string());
    if (!slot) return httpserver::text_error(w, 429, "too many event streams");
    // The server's write time-out would otherwise cut the stream.
    if (!w.clear_write_deadline()) return httpserver::text_error(w, 500, "streaming unavailable");
    w.headers().set("Content-Type", "text/event-stream");
    w.headers().set("Cache-Control", "no-store");
    w.headers().set("X-Accel-Buffering", "no");
    w.write_header(200);
    // A HEAD answer has no body, so no write would ever notice the client leaving.
    if (req.method == "HEAD") return;

    // Ends with the request (client gone, server shutting down), when a write fails, or when
    // the session it was opened with has ended: the session layer looked only at its start.
    std::stop_source ended;
    std::stop_callback on_end(req.stop, [&ended] { ended.request_stop(); });
    if (!send(w, "retry: 10000\n\n")) return;
    Ticker ticker(s_.Interval);
    for (;;) {
      auto pass = passes_.Next(ended.get_token());
      if (!pass || ended.stop_requested()) return;
      if (!send(w, pass->Event)) return;
      if (!ticker.wait(ended.get_token())) return;
      if (s_.SignedIn && !s_.SignedIn(req)) return;
    }
  }

 private:
  // Holds one of an operator's stream places while the stream is open.
  class StreamSlot {
   public:
    StreamSlot(Overview& o, std::string user) : o_(o), user_(std::move(user)) {
      std::lock_guard lock(o_.mu_);
      auto& open = o_.streams_[user_];
      held_ = open < o_.s_.MaxStreamsPerOperator;
      if (held_) ++open;
    }
    ~StreamSlot() {
      if (!held_) return;
      std::lock_guard lock(o_.mu_);
      if (--o_.streams_[user_] == 0) o_.streams_.erase(user_);
    }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
    explicit operator bool() const { return held_; }

   private:
    Overview& o_;
    std::string user_;
    bool held_ = false;
  };

  const OverviewSources s_;
  targets::SharedPass<Pass> passes_;
  std::mutex mu_;
  std::map<std::string, std::size_t> streams_;  // open streams by user id
};

OverviewSources overviewSources(const App& app) {
  return OverviewSources{
      .Inventory = app.Inventory,
      .Store = app.Store,
      .Observer = std::make_shared<targets::ClientObserver>(app.Hosts),
      .CSRF = [a = &app](const httpserver::Request& req) { return csrf(*a, req); },
      .SignedIn =
          [a = &app](const httpserver::Request& req) {
            auto token = authhttp::SessionToken(req, a->Cookie);
            if (!token || !a->Auth) return false;
            auto principal = a->Auth->Session(*token);
            // A store that cannot answer ends the stream too; the browser's reconnect meets
            // the session layer again.
            if (!principal && !auth::IsNoSession(principal.error()))
              reportError(req, "stream session not rechecked", principal.error());
            return principal.has_value();
          },
      .PasskeysShort = [a = &app](const httpserver::Request& req,
                                  std::string_view user_id) { return passkeysShort(*a, req, user_id); },
  };
}

std::shared_ptr<Overview> NewOverview(OverviewSources sources) { return std::make_shared<Overview>(std::move(sources)); }

httpserver::Handler overviewPage(std::shared_ptr<Overview> overview) {
  return [o = std::move(overview)](httpserver::Request& req, httpserver::ResponseWriter& w) { o->page(req, w); };
}

httpserver::Handler statusEvents(std::shared_ptr<Overview> overview) {
  return [o = std::move(overview)](httpserver::Request& req, httpserver::ResponseWriter& w) { o->events(req, w); };
}

}  // namespace vost::server
