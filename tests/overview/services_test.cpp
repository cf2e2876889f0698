// The overview rows and the effective activation policy, with a scripted observer and a
// real console store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "overview/fakes.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "store/fixture.hpp"
#include "targets/policy.hpp"
#include "targets/services.hpp"

namespace vost::targets {
namespace {

using namespace std::chrono_literals;
using testing::host_of;
using testing::settled;
using testing::target_of;

// Fixture over a real console store (store_ from StoreTest) and a FakeObserver. Each test starts
// with the same four targets and the scripted observations below, so it sees only the policies it
// stores itself.
class ServicesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    inv.hosts = {host_of("host-a", "Host A"), host_of("host-b", "Host B")};
    // The inventory's own policies are web-prod human_passkey, api-dev trusted_ci and web-stage
    // human_passkey. orphan-dev names host-gone, which is not in inv.hosts, so Services gives it
    // no row and never observes it.
    inv.targets = {
        target_of("web-prod", "host-a", "web", "production", "human_passkey"),
        target_of("api-dev", "host-b", "api", "development", "trusted_ci"),
        target_of("orphan-dev", "host-gone", "orphan", "development", "human_passkey"),
        target_of("web-stage", "host-a", "web", "staging", "human_passkey"),
    };
    // web-prod gets both an active and a previous release; web-stage gets only an active one. The
    // rows below expect configuration digests of 64 'a' and 64 'b' from this scripted snapshot.
    observer.set("web-prod", settled("/srv/releases/web/sha256-1", "/srv/releases/web/sha256-0"));
    observer.set("web-stage", settled("/srv/releases/web/sha256-2"));
    // api-dev has no answer: its host is unreachable.
  }
  // Stores a policy override with a fixed operator and timestamp, plus an audit record named after
  // the target. Because this is a void helper, a failed ASSERT_TRUE returns only from the helper;
  // the calling test keeps running.
  void store_policy(const std::string& target, const std::string& policy) {
    store::TargetPolicy p{target, policy, "operator-1", testing::at(1700000000)};
    auto st = store_->SetTargetPolicy(p, testing::audit("audit-" + target, testing::at(1700000000)));
    ASSERT_TRUE(st) << st.error().message;
  }

  inventory::Inventory inv;
  testing::FakeObserver observer;
};

// Rows come out in inventory order, skipping targets without a known host.
TEST_F(ServicesTest, RowsInInventoryOrder) {
  store_policy("web-prod", "trusted_ci");   // ignored: production always needs a passkey
  store_policy("web-stage", "trusted_ci");  // overrides the inventory
  // Uses an empty stop token and no explicit concurrency bound.
  auto rows = Services({}, inv, store_.get(), observer);

  ASSERT_EQ(rows.size(), 3u) << "the target whose host is missing has no row";
  EXPECT_EQ(rows[0].TargetID, "web-prod");
  EXPECT_EQ(rows[1].TargetID, "api-dev");
  EXPECT_EQ(rows[2].TargetID, "web-stage");
  // Three calls, not four: the target with a missing host is never observed.
  EXPECT_EQ(observer.calls.load(), 3);

  const auto& prod = rows[0];
  EXPECT_EQ(prod.Environment, "production");
  EXPECT_EQ(prod.ActivationPolicy, "human_passkey");
  EXPECT_EQ(prod.Host, "host-a");
  EXPECT_EQ(prod.HostName, "Host A");
  EXPECT_EQ(prod.Service, "web");
  EXPECT_EQ(prod.Active, "/srv/releases/web/sha256-1");
  EXPECT_EQ(prod.Previous, "/srv/releases/web/sha256-0");
  EXPECT_EQ(prod.ActiveConfiguration, std::string(64, 'a'));
  EXPECT_EQ(prod.PreviousConfiguration, std::string(64, 'b'));
  EXPECT_EQ(prod.Status, "settled");
  EXPECT_TRUE(prod.Consistent);

  // api-dev has no scripted answer, so its observation fails. The row keeps its identity and
  // policy but shows "unavailable", inconsistent, and empty release and digest fields. The
  // concatenation below checks all four fields at once.
  const auto& unreachable = rows[1];
  EXPECT_EQ(unreachable.ActivationPolicy, "trusted_ci");
  EXPECT_EQ(unreachable.Host, "host-b");
  EXPECT_EQ(unreachable.HostName, "Host B");
  EXPECT_EQ(unreachable.Status, "unavailable");
  EXPECT_FALSE(unreachable.Consistent);
  EXPECT_EQ(unreachable.Active + unreachable.Previous + unreachable.ActiveConfiguration +
                unreachable.PreviousConfiguration,
            "");

  // The stored trusted_ci replaces the inventory's human_passkey because web-stage is not
  // production.
  EXPECT_EQ(rows[2].ActivationPolicy, "trusted_ci");
  EXPECT_EQ(rows[2].Status, "settled");
}

