#pragma once
// Admission limits that keep one caller from taking the console away from the others.
//
//   CeremonyLimiter limiter;                  // token buckets: one shared, one per client
//   if (auto wait = limiter.Take(client)) answer 429 with "Retry-After: *wait";
//
//   ConcurrencyCap cap(8);                    // requests one holder may run at once
//   auto slot = cap.Enter(credential_id);     // empty when the holder already runs 8
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/http/http.hpp"

namespace vost::server {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Creation of unauthenticated ceremonies (each a durable write). A client's own bucket is
// checked first, so one client that is refused spends nothing of the shared rate.
struct CeremonyRates {
  double global_per_second = 20;
  double global_burst = 60;
  double client_per_second = 0.5;
  double client_burst = 10;
  std::size_t max_clients = 8192;  // remembered client buckets
};

class CeremonyLimiter {
 public:
  using Settings = CeremonyRates;
  explicit CeremonyLimiter(Settings settings = {}, SteadyNow now = {});

  // Takes a token for the client ("" when unknown: the shared bucket only). Empty when
  // allowed; else the whole seconds until a token will be there.
  std::optional<std::int64_t> Take(std::string_view client);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  bool take(Bucket& b, double rate, double burst, std::chrono::steady_clock::time_point now, double& wait);

  Settings settings_;
  SteadyNow now_;
  std::mutex mu_;
  Bucket global_;
  std::unordered_map<std::string, Bucket> clients_;
};

// The client address the request metadata resolved (through trusted proxies), else the peer.
std::string ClientAddress(const httpserver::Request& request);

// Wraps a handler that creates a ceremony for an unauthenticated caller: beyond the limiter's
// rates it answers 429 with "Retry-After".
httpserver::Handler LimitCeremonies(std::shared_ptr<CeremonyLimiter> limiter, httpserver::Handler next);

// Caps how many requests each holder (a credential, a worker) runs at once, and optionally
// how many all holders run together.
class ConcurrencyCap {
 public:
  explicit ConcurrencyCap(std::size_t per_holder, std::size_t total = std::numeric_limits<std::size_t>::max()) : limit_(per_holder), total_(total) {}

  class Slot {
   public:
    Slot() = default;
    Slot(ConcurrencyCap* cap, std::string holder) : cap_(cap), holder_(std::move(holder)) {}
    Slot(Slot&& o) noexcept : cap_(std::exchange(o.cap_, nullptr)), holder_(std::move(o.holder_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (cap_) cap_->leave(holder_);
    }
    explicit operator bool() const { return cap_ != nullptr; }

   private:
    ConcurrencyCap* cap_ = nullptr;
    std::string holder_;
  };

  // A slot for holder, or an empty one when it (or everyone together) already runs the limit.
  Slot Enter(const std::string& holder);

 private:
  void leave(const std::string& holder);
  std::size_t limit_;
  std::size_t total_;
  std::mutex mu_;
  std::size_t all_ = 0;
  std::unordered_map<std::string, std::size_t> running_;
};

// Wraps a guarded handler: beyond the cap of the holder that holder_of names (the guard's
// credential), 429 with "Retry-After: 1".
httpserver::Handler LimitConcurrency(std::shared_ptr<ConcurrencyCap> cap,
                                     std::function<std::string(const httpserver::Request&)> holder_of,
                                     httpserver::Handler next);

}  // namespace vost::server
