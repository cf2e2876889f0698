#pragma once
// In-process counters and histograms. Counting on the request path takes no lock: a fixed
// open-addressed table of (route, method) entries inserted by compare-and-swap, and relaxed
// atomic increments. Labels stay bounded: route patterns (never paths), a closed set of
// methods, and an overflow entry once the table is full.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vost::metrics {

inline constexpr double kRequestBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
inline constexpr double kObservationBuckets[] = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
inline constexpr double kExecutionBuckets[] = {1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800};

class Histogram {
 public:
  // bounds: ascending upper bounds in seconds; must outlive the histogram.
  explicit Histogram(std::span<const double> bounds);
  void Observe(double seconds);

  struct Snapshot {
    std::vector<std::uint64_t> Buckets;  // cumulative, one per bound, then +Inf
    double Sum = 0;
    std::uint64_t Count() const { return Buckets.empty() ? 0 : Buckets.back(); }
    void Add(const Snapshot& other);
    // The q-quantile by linear interpolation inside its bucket; 0 without observations.
    double Quantile(std::span<const double> bounds, double q) const;
  };
  Snapshot Read() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<std::uint64_t> sum_micros_{0};
};

// Passkey ceremonies counted from the answers of their finishing routes.
enum class Approval { operation, policy, host, credential_create, credential_revoke, passkey_removal, count };
inline constexpr std::string_view kApprovalKinds[] = {"operation",         "target_policy",     "host_create",
                                                      "credential_create", "credential_revoke", "passkey_removal"};
// 2xx, 4xx, anything else.
inline constexpr std::string_view kOutcomes[] = {"succeeded", "refused", "failed"};
inline constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "other"};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // One answered request: the router's pattern ("GET /app/", empty when nothing matched).
  void Request(std::string_view pattern, std::string_view method, int status, std::int64_t duration_micros);
  // One execution that reached its outcome, from its deployment event.
  void Execution(std::string_view action, double seconds);
  void EventAppended() { events_.fetch_add(1, std::memory_order_relaxed); }

  struct RequestRow {
    std::string Route;
    std::string_view Method;
    std::array<std::uint64_t, 5> Classes{};  // 1xx to 5xx
    Histogram::Snapshot Duration;
  };
  std::vector<RequestRow> Requests() const;
  // Every request so far and their durations, all routes together (the health page's rates).
  Histogram::Snapshot AllRequests() const;
  std::uint64_t Approvals(Approval kind, std::size_t outcome) const;
  std::uint64_t SignIns(std::size_t outcome) const;
  std::uint64_t EventsAppended() const { return events_.load(std::memory_order_relaxed); }
  Histogram::Snapshot Executions(std::string_view action) const;

  static constexpr std::size_t kSlots = 512;     // power of two
  static constexpr std::size_t kMaxEntries = 256;  // beyond: the overflow entry

 private:
  struct Entry;
  Entry* entry(std::string_view route, std::size_t method);

  std::array<std::atomic<Entry*>, kSlots> slots_{};
  std::atomic<std::size_t> entries_{0};
  std::unique_ptr<Entry> overflow_;
  std::array<std::array<std::atomic<std::uint64_t>, 3>, static_cast<std::size_t>(Approval::count)> approvals_{};
  std::array<std::atomic<std::uint64_t>, 3> signins_{};
  std::atomic<std::uint64_t> events_{0};
  Histogram activate_{kExecutionBuckets}, rollback_{kExecutionBuckets};
};

// The outcome index of a status: 0 for 2xx (and 3xx), 1 for 4xx, 2 otherwise.
std::size_t OutcomeOf(int status);

}  // namespace vost::metrics
