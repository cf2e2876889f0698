/*
 * Validates and trims the input for creating a managed host. NormalizeCreateInput trims three of
 * the fields and then checks every field. The host identifier must follow a strict lowercase
 * pattern. The address must be an IP address or a host name that contains no path, control or
 * space characters.
 */
#include "metrics/service.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "cas/usage.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "store/gauges.hpp"
#include "store/store.hpp"
#include "version/version.hpp"

namespace vost::metrics {

// A source that failed is reported once per run of failures, not on every scrape.
struct Service::Once {
  // One flag per source. A flag is true while the latest read of that source has failed. Scrape
  // and Sample both check the store flag, and the flags are atomic so they can change without
  // holding mu_.
  std::atomic<bool> store{false}, storage{false}, database{false}, exporting{false}, process{false};

  template <class T>
  static bool check(std::atomic<bool>& failed, const Result<T>& r, std::string_view what) {
    if (r) {
      failed.store(false, std::memory_order_relaxed);
      return true;
    }
    // exchange returns the previous value, so only the first failure after a success is logged.
    // For example, the reads fail, fail, succeed, fail log twice.
    if (!failed.exchange(true, std::memory_order_relaxed)) errorlog::Report(what, r.error());
    return false;
  }
};

namespace {

double unix_seconds_of(Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

double age_seconds(Time now, Time then) {
  // Time{} means the event never happened, so the age is 0. A then later than now, as with clock
  // skew, is clamped to 0 rather than reported as negative.
  return then == Time{} ? 0 : std::max(0.0, std::chrono::duration<double>(now - then).count());
}

// A missing file counts as 0 bytes, for example a database with no write-ahead log yet. Any other
// stat failure is an error.
Result<std::int64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return fail("metrics: cannot read the size of " + path, ErrorKind::unavailable);
  }
  return static_cast<std::int64_t>(st.st_size);
}

struct ExportLag {
  std::int64_t Bytes = 0;
  std::optional<std::int64_t> Events;  // absent past the read bound
};

// The lag in bytes is the log size minus the cursor, floored at 0. For example, a size of 1000 and
// a cursor of 600 give 400 bytes. Those 400 bytes are then read and each line feed counted as one
// event.
Result<ExportLag> export_lag(const Sources& s) {
  auto cursor = s.ExportCursor();
  if (!cursor) return fail(cursor.error());
  auto size = file_size(s.EventLog);
  if (!size) return fail(size.error());
  ExportLag lag;
  lag.Bytes = std::max<std::int64_t>(0, *size - *cursor);
  // The event count is left absent past MaxLagBytes, so a scrape never reads more than that bound;
  // the scrape then omits vost_export_lag_events.
  if (lag.Bytes > s.MaxLagBytes) return lag;
  std::ifstream in(s.EventLog, std::ios::binary);
  // The log is only sought when bytes are pending. With a lag of 0 the loop below never runs and
  // Events is 0.
  if (lag.Bytes > 0 && !in.seekg(*cursor)) return fail("metrics: cannot read the event log", ErrorKind::unavailable);
  std::int64_t lines = 0, left = lag.Bytes;
  char buf[65536];
  // If the log ends early, the loop stops when the stream fails and counts only the bytes it got.
  while (left > 0 && in) {
    in.read(buf, std::min<std::int64_t>(left, sizeof buf));
    auto got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) lines += buf[i] == '\n';
    left -= got;
  }
  lag.Events = lines;
  return lag;
}

// One sample per known status, 0 for those the store has none of.
void by_status(Exposition& out, std::string_view name, std::string_view help, const std::vector<store::Gauges::Count>& counts,
               std::initializer_list<std::string_view> statuses) {
  // Counts whose key is not among the statuses are dropped. If a status is listed twice in counts,
  // the last entry wins.
  out.Family(name, "gauge", help);
  for (auto status : statuses) {
    std::int64_t n = 0;
    for (const auto& c : counts)
      if (c.Key == status) n = c.N;
    out.Sample(name, {{"status", status}}, n);
  }
}

