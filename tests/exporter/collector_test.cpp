// The exporter against the simulated collector behind real TLS: batches, every fault, the run
// loop, and a console killed at random moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "cmd/installation.hpp"
#include "exporter/collector_site.hpp"
#include "exporter/exporter.hpp"
#include "exporter/log_fixture.hpp"
#include "exporter/memory_cursors.hpp"
#include "platform/errorlog.hpp"

namespace vost::exporter {
namespace {

using namespace std::chrono_literals;
using testing::append_events;
using testing::append_raw;
using testing::event_id;
using testing::event_line;

std::int64_t file_size(const std::string& path) { return static_cast<std::int64_t>(std::filesystem::file_size(path)); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class Collector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = testing::CollectorSite::start(why_).release();
    if (site_) site_->trust();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!site_) GTEST_SKIP() << why_;
    site_->fault("");
    site_->rotate(testing::CollectorSite::kCredential);
    site_->reset();
  }

  Exporter exporter(std::int64_t batch_size = 256) {
    return Exporter{.Log = std::make_shared<eventstream::Log>(log),
                    .Store = &cursors,
                    .URL = site_->url(),
                    .CredentialFile = site_->credential_file(),
                    .BatchSize = batch_size};
  }

  static inline testing::CollectorSite* site_ = nullptr;
  static inline std::string why_;
  testing::TempDir dir;
  std::string log = dir.file("vost-events.jsonl");
  testing::MemoryCursors cursors;
};

TEST_F(Collector, ThreeHundredEventsGoInBatchesOf256And44) {
  auto x = exporter();
  auto empty = x.Pass({});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->sent, 0u);
  EXPECT_EQ(*cursors.ExportCursor(kSink), 0);

  append_events(log, 1, 300);
  auto first = x.Pass({});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->sent, 256u);
  EXPECT_TRUE(first->backlog);
  std::int64_t end256 = 0;
  std::vector<std::string> lines;
  for (int n = 1; n <= 256; ++n) {
    lines.push_back(event_line(n));
    end256 += static_cast<std::int64_t>(lines.back().size()) + 1;
  }
  EXPECT_EQ(*cursors.ExportCursor(kSink), end256);
  // The log's bytes, spliced as they stand.
  EXPECT_EQ(site_->last_body(), EncodeBody(lines));

  auto second = x.Pass({});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->sent, 44u);
  EXPECT_FALSE(second->backlog);
  EXPECT_EQ(*cursors.ExportCursor(kSink), file_size(log));
  auto third = x.Pass({});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->sent, 0u);

  auto seen = site_->status();
  EXPECT_EQ(seen.keys, (std::vector<std::string>{event_id(256), event_id(300)}));
  EXPECT_EQ(seen.sizes, (std::vector<std::int64_t>{256, 44}));
  EXPECT_EQ(seen.unique_events, 300);
  EXPECT_EQ(seen.duplicate_events, 0);
}

// Each fault fails the pass (or, for an oversized 2xx answer, does not), leaves the cursor,
// and the next pass sends the same batch under the same key: nothing is lost.
TEST_F(Collector, EachFaultResendsTheSameBatchUnderTheSameKey) {
  struct Case {
    const char* fault;
    bool accepted;      // the pass counts as accepted despite the fault
    bool recorded;      // the collector kept the faulty attempt
    const char* error;  // part of the pass's error
  };
  const Case cases[] = {
      {"status 500 2", false, false, "500"},
      {"status 429", false, false, "429"},
      {"status 401", false, false, "401"},
      {"redirect", false, false, "Farwatch redirect forbidden"},
      {"delay 4000", false, false, ""},
      {"lost", false, true, ""},
      {"oversize", true, true, ""},
      {"unauthorized", false, false, "401"},
  };
  int first = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    site_->reset();
    append_events(log, first, 10);
    const std::int64_t start = *cursors.ExportCursor(kSink);
    const std::string key = event_id(first + 9);
    first += 10;
    auto x = exporter();
    x.Timeout = 1500ms;
    site_->fault(c.fault);

    // "status 500 2" fails twice; every other fault once.
    const int failing = std::string(c.fault) == "status 500 2" ? 2 : 1;
    for (int i = 0; i < failing && !c.accepted; ++i) {
      auto pass = x.Pass({});
      ASSERT_FALSE(pass);
      EXPECT_NE(pass.error().message.find(c.error), std::string::npos) << pass.error().message;
      EXPECT_EQ(*cursors.ExportCursor(kSink), start);
    }
    if (std::string(c.fault) == "unauthorized") {
      // Still refused until the credential changes; the exporter reads the new one at once.
      ASSERT_FALSE(x.Pass({}));
      site_->rotate("rotated-credential");
    }
    auto pass = x.Pass({});
    ASSERT_TRUE(pass) << pass.error().message;
    EXPECT_EQ(pass->sent, 10u);
    EXPECT_EQ(*cursors.ExportCursor(kSink), file_size(log));
    if (c.accepted) {
      EXPECT_EQ(x.Pass({}).value().sent, 0u);  // not sent again
    }

    auto seen = site_->status();
    EXPECT_EQ(seen.unique_events, 10);
    const std::size_t attempts = c.recorded && !c.accepted ? 2 : 1;
    EXPECT_EQ(seen.keys, std::vector<std::string>(attempts, key));
    site_->rotate(testing::CollectorSite::kCredential);
  }
}

TEST_F(Collector, PartialLastLineSendsNothingUntilItIsComplete) {
  auto x = exporter();
  append_events(log, 1, 2);
  const std::string third = event_line(3);
  append_raw(log, third.substr(0, 25));
  auto pass = x.Pass({});
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message, "Vost event log has an incomplete or oversized record");
  EXPECT_EQ(x.Health->StalledAt(), std::nullopt);  // it completes on its own
  EXPECT_EQ(site_->status().batches, 0);
  append_raw(log, third.substr(25) + "\n");
  pass = x.Pass({});
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_EQ(pass->sent, 3u);
  EXPECT_EQ(site_->status().keys, std::vector<std::string>{event_id(3)});
}