// Precedence is production first, which is always human_passkey, then a stored override, then the
// inventory's value.
TEST_F(ServicesTest, EffectivePolicy) {
  store_policy("web-prod", "trusted_ci");
  store_policy("api-dev", "human_passkey");
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"web-prod", "human_passkey"},   // production, whatever is stored
      {"api-dev", "human_passkey"},    // stored override beats the inventory's trusted_ci
      {"web-stage", "human_passkey"},  // nothing stored: the inventory's
  };
  for (const auto& c : cases) {
    // FindTarget is dereferenced unchecked because every case names a target in the fixture's
    // inventory.
    auto got = EffectiveTargetPolicy(store_.get(), *inv.FindTarget(c.target));
    ASSERT_TRUE(got) << c.target << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.target;
  }

  // Without a readable store only production still has a policy; the rows show it empty.
  store_->Close();
  EXPECT_EQ(EffectiveTargetPolicy(store_.get(), *inv.FindTarget("web-prod")).value(), "human_passkey");
  EXPECT_FALSE(EffectiveTargetPolicy(store_.get(), *inv.FindTarget("api-dev")));
  EXPECT_FALSE(EffectiveTargetPolicy(nullptr, *inv.FindTarget("api-dev")));
  // A failed policy read leaves that row's ActivationPolicy empty instead of dropping the row.
  auto rows = Services({}, inv, store_.get(), observer);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ActivationPolicy, "human_passkey");
  EXPECT_EQ(rows[1].ActivationPolicy, "");
  EXPECT_EQ(rows[2].ActivationPolicy, "");
  EXPECT_EQ(rows[2].Status, "settled") << "a policy failure does not hide the observation";
}

// Lets calls through in waves of `wave`: each call waits until its whole wave has arrived,
// so calls made one after another never get past the first.
class WaveObserver final : public targets::Observer {
 public:
  // wave must be positive: it is a divisor in Observe.
  explicit WaveObserver(int wave) : wave_(wave) {}
  Result<host::Snapshot> Observe(std::stop_token, const inventory::Host&, std::string_view target_id) const override {
    std::unique_lock lock(mu_);
    // mine is the 0-based arrival index across all calls on this observer.
    const int mine = arrived_++;
    max_in_flight = std::max(max_in_flight, ++in_flight_);
    // This gives the arrival count that closes this caller's wave. With wave 8, arrivals 0–7 wait
    // for 8 and arrival 8 waits for 16.
    const int wave_end = (mine / wave_ + 1) * wave_;
    // The arrival that completes a wave finds the predicate already true. Its notify_all then
    // wakes the earlier arrivals, and each of them notifies again on its way out.
    const bool full = cv_.wait_for(lock, 10s, [&] { return arrived_ >= wave_end; });
    cv_.notify_all();
    --in_flight_;
    // A wave that never fills within 10s yields failures. A too-small concurrency bound therefore
    // shows up as unavailable rows and wrong Active values.
    if (!full) return fail("wave never filled");
    return settled("/srv/" + std::string(target_id));
  }
  // Only written under mu_; the test reads it after Services has returned all rows.
  mutable int max_in_flight = 0;

 private:
  const int wave_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int arrived_ = 0;
  mutable int in_flight_ = 0;
};

