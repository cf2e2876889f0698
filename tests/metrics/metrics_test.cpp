// Counting, the exposition text, the host watch, the scrape over a real store and the health
// page's judgement, with an injected clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "eventstream/log.hpp"
#include "metrics/exposition.hpp"
#include "metrics/service.hpp"
#include "platform/errorlog.hpp"
#include "platform/files.hpp"
#include "store/fixture.hpp"

namespace vost::testing {
namespace {

using namespace std::chrono_literals;
using metrics::Level;

// The value of the one sample line that starts with series (name and labels exactly).
std::optional<std::string> sample(const std::string& text, const std::string& series) {
  // Finds series followed by a space, only at the start of a line. Requiring the space stops
  // vost_x from matching vost_x_total. When the last line has no line feed, end is npos, the
  // computed length becomes huge, and substr stops at the end of the text. Example: in "b{x=\"y\"}
  // 2\n", the series b{x="y"} yields "2".
  for (std::size_t at = 0; (at = text.find(series + " ", at)) != std::string::npos; ++at)
    if (at == 0 || text[at - 1] == '\n') {
      auto end = text.find('\n', at);
      return text.substr(at + series.size() + 1, end - at - series.size() - 1);
    }
  return std::nullopt;
}

// Nine requests fold into six rows. The GET and HEAD requests on one route stay separate, and the
// method word is dropped from the stored route. A 2xx reply counts in Classes[1] and a 5xx reply
// in Classes[4].
TEST(Registry, CountsByRouteMethodAndClassAndCeremoniesByOutcome) {
  metrics::Registry r;
  r.Request("GET /app/targets/{target}/{$}", "GET", 200, 3000);
  r.Request("GET /app/targets/{target}/{$}", "HEAD", 200, 1000);
  r.Request("GET /app/targets/{target}/{$}", "GET", 503, 2'000'000);
  r.Request("", "BREW", 404, 10);
  r.Request("POST /api/auth/login/finish", "POST", 200, 10);
  r.Request("POST /api/auth/login/finish", "POST", 401, 10);
  r.Request("POST /api/operations/finish", "POST", 403, 10);
  r.Request("POST /api/operations/finish", "POST", 500, 10);
  r.Request("POST /api/hosts/create/finish", "POST", 200, 10);

  auto rows = r.Requests();
  ASSERT_EQ(rows.size(), 6u);
  auto find = [&](std::string_view route, std::string_view method) -> const metrics::Registry::RequestRow* {
    for (const auto& row : rows)
      if (row.Route == route && row.Method == method) return &row;
    return nullptr;
  };
  const auto* get = find("/app/targets/{target}/{$}", "GET");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->Classes[1], 1u);
  EXPECT_EQ(get->Classes[4], 1u);
  EXPECT_EQ(get->Duration.Count(), 2u);
  // Durations are given in microseconds and summed in seconds: 3000 µs plus 2'000'000 µs gives
  // 0.003 + 2.0 = 2.003. The HEAD request is not included.
  EXPECT_DOUBLE_EQ(get->Duration.Sum, 2.003);
  ASSERT_NE(find("/app/targets/{target}/{$}", "HEAD"), nullptr);
  // Unknown methods and unmatched paths fold into bounded labels.
  ASSERT_NE(find("unclassified", "other"), nullptr);

  // The login-finish route counts sign-ins by outcome: 200 goes to index 0 and 401 to index 1. On
  // the operations-finish route, 403 goes to index 1 and 500 to index 2. The one host-create 200
  // goes to index 0.
  EXPECT_EQ(r.SignIns(0), 1u);
  EXPECT_EQ(r.SignIns(1), 1u);
  EXPECT_EQ(r.Approvals(metrics::Approval::operation, 1), 1u);
  EXPECT_EQ(r.Approvals(metrics::Approval::operation, 2), 1u);
  EXPECT_EQ(r.Approvals(metrics::Approval::host, 0), 1u);
  EXPECT_EQ(r.Approvals(metrics::Approval::policy, 0), 0u);
}

// Four threads record 8000 requests over 400 distinct routes, more than the registry keeps. The
// routes past the limit share one overflow row, so no count is lost.
TEST(Registry, StaysBoundedAndExactUnderConcurrentCounting) {
  metrics::Registry r;
  constexpr int kThreads = 4, kEach = 2000;
  {
    // The jthreads join when this block ends, so every count is done before the rows are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&r, t] {
        for (int i = 0; i < kEach; ++i)
          r.Request("GET /route-" + std::to_string((i + t) % 400), "GET", 200, 5);
      });
  }
  auto rows = r.Requests();
  EXPECT_EQ(rows.size(), metrics::Registry::kMaxEntries + 1);  // the overflow entry takes the rest
  std::uint64_t total = 0;
  for (const auto& row : rows) total += row.Classes[1];
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(r.AllRequests().Count(), static_cast<std::uint64_t>(kThreads * kEach));
}