// A shutdown aborts the request in flight and leaves the cursor where it was.
TEST_F(Collector, StopAbortsTheRequestInFlight) {
  append_events(log, 1, 5);
  site_->fault("delay 20000");
  auto x = exporter();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto pass = x.Pass(stop.get_token());
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().is(ErrorKind::cancelled)) << pass.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(*cursors.ExportCursor(kSink), 0);
}

// A backlog drains batch after batch without waiting for the interval; a line that can never
// be read holds export at its offset, is reported once, and export goes on once repaired.
TEST_F(Collector, RunDrainsABacklogAtOnceAndReportsAStallOnce) {
  append_events(log, 1, 1000);
  std::mutex mu;
  std::vector<std::string> reported;
  errorlog::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    reported.emplace_back(line);
  });
  {
    auto x = exporter(100);
    x.Interval = 60s;  // a drain that waited for the interval could not finish in time
    std::jthread run([x](std::stop_token stop) { x.Run(stop); });
    EXPECT_TRUE(eventually([&] { return site_->status().unique_events == 1000; }, 30s));
  }
  EXPECT_EQ(site_->status().batches, 10);

  const std::int64_t bad_at = file_size(log);
  const std::string bad = "{\"schema\":\"not an event\"}\n";
  append_raw(log, bad);
  append_events(log, 1001, 5);
  auto x = exporter(100);
  x.Interval = 50ms;
  {
    std::jthread run([x](std::stop_token stop) { x.Run(stop); });
    ASSERT_TRUE(eventually([&] { return x.Health->StalledAt() == bad_at; }, 10s));
    std::this_thread::sleep_for(500ms);  // about ten more passes at the same stop
    cursors.set(bad_at + std::ssize(bad));            // an operator moves the cursor past the bad line
    EXPECT_TRUE(eventually([&] { return site_->status().unique_events == 1005; }, 10s));
    EXPECT_EQ(x.Health->StalledAt(), std::nullopt);
  }
  errorlog::SetSink({});
  const std::string stall = "Farwatch export stalled at event log offset " + std::to_string(bad_at);
  EXPECT_EQ(std::count_if(reported.begin(), reported.end(),
                          [&](const std::string& l) { return l.find(stall) != std::string::npos; }),
            1);
}

// A plain HTTP GET to the console.
std::string console_get(int port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return {};
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n";
  (void)!::write(s, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return out;
}

// The console exports from its own store; killed with SIGKILL at random moments and started
// again, it loses nothing, and each kill repeats at most the one batch it had in flight.
TEST_F(Collector, ConsoleKilledAtRandomMomentsLosesNothing) {
  testing::Installation inst;
  {
    std::ifstream in(inst.config);
    auto cfg = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {})).as_object();
    cfg["farwatch"] = {{"url", site_->url()}, {"credential_file", site_->credential_file()}, {"batch_size", 64}};
    inst.dir.write("server.json", boost::json::serialize(cfg));
  }
  const std::string events = inst.dir.file("db/vost-events.jsonl");
  const std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_FILE", site_->ca_file()},
                                                               {"SSL_CERT_DIR", std::nullopt},
                                                               {"VOST_CONSOLE_LISTEN", std::nullopt}};
  constexpr int kRounds = 20;
  // Each batch takes a little longer at the collector, so that kills often land with one in
  // flight.
  site_->fault("delay 40 100000");
  int total = 0;
  append_events(events, 1, 1500);
  total = 1500;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> wait_ms(100, 1200);
  for (int round = 0; round < kRounds; ++round) {
    testing::Child console(testing::kBinary, inst.server_args(), env);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
    console.signal(SIGKILL);
    (void)console.wait();
    append_events(events, total + 1, 300);
    total += 300;
  }

  // A bad line at the end: the console stays ready and says where export stands.
  const std::int64_t bad_at = file_size(events);
  append_raw(events, "not an event\n");
  testing::Child console(testing::kBinary, inst.server_args(), env);
  EXPECT_TRUE(eventually([&] { return site_->status().unique_events == total; }, 120s));
  std::string ready;
  EXPECT_TRUE(eventually(
      [&] {
        ready = console_get(inst.port, "/readyz");
        return ready.find("export stalled") != std::string::npos;
      },
      10s));
  EXPECT_EQ(ready.rfind("HTTP/1.1 200", 0), 0u) << ready;
  EXPECT_NE(ready.find("ready\nexport stalled at event log offset " + std::to_string(bad_at) + "\n"), std::string::npos)
      << ready;
  console.signal(SIGTERM);
  auto exit = console.wait();
  EXPECT_EQ(exit.status, 0) << exit.err;
  // Reported once, however many passes met it.
  const std::string stall = "stalled at event log offset " + std::to_string(bad_at);
  const auto first_report = exit.err.find(stall);
  EXPECT_NE(first_report, std::string::npos) << exit.err;
  EXPECT_EQ(exit.err.find(stall, first_report + 1), std::string::npos) << exit.err;

  auto seen = site_->status(true);
  std::set<std::string> want;
  for (int n = 1; n <= total; ++n) want.insert(event_id(n));
  EXPECT_EQ(std::set<std::string>(seen.ids.begin(), seen.ids.end()), want);
  EXPECT_LE(seen.duplicate_batches, kRounds);
  EXPECT_LE(seen.duplicate_events, kRounds * 64);
}

}  // namespace
}  // namespace vost::exporter