class Counting final : public eventstream::Sink {
 public:
  Counting(std::shared_ptr<const eventstream::Sink> next, Registry& registry)
      : next_(std::move(next)), registry_(registry) {}
  Status Append(const eventstream::Event& event) const override {
    // Only appends that next accepts are counted, so a failed append changes no metric.
    Status st = next_->Append(event);
    if (!st) return st;
    registry_.EventAppended();
    if (event.Schema == eventstream::kDeploymentSchema) observe_execution(event.Payload);
    return st;
  }

 private:
  void observe_execution(std::string_view payload) const {
    auto v = json::parse(payload);
    // Unparsable payloads, or ones without a string action, are skipped without error.
    if (!v || !v->is_object()) return;
    const auto& o = v->as_object();
    const auto* action = o.if_contains("action");
    const auto* ms = o.if_contains("duration_ms");
    if (!action || !action->is_string()) return;
    // A missing or non-integer duration_ms records 0 seconds. For example, 1500 gives 1.5.
    double seconds = ms && ms->is_int64() ? static_cast<double>(ms->as_int64()) / 1000 : 0;
    registry_.Execution(std::string_view(action->as_string()), seconds);
  }

  std::shared_ptr<const eventstream::Sink> next_;
  Registry& registry_;
};

}  // namespace

// The database with its write-ahead log, where recent commits live until a checkpoint.
Result<std::int64_t> DatabaseBytes(const std::string& path) {
  // The two sizes are summed. For example, a 4096-byte file with no -wal file gives 4096. Either
  // stat error fails the whole result.
  auto db = file_size(path);
  if (!db) return db;
  auto wal = file_size(path + "-wal");
  if (!wal) return wal;
  return *db + *wal;
}

// The baselines are taken here so that the first Sample measures only activity since construction,
// not lifetime totals.
Service::Service(Sources sources) : s_(std::move(sources)), once_(std::make_unique<Once>()) {
  s_.Now = or_system(std::move(s_.Now));
  last_requests_ = registry_.AllRequests();
  last_observations_ = hosts_.Durations();
  last_sample_ = std::chrono::steady_clock::now();
}

Service::~Service() = default;

std::shared_ptr<const inventory::Inventory> Service::inventory() const {
  // With no provider, or a null result, an empty inventory is used, so the host watch and scrape
  // see no hosts.
  if (s_.Inventory)
    if (auto inv = s_.Inventory()) return inv;
  return std::make_shared<const inventory::Inventory>();
}

std::shared_ptr<const eventstream::Sink> Service::CountingSink(std::shared_ptr<const eventstream::Sink> next) {
  // A null sink is returned unwrapped rather than wrapped in a Counting that would call through
  // null.
  if (!next) return next;
  return std::make_shared<Counting>(std::move(next), registry_);
}