// With bounds 1, 2, 4, the values 0.5 and 1.0 fall at or under 1, giving 2. The value 1.5 brings
// the count to 3 under 2, the value 3.0 to 4 under 4, and 10.0 lands only in the +Inf bucket, for
// 5 in all.
TEST(Histogram, BucketsCumulativelyAndInterpolatesQuantiles) {
  static constexpr double bounds[] = {1, 2, 4};
  metrics::Histogram h(bounds);
  for (double v : {0.5, 1.0, 1.5, 3.0, 10.0}) h.Observe(v);
  auto s = h.Read();
  EXPECT_EQ(s.Buckets, (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(s.Sum, 16.0);
  // For q=0.4 the rank is 0.4×5=2, which the first bucket reaches exactly, giving its bound 1. For
  // q=0.7 the rank is 3.5, between counts 3 and 4 in (2,4]. An empty snapshot answers 0.
  EXPECT_DOUBLE_EQ(s.Quantile(bounds, 0.4), 1.0);
  EXPECT_DOUBLE_EQ(s.Quantile(bounds, 0.7), 3.0);  // halfway through (2, 4]
  EXPECT_DOUBLE_EQ(s.Quantile(bounds, 0.99), 4.0);  // beyond the last bound: the last bound
  EXPECT_DOUBLE_EQ(metrics::Histogram::Snapshot{}.Quantile(bounds, 0.99), 0.0);
}

TEST(Exposition, EscapesLabelValuesAndWritesHistograms) {
  metrics::Exposition e;
  e.Family("vost_x", "gauge", "A test family.");
  e.Sample("vost_x", {{"a", "q\"b\\s\nl"}}, 1.5);
  static constexpr double bounds[] = {0.5, 1};
  metrics::Histogram h(bounds);
  h.Observe(0.7);
  e.Distribution("vost_h_seconds", {{"route", "/"}}, bounds, h.Read());
  EXPECT_EQ(e.text(),
            "# HELP vost_x A test family.\n# TYPE vost_x gauge\n"
            "vost_x{a=\"q\\\"b\\\\s\\nl\"} 1.5\n"
            "vost_h_seconds_bucket{route=\"/\",le=\"0.5\"} 0\n"
            "vost_h_seconds_bucket{route=\"/\",le=\"1\"} 1\n"
            "vost_h_seconds_bucket{route=\"/\",le=\"+Inf\"} 1\n"
            "vost_h_seconds_sum{route=\"/\"} 0.7\n"
            "vost_h_seconds_count{route=\"/\"} 1\n");
}

TEST(Health, SparkPointsSpanTheBoxAndFormatsReadForPeople) {
  // Points span a 240-wide box. y runs from 47 for zero up to 1 for the maximum, so 2 of a maximum
  // of 4 maps to 47−46×2/4=24. With a maximum of 0 the line stays flat at 47, and no values give
  // an empty string.
  EXPECT_EQ(metrics::SparkPoints({0, 2, 4}, 4), "0.0,47.0 120.0,24.0 240.0,1.0");
  EXPECT_EQ(metrics::SparkPoints({0, 0}, 0), "0.0,47.0 240.0,47.0");
  EXPECT_EQ(metrics::SparkPoints({}, 1), "");
  EXPECT_EQ(metrics::Age(59), "59 s");
  EXPECT_EQ(metrics::Age(1500), "25 min");
  EXPECT_EQ(metrics::Age(3 * 3600 + 120), "3 h 2 min");
  EXPECT_EQ(metrics::Bytes(512), "512 B");
  // 3<<20 is 3145728 bytes, shown as 3.0 MiB.
  EXPECT_EQ(metrics::Bytes(3 << 20), "3.0 MiB");
}

// Answers per target as set; counts calls.
class FakeObserver final : public targets::Observer {
 public:
  // A target named in down fails with a timeout error, and any other target yields an empty
  // snapshot. mu is mutable so this const method can lock it.
  Result<host::Snapshot> Observe(std::stop_token, const inventory::Host&, std::string_view target) const override {
    std::lock_guard lock(mu);
    if (down.contains(std::string(target))) return fail("SSH operation timed out", ErrorKind::timeout);
    return host::Snapshot{};
  }
  mutable std::mutex mu;
  std::set<std::string> down;
};

inventory::Inventory two_targets() {
  inventory::Inventory inv;
  inv.hosts = {{"web-1", "Web 1", {}, {}}, {"web-2", "Web 2", {}, {}}};
  // The orphan's host "gone" is not among the hosts, and the tests expect it never to appear in a
  // scrape.
  inv.targets = {{.id = "shop", .host_id = "web-1"}, {.id = "api", .host_id = "web-2"}, {.id = "orphan", .host_id = "gone"}};
  return inv;
}

// A service over a real store with a clock the test moves.
class MetricsService : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::mkdir(dir_.file("cas").c_str(), 0700);
    observer = std::make_shared<FakeObserver>();
    inv = std::make_shared<inventory::Inventory>(two_targets());
    service = std::make_unique<metrics::Service>(metrics::Sources{
        .Inventory = [this] { return std::shared_ptr<const inventory::Inventory>(inv); },
        .Store = store_.get(),
        .Database = path_,
        .CandidateRoot = dir_.file("cas"),
        .EventLog = dir_.file("events.jsonl"),
        .Observer = observer,
        .Now = [this] { return now; }});
  }
  Time now = at(1'800'000'000);
  std::shared_ptr<FakeObserver> observer;
  std::shared_ptr<inventory::Inventory> inv;
  std::unique_ptr<metrics::Service> service;
};

// The first pass at t0 finds both targets up. Six minutes later shop is down, and the scrape comes
// a minute after that. The last success stays at t0 (1800000000). There are 4 observations: 2
// passes of the 2 targets whose host exists, with the orphan never observed.
TEST_F(MetricsService, HostWatchRecordsUpDownAndForgetsTargetsTheInventoryDropped) {
  service->WatchHosts({});
  observer->down = {"shop"};
  now += 6min;
  service->WatchHosts({});
  now += 1min;
  auto text = service->Scrape();
  EXPECT_EQ(sample(text, "vost_up{host=\"web-1\",target=\"shop\"}"), "0");
  EXPECT_EQ(sample(text, "vost_up{host=\"web-2\",target=\"api\"}"), "1");
  EXPECT_EQ(sample(text, "vost_host_last_success_timestamp_seconds{host=\"web-1\",target=\"shop\"}"), "1800000000");
  EXPECT_EQ(sample(text, "vost_host_observation_duration_seconds_count"), "4");
  EXPECT_EQ(text.find("orphan"), std::string::npos);

  auto health = service->ReadHealth();
  ASSERT_EQ(health.Sections[0].Title, "Hosts");
  const auto& shop = health.Sections[0].Lines[0];
  EXPECT_EQ(shop.Subject, "shop on web-1");
  EXPECT_EQ(shop.Status, Level::warning);  // down since the second pass, a minute ago
  // The down time counts from the failing pass (60 s ago), and the last observed time is the last
  // success (7 min ago).
  EXPECT_EQ(shop.Detail, "down for 60 s, last observed 7 min ago");
  EXPECT_EQ(shop.Link, "/app/targets/shop/");
  EXPECT_EQ(health.Sections[0].Lines[1].Status, Level::ok);
  // api was last seen up on the second pass, one minute before.
  EXPECT_EQ(health.Sections[0].Lines[1].Detail, "up, last observed 60 s ago");

  inv->targets.erase(inv->targets.begin());
  // The next scrape after the target leaves the inventory has no series for it.
  EXPECT_EQ(sample(service->Scrape(), "vost_up{host=\"web-1\",target=\"shop\"}"), std::nullopt);
}

// Down since the only pass: still a warning at 4 min, failing from 5 min on.
TEST_F(MetricsService, HostDownUnderFiveMinutesWarnsThenFails) {
  observer->down = {"shop"};
  service->WatchHosts({});
  now += 4min;
  EXPECT_EQ(service->ReadHealth().Sections[0].Lines[0].Status, Level::warning);
  now += 1min;
  EXPECT_EQ(service->ReadHealth().Sections[0].Lines[0].Status, Level::failing);
}

// The oldest executing operation started 25 min ago, 1500 s. The queued job waits 40 min, 2400 s.
// Both are judged failing on the health page, where only the executing operation is listed. The
// worker, enrolled an hour ago, has never sent a heartbeat.
TEST_F(MetricsService, ScrapesStoreCountsAndJudgesStuckOperationsAndStaleQueues) {
  // One finished activation, one executing for 25 minutes, a job queued 40 minutes ago, and
  // a worker last seen 3 minutes ago.
  auto op = operation("op-done", now - 1h, now + 1h);
  op.TargetID = "shop";
  ASSERT_TRUE(store_->CreateOperation(op, audit("a1", now - 1h)));
  ASSERT_TRUE(store_->StartOperation("op-done", "operator-1", now - 1h, audit("a2", now - 1h)));
  ASSERT_TRUE(store_->FinishOperation("op-done", "succeeded", "", now - 59min, audit("a3", now - 59min)));
  auto stuck = operation("op-stuck", now - 26min, now + 1h);
  stuck.TargetID = "shop";
  ASSERT_TRUE(store_->CreateOperation(stuck, audit("a4", now - 26min)));
  ASSERT_TRUE(store_->StartOperation("op-stuck", "operator-1", now - 25min, audit("a5", now - 25min)));
  ASSERT_TRUE(store_->EnqueueBuild(build_job("job-1", now - 40min), audit("a6", now - 40min)));
  enroll(worker("w-1", {}, now - 1h), now - 1h);

  auto text = service->Scrape();
  EXPECT_EQ(sample(text, "vost_operations_total{action=\"activate\",outcome=\"succeeded\"}"), "1");
  EXPECT_EQ(sample(text, "vost_operations_executing"), "1");
  EXPECT_EQ(sample(text, "vost_operations_oldest_executing_age_seconds"), "1500");
  EXPECT_EQ(sample(text, "vost_build_jobs{status=\"queued\"}"), "1");
  EXPECT_EQ(sample(text, "vost_build_jobs{status=\"leased\"}"), "0");
  EXPECT_EQ(sample(text, "vost_build_queue_oldest_age_seconds"), "2400");
  EXPECT_EQ(sample(text, "vost_build_workers{status=\"active\"}"), "1");
  // The candidate directory was just created empty, so there are no blobs.
  EXPECT_EQ(sample(text, "vost_blob_store_blobs"), "0");
  EXPECT_TRUE(sample(text, "vost_database_size_bytes").has_value());
  EXPECT_TRUE(sample(text, "process_resident_memory_bytes").has_value());
  EXPECT_EQ(text.find("vost_export_"), std::string::npos);  // export is not configured

  auto health = service->ReadHealth();
  ASSERT_EQ(health.Sections[1].Lines.size(), 1u);
  const auto& executing = health.Sections[1].Lines[0];
  EXPECT_EQ(executing.Status, Level::failing);
  EXPECT_EQ(executing.Subject, "activate on shop");
  EXPECT_EQ(executing.Detail, "executing for 25 min");
  EXPECT_EQ(executing.Link, "/app/targets/shop/");
  const auto& queue = health.Sections[2].Lines[0];
  EXPECT_EQ(queue.Status, Level::failing);
  EXPECT_EQ(queue.Detail, "1 queued, 0 building, oldest waiting 40 min");
  EXPECT_EQ(health.Sections[2].Lines[1].Detail, "no heartbeat since registering");
}

// With the store closed, store-derived families are missing from both scrapes. The request and
// blob families still appear, and the two failed reads log a single line.
TEST_F(MetricsService, AFailedSourceLeavesItsFamiliesOutAndIsLoggedOnce) {
  std::vector<std::string> lines;
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  store_->Close();
  auto first = service->Scrape();
  auto second = service->Scrape();
  errorlog::SetSink({});
  EXPECT_EQ(first.find("vost_operations_total"), std::string::npos);
  EXPECT_EQ(first.find("vost_build_jobs"), std::string::npos);
  EXPECT_NE(second.find("vost_http_requests_total"), std::string::npos);
  EXPECT_NE(second.find("vost_blob_store_bytes"), std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("metrics: console store counts unavailable"), std::string::npos) << lines[0];
}

// CountingSink counts each event appended through it and records each deployment's duration. The
// 42000 lands above the 30 bucket and within the 60 bucket, so it reads as 42 s. A second service
// with export configured measures its lag against the same log file.
TEST_F(MetricsService, CountsEventsAndExecutionsAndReportsExportLag) {
  auto log = std::make_shared<eventstream::Log>(dir_.file("events.jsonl"));
  auto sink = service->CountingSink(log);
  auto event = eventstream::New(eventstream::kDeploymentSchema, "deployment-op-1", "op-1", now,
                                eventstream::Deployment{"op-1", "shop", "web", "activate", digest_of("a"),
                                                        digest_of("c"), "", "succeeded", "not_required", 42000});
  ASSERT_TRUE(event);
  ASSERT_TRUE(sink->Append(*event));
  auto audit_event = eventstream::New(eventstream::kAuditSchema, "audit-op-1", "op-1", now,
                                      eventstream::Audit{"operator-1", "operation.succeeded", "operation", "op-1", "succeeded"});
  ASSERT_TRUE(sink->Append(*audit_event));

  // Export configured: the cursor after the first line.
  std::int64_t cursor = static_cast<std::int64_t>(files::read_bounded(log->path(), 1 << 20).value().find('\n') + 1);
  bool stalled = false;
  metrics::Service exporting(metrics::Sources{.Store = store_.get(),
                                              .Database = path_,
                                              .CandidateRoot = dir_.file("cas"),
                                              .EventLog = log->path(),
                                              .ExportCursor = [&]() -> Result<std::int64_t> { return cursor; },
                                              .ExportStalledAt = [&]() -> std::optional<std::int64_t> {
                                                return stalled ? std::optional<std::int64_t>(cursor) : std::nullopt;
                                              }});
  auto text = service->Scrape();
  EXPECT_EQ(sample(text, "vost_events_appended_total"), "2");
  EXPECT_EQ(sample(text, "vost_operation_execution_duration_seconds_count{action=\"activate\"}"), "1");
  EXPECT_EQ(sample(text, "vost_operation_execution_duration_seconds_bucket{action=\"activate\",le=\"30\"}"), "0");
  EXPECT_EQ(sample(text, "vost_operation_execution_duration_seconds_bucket{action=\"activate\",le=\"60\"}"), "1");

  auto exported = exporting.Scrape();
  EXPECT_EQ(sample(exported, "vost_export_lag_events"), "1");
  auto size = files::read_bounded(log->path(), 1 << 20).value().size();
  // The byte lag is the log size minus the cursor.
  EXPECT_EQ(sample(exported, "vost_export_lag_bytes"), std::to_string(static_cast<std::int64_t>(size) - cursor));
  EXPECT_EQ(sample(exported, "vost_export_stalled"), "0");
  stalled = true;
  EXPECT_EQ(sample(exporting.Scrape(), "vost_export_stalled"), "1");
  auto health = exporting.ReadHealth();
  EXPECT_EQ(health.Sections[3].Lines[0].Status, Level::failing);
  EXPECT_EQ(health.Sections[3].Lines[0].Detail, "stalled at event log offset " + std::to_string(cursor));
}

// Each Sample call appends one history point. Before the first call the sparklines read "no data
// yet".
TEST_F(MetricsService, SamplesRatesAndQueueDepthIntoTheRing) {
  EXPECT_EQ(service->ReadHealth().Sparklines[0].Current, "no data yet");
  for (int i = 0; i < 100; ++i) service->Counters().Request("GET /app/", "GET", 200, 20'000);
  ASSERT_TRUE(store_->EnqueueBuild(build_job("job-1", now), audit("a1", now)));
  service->Hosts().Record("web-1", "shop", true, now, 0.5);
  service->Hosts().Record("web-2", "api", true, now, 1.5);
  service->Sample();
  auto points = service->History();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_GT(points[0].RequestRate, 0);
  // A hundred requests of 20'000 µs each (0.02 s) put p99 between 0.01 and 0.025.
  EXPECT_GT(points[0].P99Seconds, 0.01);
  EXPECT_LE(points[0].P99Seconds, 0.025);
  EXPECT_EQ(points[0].QueueDepth, 1);
  // The two recorded observations, 0.5 s and 1.5 s, average to 1.0.
  EXPECT_EQ(points[0].ObservationSeconds, 1.0);
  service->Sample();  // nothing new: no requests, and the last pass's observations still stand
  EXPECT_EQ(service->History()[1].RequestRate, 0);
  EXPECT_EQ(service->History()[1].ObservationSeconds, 1.0);
  auto sparks = service->ReadHealth().Sparklines;
  ASSERT_EQ(sparks.size(), 4u);
  EXPECT_EQ(sparks[3].Title, "Build queue depth");
  EXPECT_EQ(sparks[3].Current, "1.00");
  // Both queue-depth points are 1, the maximum, so the line runs flat along the top at y=1.
  EXPECT_EQ(sparks[3].Points, "0.0,1.0 240.0,1.0");
}

}  // namespace
}  // namespace vost::testing
