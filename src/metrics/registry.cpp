/*
 * Counts answered requests per route and method, along with sign-in and approval outcomes, event
 * appends and execution durations, all in atomics. Request finds or creates an Entry in a
 * lock-free open-addressed table, then bumps its status class and duration histogram. Readers such
 * as Requests and AllRequests load the counters one by one with relaxed order, so a snapshot is
 * not a single instant. Entries are never removed; the destructor frees them.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

namespace vost::metrics {

namespace {

// The last kMethods element is excluded from the search and used as the catch-all, so any unknown
// method counts under "other".
std::size_t method_index(std::string_view method) {
  for (std::size_t i = 0; i + 1 < std::size(kMethods); ++i)
    if (kMethods[i] == method) return i;
  return std::size(kMethods) - 1;
}

// The path part of a router pattern; "unclassified" (as the access log says) when no route took it.
std::string_view route_of(std::string_view pattern) {
  // "GET /app/" gives "/app/". A pattern without a space is returned whole.
  if (pattern.empty()) return "unclassified";
  auto space = pattern.find(' ');
  return space == std::string_view::npos ? pattern : pattern.substr(space + 1);
}

struct Ceremony {
  std::string_view pattern;
  Approval kind;
};
// Only these exact finishing patterns count as approvals, each one under its Approval kind.
constexpr Ceremony kCeremonies[] = {
    {"POST /api/operations/finish", Approval::operation},
    {"POST /api/targets/policy/finish", Approval::policy},
    {"POST /api/hosts/create/finish", Approval::host},
    {"POST /api/machine-credentials/create/finish", Approval::credential_create},
    {"POST /api/machine-credentials/revoke/finish", Approval::credential_revoke},
    {"POST /api/auth/passkeys/remove/finish", Approval::passkey_removal},
};
constexpr std::string_view kSignIn = "POST /api/auth/login/finish";

}  // namespace

// For example, 302 gives 0, 404 gives 1, and both 101 and 500 give 2.
std::size_t OutcomeOf(int status) {
  if (status >= 200 && status < 400) return 0;
  if (status >= 400 && status < 500) return 1;
  return 2;
}

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // NaN too
  // lower_bound picks the first bound at or above the value, matching "le". For example, 0.3 s
  // with kRequestBuckets lands at index 6 (0.5), and anything above 30 lands in the extra +Inf
  // slot.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds. Capping at 1e12 seconds keeps llround within range.
  sum_micros_.fetch_add(static_cast<std::uint64_t>(std::llround(std::min(seconds, 1e12) * 1e6)),
                        std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.Buckets.resize(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Running totals turn per-bucket counts into the cumulative form the format expects, so the
    // last bucket holds the total count.
    total += counts_[i].load(std::memory_order_relaxed);
    s.Buckets[i] = total;
  }
  s.Sum = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

void Histogram::Snapshot::Add(const Snapshot& other) {
  // An empty snapshot takes the other's size. When sizes differ, only the overlapping buckets are
  // added.
  if (Buckets.empty()) Buckets.assign(other.Buckets.size(), 0);
  for (std::size_t i = 0; i < Buckets.size() && i < other.Buckets.size(); ++i) Buckets[i] += other.Buckets[i];
  Sum += other.Sum;
}

double Histogram::Snapshot::Quantile(std::span<const double> bounds, double q) const {
  std::uint64_t n = Count();
  if (n == 0 || Buckets.size() != bounds.size() + 1) return 0;
  // With bounds {0.1, 0.5, 1}, buckets {2, 6, 10, 10} and q = 0.5, rank is 5, which first falls in
  // bucket 1. The result is 0.1 + 0.4 * (5 - 2) / 4 = 0.4.
  double rank = q * static_cast<double>(n);
  for (std::size_t i = 0; i < Buckets.size(); ++i) {
    if (static_cast<double>(Buckets[i]) < rank) continue;
    // A rank that falls in the +Inf bucket reports the last finite bound, since nothing is known
    // above it.
    if (i == bounds.size()) return bounds.empty() ? 0 : bounds.back();  // beyond the last bound
    double lower = i == 0 ? 0 : bounds[i - 1];
    double below = i == 0 ? 0 : static_cast<double>(Buckets[i - 1]);
    double in = static_cast<double>(Buckets[i]) - below;
    return in <= 0 ? bounds[i] : lower + (bounds[i] - lower) * (rank - below) / in;
  }
  return bounds.back();
}

struct Registry::Entry {
  Entry(std::string_view r, std::size_t m) : route(r), method(m) {}
  std::string route;
  std::size_t method;
  std::array<std::atomic<std::uint64_t>, 5> classes{};
  Histogram duration{kRequestBuckets};
};

Registry::Registry() : overflow_(std::make_unique<Entry>("other", method_index("other"))) {}

Registry::~Registry() {
  for (auto& slot : slots_) delete slot.load(std::memory_order_acquire);
}

Registry::Entry* Registry::entry(std::string_view route, std::size_t method) {
  // The method is mixed in with a large odd multiplier, and the mask to kSlots - 1 relies on
  // kSlots being a power of two. Collisions probe linearly.
  std::size_t at = (std::hash<std::string_view>{}(route) ^ (method * 0x9e3779b97f4a7c15ULL)) & (kSlots - 1);
  for (std::size_t probe = 0; probe < kSlots; ++probe, at = (at + 1) & (kSlots - 1)) {
    Entry* e = slots_[at].load(std::memory_order_acquire);
    if (!e) {
      // Once kMaxEntries have been made, new (route, method) pairs go to the shared overflow
      // entry, whose route is "other".
      if (entries_.load(std::memory_order_relaxed) >= kMaxEntries) return overflow_.get();
      auto made = std::make_unique<Entry>(route, method);
      // Only the thread whose compare-and-swap succeeds keeps its entry; a losing thread's entry
      // is freed when made goes out of scope.
      if (slots_[at].compare_exchange_strong(e, made.get(), std::memory_order_acq_rel)) {
        entries_.fetch_add(1, std::memory_order_relaxed);
        return made.release();
      }
      // Another thread filled the slot first: e now holds its entry.
    }
    if (e->method == method && e->route == route) return e;
  }
  return overflow_.get();
}

void Registry::Request(std::string_view pattern, std::string_view method, int status, std::int64_t duration_micros) {
  Entry* e = entry(route_of(pattern), method_index(method));
  // Statuses 100–599 map to slots 0–4 by their hundreds digit. Anything outside that range is
  // counted in slot 4.
  std::size_t cls = status >= 100 && status < 600 ? static_cast<std::size_t>(status / 100 - 1) : 4;
  e->classes[cls].fetch_add(1, std::memory_order_relaxed);
  e->duration.Observe(static_cast<double>(std::max<std::int64_t>(duration_micros, 0)) / 1e6);
  // This cheap filter skips every pattern that cannot be sign-in or a ceremony; all of those are
  // POST /api/ routes of 20 or more characters.
  if (pattern.size() < 20 || !pattern.starts_with("POST /api/")) return;
  if (pattern == kSignIn) {
    signins_[OutcomeOf(status)].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (const auto& c : kCeremonies)
    if (c.pattern == pattern)
      approvals_[static_cast<std::size_t>(c.kind)][OutcomeOf(status)].fetch_add(1, std::memory_order_relaxed);
}

void Registry::Execution(std::string_view action, double seconds) {
  if (action == "activate") activate_.Observe(seconds);
  else if (action == "rollback") rollback_.Observe(seconds);
}

std::vector<Registry::RequestRow> Registry::Requests() const {
  std::vector<RequestRow> out;
  auto add = [&](const Entry& e) {
    RequestRow row{e.route, kMethods[e.method], {}, e.duration.Read()};
    for (std::size_t i = 0; i < 5; ++i) row.Classes[i] = e.classes[i].load(std::memory_order_relaxed);
    // Entries with no recorded duration, such as an unused overflow entry, produce no row.
    if (row.Duration.Count() > 0) out.push_back(std::move(row));
  };
  for (const auto& slot : slots_)
    if (const Entry* e = slot.load(std::memory_order_acquire)) add(*e);
  add(*overflow_);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return std::tie(a.Route, a.Method) < std::tie(b.Route, b.Method); });
  return out;
}

Histogram::Snapshot Registry::AllRequests() const {
  Histogram::Snapshot all;
  // Presizing to the bucket count plus +Inf keeps the shape that Quantile checks for even when
  // there are no requests.
  all.Buckets.assign(std::size(kRequestBuckets) + 1, 0);
  for (const auto& row : Requests()) all.Add(row.Duration);
  return all;
}

std::uint64_t Registry::Approvals(Approval kind, std::size_t outcome) const {
  return approvals_[static_cast<std::size_t>(kind)][outcome].load(std::memory_order_relaxed);
}

std::uint64_t Registry::SignIns(std::size_t outcome) const { return signins_[outcome].load(std::memory_order_relaxed); }

Histogram::Snapshot Registry::Executions(std::string_view action) const {
  // Any action other than "rollback" reads the activate histogram.
  return action == "rollback" ? rollback_.Read() : activate_.Read();
}

}  // namespace vost::metrics
