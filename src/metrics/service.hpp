#pragma once
// The console's metrics: counters the request path and the event sink feed, the host watch,
// a ring of samples for the last hour, and the scrape that reads the rest (store counts, blob
// store and disk, event export) when asked, each with a bound. A source that cannot be read
// leaves its families out of the scrape and is logged once until it reads again.
//
//   metrics::Service m(metrics::Sources{.Inventory = ..., .Store = store, ...});
//   tasks.Start("metrics", TaskGroup::kNoDeadline, [&m](std::stop_token s) { m.Run(s); });
//   m.Counters().Request(req.pattern, req.method, 200, micros);   // from the access log
//   std::string text = m.Scrape();                                 // GET /metrics
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "eventstream/log.hpp"
#include "metrics/health.hpp"
#include "metrics/hosts.hpp"
#include "metrics/registry.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::store {
class Store;
}

namespace vost::metrics {

struct Sources {
  // The inventory in force now; read on every scrape and pass.
  std::function<std::shared_ptr<const inventory::Inventory>()> Inventory;
  store::Store* Store = nullptr;
  std::string Database;       // its file size is reported
  std::string CandidateRoot;  // the blob store
  std::string EventLog;       // the event log file
  // The export cursor (a byte offset into the event log). Absent: export is not configured.
  std::function<Result<std::int64_t>()> ExportCursor;
  std::function<std::optional<std::int64_t>()> ExportStalledAt;
  // The host watch's observer. Absent: no host is observed.
  std::shared_ptr<const targets::Observer> Observer;
  vost::Now Now;
  // Bounds of the scrape-time reads.
  std::chrono::milliseconds StoreDeadline{1000};
  std::int64_t MaxStorageEntries = 200000;
  std::int64_t MaxLagBytes = std::int64_t{8} << 20;
  std::chrono::seconds SampleInterval{10};
  std::chrono::seconds HostInterval{15};
};

struct Point {
  Time At{};
  double RequestRate = 0;         // per second since the previous sample
  double P99Seconds = 0;          // of the requests since the previous sample
  double ObservationSeconds = 0;  // mean of the observations since the previous sample
  double QueueDepth = 0;
};

// The database file's size with its write-ahead log's; a missing file counts 0.
Result<std::int64_t> DatabaseBytes(const std::string& path);

class Service {
 public:
  static constexpr std::size_t kHistory = 360;  // an hour of 10-second samples

  explicit Service(Sources sources);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Registry& Counters() { return registry_; }
  const Registry& Counters() const { return registry_; }
  HostWatch& Hosts() { return hosts_; }

  // The whole exposition text.
  std::string Scrape() const;
  Health ReadHealth() const;

  // One sample into the ring (the sampler calls it every SampleInterval).
  void Sample();
  std::vector<Point> History() const;
  // One host watch pass over the current inventory.
  void WatchHosts(std::stop_token stop);
  // The sampler and the host watch until stop.
  void Run(std::stop_token stop);

  // Counts every event appended through it; passes everything to next.
  std::shared_ptr<const eventstream::Sink> CountingSink(std::shared_ptr<const eventstream::Sink> next);

 private:
  struct Once;
  std::shared_ptr<const inventory::Inventory> inventory() const;

  Sources s_;
  Registry registry_;
  HostWatch hosts_;
  std::unique_ptr<Once> once_;
  mutable std::mutex mu_;
  std::deque<Point> history_;
  Histogram::Snapshot last_requests_, last_observations_;
  std::chrono::steady_clock::time_point last_sample_{};
};

}  // namespace vost::metrics
