/*
 * Admission limits for HTTP handlers. CeremonyLimiter keeps token buckets that refill with elapsed
 * time, one per client and one shared, all under one mutex. A call spends from the client's bucket
 * first, then from the shared one. LimitCeremonies answers a refusal with 429 and Retry-After.
 * ConcurrencyCap counts running requests per holder and in total, and Enter returns a move-only
 * Slot whose destructor calls leave. LimitConcurrency keeps that slot alive across the wrapped
 * handler call.
 */
#include "server/throttle.hpp"

#include <algorithm>
#include <cmath>

#include "server/respond.hpp"
#include "web/requestmeta/requestmeta.hpp"

namespace vost::server {

CeremonyLimiter::CeremonyLimiter(Settings settings, SteadyNow now)
    : settings_(settings), now_(now ? std::move(now) : SteadyNow(std::chrono::steady_clock::now)) {
  // The shared bucket starts full, stamped with the clock at construction.
  global_ = {settings_.global_burst, now_()};
}

bool CeremonyLimiter::take(Bucket& b, double rate, double burst, std::chrono::steady_clock::time_point now,
                           double& wait) {
  // Tokens refill at rate per elapsed second, capped at burst. The stamp never moves backward, so
  // an earlier now adds nothing.
  double elapsed = std::chrono::duration<double>(now - b.at).count();
  if (elapsed > 0) b.tokens = std::min(burst, b.tokens + elapsed * rate);
  b.at = std::max(b.at, now);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  // Seconds until one token exists, kept as the largest over both buckets. For example, 0.25
  // tokens at rate 0.5 gives (1 - 0.25) / 0.5 = 1.5.
  wait = std::max(wait, (1 - b.tokens) / rate);
  return false;
}

std::optional<std::int64_t> CeremonyLimiter::Take(std::string_view client) {
  auto now = now_();
  double wait = 0;
  std::lock_guard lock(mu_);
  if (!client.empty()) {
    auto it = clients_.find(std::string(client));
    if (it == clients_.end()) {
      // Buckets that would already be full are dropped. If the map is still at capacity, every
      // bucket is forgotten, and the new client then starts with a full bucket.
      if (clients_.size() >= settings_.max_clients) {
        // Forget the clients whose buckets have refilled: they lose nothing.
        std::erase_if(clients_, [&](const auto& entry) {
          double idle = std::chrono::duration<double>(now - entry.second.at).count();
          return entry.second.tokens + idle * settings_.client_per_second >= settings_.client_burst;
        });
        if (clients_.size() >= settings_.max_clients) clients_.clear();
      }
      it = clients_.emplace(std::string(client), Bucket{settings_.client_burst, now}).first;
    }
    // A wait of 1.5 is rounded up to 2 seconds, and never below 1.
    if (!take(it->second, settings_.client_per_second, settings_.client_burst, now, wait))
      return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait)));
  }
  if (!take(global_, settings_.global_per_second, settings_.global_burst, now, wait)) {
    // The client's token stays spent: a refused flood must not retry for free.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait)));
  }
  return std::nullopt;
}

std::string ClientAddress(const httpserver::Request& request) {
  if (const auto* meta = requestmeta::MetadataOf(request)) return meta->ClientIP.text();
  std::string_view host, port;
  if (requestmeta::SplitHostPort(request.remote_address, host, port)) return std::string(host);
  // With no resolvable address the result is empty, so Take charges the shared bucket only.
  return {};
}

httpserver::Handler LimitCeremonies(std::shared_ptr<CeremonyLimiter> limiter, httpserver::Handler next) {
  return [limiter = std::move(limiter), next = std::move(next)](httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (auto wait = limiter->Take(ClientAddress(req))) {
      w.headers().set("Retry-After", std::to_string(*wait));
      return writeError(w, 429, "too many sign-in attempts; try again in a moment");
    }
    next(req, w);
  };
}

ConcurrencyCap::Slot ConcurrencyCap::Enter(const std::string& holder) {
  std::lock_guard lock(mu_);
  // The total is checked before the holder's count is looked up.
  if (all_ >= total_) return {};
  auto& n = running_[holder];
  if (n >= limit_) return {};
  ++n;
  ++all_;
  return Slot(this, holder);
}

void ConcurrencyCap::leave(const std::string& holder) {
  std::lock_guard lock(mu_);
  auto it = running_.find(holder);
  // Leaving for a holder with no recorded count does nothing.
  if (it == running_.end()) return;
  --all_;
  if (--it->second == 0) running_.erase(it);
}

httpserver::Handler LimitConcurrency(std::shared_ptr<ConcurrencyCap> cap,
                                     std::function<std::string(const httpserver::Request&)> holder_of,
                                     httpserver::Handler next) {
  return [cap = std::move(cap), holder_of = std::move(holder_of), next = std::move(next)](
             httpserver::Request& req, httpserver::ResponseWriter& w) {
    auto slot = cap->Enter(holder_of(req));
    if (!slot) {
      w.headers().set("Retry-After", "1");
      return writeError(w, 429, "too many concurrent requests for this credential");
    }
    next(req, w);
  };
}

}  // namespace vost::server