std::string Service::Scrape() const {
  Exposition out;
  Time now = s_.Now();
  const auto& build = version::Current();
  out.Family("vost_build_info", "gauge", "The console's version and commit; always 1.");
  out.Sample("vost_build_info", {{"version", build.version}, {"commit", build.commit}}, 1.0);

  // HTTP
  auto requests = registry_.Requests();
  // Classes[c] is counted under kClasses[c]. Classes with a zero count get no sample.
  static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  out.Family("vost_http_requests_total", "counter", "HTTP requests answered, by route pattern, method and status class.");
  for (const auto& r : requests)
    for (std::size_t c = 0; c < 5; ++c)
      if (r.Classes[c] > 0)
        out.Sample("vost_http_requests_total", {{"route", r.Route}, {"method", r.Method}, {"code", kClasses[c]}},
                   r.Classes[c]);
  out.Family("vost_http_request_duration_seconds", "histogram", "Time to answer an HTTP request, by route pattern.");
  // Runs of consecutive entries with the same route, one per method, are merged into a single
  // histogram. Entries for a route must therefore be adjacent to yield one series per route.
  for (std::size_t i = 0; i < requests.size();) {
    Histogram::Snapshot merged;
    std::size_t j = i;
    for (; j < requests.size() && requests[j].Route == requests[i].Route; ++j) merged.Add(requests[j].Duration);
    out.Distribution("vost_http_request_duration_seconds", {{"route", requests[i].Route}}, kRequestBuckets, merged);
    i = j;
  }

  // Ceremonies
  out.Family("vost_passkey_approvals_total", "counter", "Passkey approval ceremonies finished, by kind and outcome.");
  // Every kind and outcome pair is emitted, including zeros.
  for (std::size_t k = 0; k < static_cast<std::size_t>(Approval::count); ++k)
    for (std::size_t o = 0; o < 3; ++o)
      out.Sample("vost_passkey_approvals_total", {{"kind", kApprovalKinds[k]}, {"outcome", kOutcomes[o]}},
                 registry_.Approvals(static_cast<Approval>(k), o));
  out.Family("vost_signins_total", "counter", "Passkey sign-ins finished, by outcome.");
  for (std::size_t o = 0; o < 3; ++o) out.Sample("vost_signins_total", {{"outcome", kOutcomes[o]}}, registry_.SignIns(o));

  // Operations and builds from the store
  auto gauges = s_.Store ? s_.Store->ReadGauges(s_.StoreDeadline)
                         : Result<store::Gauges>(fail("metrics: no console store", ErrorKind::unavailable));
  // If the store cannot be read, these families are left out of the scrape entirely.
  if (Once::check(once_->store, gauges, "metrics: console store counts unavailable")) {
    out.Family("vost_operations_total", "counter", "Release operations that reached an outcome, by action and outcome.");
    for (const auto& c : gauges->Operations)
      out.Sample("vost_operations_total", {{"action", c.Key}, {"outcome", c.Status}}, c.N);
    out.Family("vost_operations_executing", "gauge", "Release operations executing now.");
    out.Sample("vost_operations_executing", {}, gauges->Executing);
    out.Family("vost_operations_oldest_executing_age_seconds", "gauge",
               "Seconds since the longest-running executing operation started; 0 when none executes.");
    out.Sample("vost_operations_oldest_executing_age_seconds", {}, age_seconds(now, gauges->OldestExecuting));
  }
  // These durations come from the Counting sink's registry, not the store, so they appear even
  // when the store fails.
  out.Family("vost_operation_execution_duration_seconds", "histogram",
             "Time from the start of an execution to its recorded outcome, by action.");
  for (std::string_view action : {"activate", "rollback"})
    out.Distribution("vost_operation_execution_duration_seconds", {{"action", action}}, kExecutionBuckets,
                  registry_.Executions(action));

  // Hosts
  auto inv = inventory();
  auto states = hosts_.States(*inv);
  out.Family("vost_up", "gauge", "1 when the last observation of the target on its host succeeded, else 0.");
  // A target that has never been observed gets no vost_up sample, rather than a 0 that would read
  // as down.
  for (const auto& h : states)
    if (h.Observed) out.Sample("vost_up", {{"host", h.Host}, {"target", h.Target}}, h.Up ? 1.0 : 0.0);
  out.Family("vost_host_last_success_timestamp_seconds", "gauge",
             "Unix time of the last successful observation of the target on its host.");
  for (const auto& h : states)
    if (h.LastSuccess != Time{})
      out.Sample("vost_host_last_success_timestamp_seconds", {{"host", h.Host}, {"target", h.Target}},
                 unix_seconds_of(h.LastSuccess));
  out.Family("vost_host_observation_duration_seconds", "histogram", "Time one read-only observation of a target took.");
  out.Distribution("vost_host_observation_duration_seconds", {}, hosts_.bounds(), hosts_.Durations());

  // This reuses the gauges read above, whose failure was already logged once there.
  if (gauges) {
    by_status(out, "vost_build_jobs", "Build jobs by status.", gauges->Jobs,
              {"queued", "leased", "succeeded", "failed", "cancelled"});
    out.Family("vost_build_queue_oldest_age_seconds", "gauge",
               "Seconds the oldest queued build job has waited; 0 when none is queued.");
    out.Sample("vost_build_queue_oldest_age_seconds", {}, age_seconds(now, gauges->OldestQueued));
    by_status(out, "vost_build_workers", "Build workers by status.", gauges->Workers, {"active", "revoked"});
    out.Family("vost_build_worker_last_heartbeat_timestamp_seconds", "gauge",
               "Unix time of an active worker's last call, by worker ID and name.");
    for (const auto& b : gauges->Beats)
      if (b.LastSeen != Time{})
        out.Sample("vost_build_worker_last_heartbeat_timestamp_seconds", {{"worker", b.ID}, {"name", b.Name}},
                   unix_seconds_of(b.LastSeen));
  }

  // Storage
  auto usage = cas::MeasureUsage(s_.CandidateRoot, s_.MaxStorageEntries);
  // The usage walk is bounded by MaxStorageEntries.
  if (Once::check(once_->storage, usage, "metrics: blob store usage unavailable")) {
    out.Family("vost_build_uploads_in_progress", "gauge", "Partial blob uploads waiting for their remaining bytes.");
    out.Sample("vost_build_uploads_in_progress", {}, usage->Uploads);
    out.Family("vost_build_upload_received_bytes", "gauge", "Bytes the partial blob uploads have received so far.");
    out.Sample("vost_build_upload_received_bytes", {}, usage->UploadBytes);
    out.Family("vost_blob_store_bytes", "gauge", "Bytes held by the blob store's blobs.");
    out.Sample("vost_blob_store_bytes", {}, usage->BlobBytes);
    out.Family("vost_blob_store_blobs", "gauge", "Blobs in the blob store.");
    out.Sample("vost_blob_store_blobs", {}, usage->Blobs);
    out.Family("vost_storage_free_bytes", "gauge", "Bytes available to the console on the blob store's file system.");
    out.Sample("vost_storage_free_bytes", {}, usage->FreeBytes);
  }
  auto db = DatabaseBytes(s_.Database);
  if (Once::check(once_->database, db, "metrics: database size unavailable")) {
    out.Family("vost_database_size_bytes", "gauge", "Size of the database file with its write-ahead log.");
    out.Sample("vost_database_size_bytes", {}, *db);
  }

  // Events
  out.Family("vost_events_appended_total", "counter", "Events appended to the local event log by this process.");
  out.Sample("vost_events_appended_total", {}, registry_.EventsAppended());
  // The export families appear only when a cursor source is configured. The stalled flag is
  // emitted even when the lag read fails.
  if (s_.ExportCursor) {
    auto lag = export_lag(s_);
    if (Once::check(once_->exporting, lag, "metrics: event export lag unavailable")) {
      out.Family("vost_export_lag_bytes", "gauge", "Bytes of the event log not yet accepted by the collector.");
      out.Sample("vost_export_lag_bytes", {}, lag->Bytes);
      if (lag->Events) {
        out.Family("vost_export_lag_events", "gauge", "Events of the event log not yet accepted by the collector.");
        out.Sample("vost_export_lag_events", {}, *lag->Events);
      }
    }
    out.Family("vost_export_stalled", "gauge", "1 while export is held by a log line that cannot be read, else 0.");
    out.Sample("vost_export_stalled", {}, s_.ExportStalledAt && s_.ExportStalledAt() ? 1.0 : 0.0);
  }

  auto process = ReadProcessStats();
  // The outcome is wrapped in a Result so that process statistics get the same once-per-run
  // logging.
  auto process_read = process ? Result<bool>(true) : Result<bool>(fail("metrics: /proc/self unreadable"));
  if (Once::check(once_->process, process_read, "metrics: process statistics unavailable")) WriteProcess(out, *process);
  return out.take();
}

