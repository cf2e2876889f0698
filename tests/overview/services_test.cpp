// The overview rows and the effective activation policy, with a scripted observer and a
// real console store.
#include <gtest/gtest.h>

#include "overview/fakes.hpp"
#include "platform/json.hpp"
#include "store/fixture.hpp"
#include "targets/policy.hpp"
#include "targets/services.hpp"

namespace vost::targets {
namespace {

using testing::host_of;
using testing::settled;
using testing::target_of;

class ServicesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    inv.hosts = {host_of("host-a", "Host A"), host_of("host-b", "Host B")};
    inv.targets = {
        target_of("web-prod", "host-a", "web", "production", "human_passkey"),
        target_of("api-dev", "host-b", "api", "development", "trusted_ci"),
        target_of("orphan-dev", "host-gone", "orphan", "development", "human_passkey"),
        target_of("web-stage", "host-a", "web", "staging", "human_passkey"),
    };
    observer.set("web-prod", settled("/srv/releases/web/sha256-1", "/srv/releases/web/sha256-0"));
    observer.set("web-stage", settled("/srv/releases/web/sha256-2"));
    // api-dev has no answer: its host is unreachable.
  }
  void store_policy(const std::string& target, const std::string& policy) {
    store::TargetPolicy p{target, policy, "operator-1", testing::at(1700000000)};
    auto st = store_->SetTargetPolicy(p, testing::audit("audit-" + target, testing::at(1700000000)));
    ASSERT_TRUE(st) << st.error().message;
  }

  inventory::Inventory inv;
  testing::FakeObserver observer;
};

TEST_F(ServicesTest, RowsInInventoryOrder) {
  store_policy("web-prod", "trusted_ci");   // ignored: production always needs a passkey
  store_policy("web-stage", "trusted_ci");  // overrides the inventory
  auto rows = Services({}, inv, store_.get(), observer);

  ASSERT_EQ(rows.size(), 3u) << "the target whose host is missing has no row";
  EXPECT_EQ(rows[0].TargetID, "web-prod");
  EXPECT_EQ(rows[1].TargetID, "api-dev");
  EXPECT_EQ(rows[2].TargetID, "web-stage");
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

  const auto& unreachable = rows[1];
  EXPECT_EQ(unreachable.ActivationPolicy, "trusted_ci");
  EXPECT_EQ(unreachable.Host, "host-b");
  EXPECT_EQ(unreachable.HostName, "Host B");
  EXPECT_EQ(unreachable.Status, "unavailable");
  EXPECT_FALSE(unreachable.Consistent);
  EXPECT_EQ(unreachable.Active + unreachable.Previous + unreachable.ActiveConfiguration +
                unreachable.PreviousConfiguration,
            "");

  EXPECT_EQ(rows[2].ActivationPolicy, "trusted_ci");
  EXPECT_EQ(rows[2].Status, "settled");
}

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
    auto got = EffectiveTargetPolicy(store_.get(), *inv.FindTarget(c.target));
    ASSERT_TRUE(got) << c.target << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.target;
  }

  // Without a readable store only production still has a policy; the rows show it empty.
  store_->Close();
  EXPECT_EQ(EffectiveTargetPolicy(store_.get(), *inv.FindTarget("web-prod")).value(), "human_passkey");
  EXPECT_FALSE(EffectiveTargetPolicy(store_.get(), *inv.FindTarget("api-dev")));
  EXPECT_FALSE(EffectiveTargetPolicy(nullptr, *inv.FindTarget("api-dev")));
  auto rows = Services({}, inv, store_.get(), observer);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ActivationPolicy, "human_passkey");
  EXPECT_EQ(rows[1].ActivationPolicy, "");
  EXPECT_EQ(rows[2].ActivationPolicy, "");
  EXPECT_EQ(rows[2].Status, "settled") << "a policy failure does not hide the observation";
}

TEST(StatusJSON, KeysInOrderAndEscaped) {
  ui::ServiceView row;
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