// Sixteen targets with bound 8 and waves of 8 pass only if Services runs exactly 8 observations at
// once. With fewer, no wave fills. With more, max_in_flight would exceed 8.
TEST(Services, ObservedInParallelWithABoundRowsInInventoryOrder) {
  inventory::Inventory inv;
  inv.hosts = {host_of("host-a", "Host A")};
  for (int i = 0; i < 16; ++i)
    inv.targets.push_back(target_of("t-" + std::to_string(i), "host-a", "svc", "development", "trusted_ci"));
  WaveObserver observer(8);
  // The last argument is the concurrency bound. A null store is fine here because only Active and
  // TargetID are checked.
  auto rows = Services({}, inv, nullptr, observer, 8);
  ASSERT_EQ(rows.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(rows[i].TargetID, "t-" + std::to_string(i));
    EXPECT_EQ(rows[i].Active, "/srv/t-" + std::to_string(i)) << "each row carries its own target's state";
  }
  EXPECT_EQ(observer.max_in_flight, 8);
}

// Captures error-log lines with a sink. The closed store makes every non-production policy read
// fail.
TEST_F(ServicesTest, FailuresGoToTheErrorLog) {
  std::vector<std::string> lines;
  errorlog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  store_->Close();  // every stored policy read fails
  auto rows = Services({}, inv, store_.get(), observer);
  // A cancelled pass is not a failure of the host.
  std::stop_source cancelled;
  // The token is already stopped, and the observer answers with a cancelled error. Nothing from
  // this pass may reach the log.
  cancelled.request_stop();
  testing::FakeObserver gone;
  gone.fail_with = Error{"SSH operation cancelled", ErrorKind::cancelled};
  (void)Services(cancelled.get_token(), inv, nullptr, gone);
  // The sink is reset before any assertion. Otherwise a later log write would go through the
  // lambda into `lines`, a local that no longer exists.
  errorlog::SetSink({});

  ASSERT_EQ(rows.size(), 3u);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Each log line is JSON. The test matches the msg and error keys together, with the target named
  // in the error.
  EXPECT_NE(all.find(R"("msg":"overview observation failed","error":"target api-dev: SSH host is unavailable")"),
            std::string::npos) << all;
  EXPECT_NE(all.find(R"("msg":"overview policy read failed","error":"target api-dev: target policy:)"),
            std::string::npos) << all;
  // web-prod is production and observes cleanly, so neither a policy read nor an observation
  // failure should mention it.
  EXPECT_EQ(all.find("target web-prod"), std::string::npos) << "production needs no policy read: " << all;
  // The cancelled pass's error text contains "cancelled", so its absence shows that cancellation
  // is not logged as a host failure.
  EXPECT_EQ(all.find("cancelled"), std::string::npos) << all;
}

TEST(StatusJSON, KeysInOrderAndEscaped) {
  ServiceRow row;
  row.TargetID = "web-prod";
  row.Environment = "production";
  row.ActivationPolicy = "human_passkey";
  row.Host = "host-a";
  row.HostName = "<Host & A>";
  row.Service = "web";
  row.Active = "/a";
  row.Previous = "/p";
  row.ActiveConfiguration = "c1";
  row.PreviousConfiguration = "c0";
  row.Status = "settled";
  row.Consistent = true;
  const Time t = from_unix_seconds(1767225600) + std::chrono::nanoseconds(120000000);
  EXPECT_EQ(StatusJSON(t, {row}),
            "{\"observed_at\":\"2026-01-01T00:00:00.12Z\",\"services\":[{\"target_id\":\"web-prod\","
            "\"environment\":\"production\",\"activation_policy\":\"human_passkey\",\"host\":\"host-a\","
            "\"host_name\":\"\\u003cHost \\u0026 A\\u003e\",\"service\":\"web\",\"active_release\":\"/a\","
            "\"previous_release\":\"/p\",\"active_configuration_digest\":\"c1\","
            "\"previous_configuration_digest\":\"c0\",\"disposition\":\"settled\",\"consistent\":true}]}");
  EXPECT_EQ(StatusJSON(from_unix_seconds(1767225600), {}), "{\"observed_at\":\"2026-01-01T00:00:00Z\",\"services\":[]}");
}

}  // namespace
}  // namespace vost::targets