// All reads happen before mu_ is taken, so a slow store read does not block History.
void Service::Sample() {
  auto requests = registry_.AllRequests();
  auto observations = hosts_.Durations();
  auto gauges = s_.Store ? s_.Store->ReadGauges(s_.StoreDeadline)
                         : Result<store::Gauges>(fail("metrics: no console store", ErrorKind::unavailable));
  Once::check(once_->store, gauges, "metrics: console store counts unavailable");
  auto at = std::chrono::steady_clock::now();
  Point p;
  p.At = s_.Now();
  std::lock_guard lock(mu_);
  double seconds = std::chrono::duration<double>(at - last_sample_).count();
  // A bucket-wise difference gives the histogram of requests since the previous sample. For
  // example, totals of 1200 now and 1000 before over 10 s give a rate of 20 per second.
  Histogram::Snapshot delta = requests;
  // The index is bounded by both bucket vectors.
  for (std::size_t i = 0; i < delta.Buckets.size() && i < last_requests_.Buckets.size(); ++i)
    delta.Buckets[i] -= last_requests_.Buckets[i];
  // A zero or negative elapsed time yields a rate of 0 instead of a division by zero.
  p.RequestRate = seconds > 0 ? static_cast<double>(delta.Count()) / seconds : 0;
  p.P99Seconds = delta.Quantile(kRequestBuckets, 0.99);
  // Passes come every HostInterval, not every sample: the last pass's mean holds until the next.
  std::uint64_t observed = observations.Count() - last_observations_.Count();
  // For example, a sum going from 3.0 to 4.5 over 3 new observations gives a mean of 0.5 s.
  p.ObservationSeconds = observed > 0 ? (observations.Sum - last_observations_.Sum) / static_cast<double>(observed)
                         : history_.empty() ? 0
                                            : history_.back().ObservationSeconds;
  // The queue depth stays 0 when the store fails or lists no queued jobs.
  if (gauges)
    for (const auto& c : gauges->Jobs)
      if (c.Key == "queued") p.QueueDepth = static_cast<double>(c.N);
  // The baselines advance under the same lock as the ring, so each delta starts where the previous
  // one ended.
  last_requests_ = std::move(requests);
  last_observations_ = std::move(observations);
  last_sample_ = at;
  // The ring is trimmed from the front to the newest kHistory points.
  history_.push_back(p);
  while (history_.size() > kHistory) history_.pop_front();
}

// The history is copied under the lock, so callers get a consistent snapshot.
std::vector<Point> Service::History() const {
  std::lock_guard lock(mu_);
  return {history_.begin(), history_.end()};
}

// With no observer, no pass runs and every target stays unobserved.
void Service::WatchHosts(std::stop_token stop) {
  if (!s_.Observer) return;
  auto inv = inventory();
  hosts_.Pass(stop, *inv, *s_.Observer, s_.Now);
}

namespace {

// Waits for the interval or the stop request; false once stopped.
bool pause(const std::stop_token& stop, std::chrono::steady_clock::duration interval) {
  // The mutex and condition variable are local and nothing notifies them. With a predicate that is
  // always false, the wait ends only by timeout or by stop, since the stop_token overload wakes on
  // a stop request.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, interval, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// The host watch passes once immediately and then after each HostInterval, while the sampler waits
// a full interval before its first sample. The jthread's destructor joins it, so Run returns only
// after the watch loop sees the same stop and finishes its current pass.
void Service::Run(std::stop_token stop) {
  std::jthread watch([this, stop] {
    do WatchHosts(stop);
    while (pause(stop, s_.HostInterval));
  });
  while (pause(stop, s_.SampleInterval)) Sample();
}

}  // namespace vost::metrics
