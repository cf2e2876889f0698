// The overview against simulated managed hosts: live state, a host that is down, and hosts
// that hang.
#include <gtest/gtest.h>

#include <chrono>

#include "host/simulated_host.hpp"
#include "platform/files.hpp"
#include "platform/http/recorder.hpp"
#include "server/context.hpp"
#include "server/overview.hpp"
#include "targets/services.hpp"

namespace vost::targets {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedHost;

inventory::Target target(std::string id, std::string host, std::string service, std::string env) {
  inventory::Target t;
  t.id = std::move(id);
  t.host_id = std::move(host);
  t.service = std::move(service);
  t.environment = std::move(env);
  t.activation_policy = "trusted_ci";
  return t;
}

TEST(SimulatedServices, LiveStateAndAReleaseChange) {
  // Skips with the given reason when the simulated host cannot run on this machine.
  if (auto why = SimulatedHost::Unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto sim = SimulatedHost::Start({.targets = {{"web-prod", "web"}, {"api-dev", "api"}}});
  ASSERT_TRUE(sim) << sim.error().message;

  inventory::Inventory inv;
  inv.hosts = {(*sim)->host()};
  // The same host again on a port where nothing listens.
  inventory::Host down = (*sim)->host();
  down.id = "sim-down";
  // Nothing listens on port 1, so observing targets on sim-down fails and the row reads
  // "unavailable".
  down.observe.port = 1;
  inv.hosts.push_back(down);
  inv.targets = {target("web-prod", (*sim)->host().id, "web", "production"),
                 target("api-dev", "sim-down", "api", "development")};

  host::Client client;
  ClientObserver observer(client);
  auto rows = Services({}, inv, nullptr, observer);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "settled");
  EXPECT_TRUE(rows[0].Consistent);
  // A live observation reports a sha256- release directory and a 64-character configuration
  // digest.
  EXPECT_TRUE(files::base(rows[0].Active).starts_with("sha256-")) << rows[0].Active;
  EXPECT_EQ(rows[0].ActiveConfiguration.size(), 64u);
  EXPECT_EQ(rows[0].ActivationPolicy, "human_passkey");
  EXPECT_EQ(rows[1].Status, "unavailable");
  EXPECT_FALSE(rows[1].Consistent);

  // The host's state changes; the next pass shows it, nothing is cached.
  const std::string release = "/var/lib/vost/releases/web-prod/sha256-" + std::string(64, 'e');
  ASSERT_TRUE((*sim)->SetFault("active-release", release));
  // The same observer is used again, and the new release appears, so nothing carried over from the
  // first pass.
  rows = Services({}, inv, nullptr, observer);
  EXPECT_EQ(rows[0].Active, release);
}

// Eight targets on one host, two of them hung for 60s, with a 5s read timeout. The page must
// render in under 10s, which is only possible if the two hung targets time out concurrently.
TEST(SimulatedOverview, HungHostsCostOneObservationTimeOut) {
  if (auto why = SimulatedHost::Unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::vector<std::pair<std::string, std::string>> targets;
  for (int i = 1; i <= 8; ++i) targets.emplace_back("svc-" + std::to_string(i), "svc");
  auto sim = SimulatedHost::Start({.targets = targets});
  ASSERT_TRUE(sim) << sim.error().message;
  // The third argument limits the fault to that one target.
  for (const char* hung : {"svc-3", "svc-6"}) ASSERT_TRUE((*sim)->SetFault("slow", "60", hung));

  inventory::Inventory inv;
  inv.hosts = {(*sim)->host()};
  for (const auto& [id, service] : targets) inv.targets.push_back(target(id, (*sim)->host().id, service, "staging"));
  auto client = std::make_shared<host::Client>();
  client->ReadTimeout = 5s;
  // The CSRF source is a stub returning a fixed token; no store is given.
  server::OverviewSources sources{.Inventory = &inv,
                                  .Observer = std::make_shared<ClientObserver>(*client),
                                  .CSRF = [](auto&) { return Result<std::string>("t"); }};

  httpserver::Request req;
  httpserver::MakeRequest(req, "GET", "/app/");
  auth::Principal operator_;
  operator_.User.DisplayName = "Ada";
  // The page is requested as an authenticated operator, which the handler needs to answer 200.
  server::AttachPrincipal(req, std::move(operator_));
  httpserver::Recorder w;
  const auto began = std::chrono::steady_clock::now();
  server::overviewPage(sources)(req, w);
  const auto took = std::chrono::steady_clock::now() - began;

  ASSERT_EQ(w.status(), 200);
  // One after another, the two hung targets alone would take two time-outs.
  EXPECT_LT(took, 2 * client->ReadTimeout) << "the hung targets were observed one after the other";
  for (const auto& [id, service] : targets) {
    const auto card = w.body.find("data-target=\"" + id + "\"");
    ASSERT_NE(card, std::string::npos) << id;
    const bool hung = id == "svc-3" || id == "svc-6";
    // The first disposition marker after each target's card must be the expected one. If the card
    // showed "settled" where "unavailable" was expected, the two find positions would differ.
    EXPECT_EQ(w.body.find(hung ? "data-live-disposition>unavailable<" : "data-live-disposition>settled<", card),
              w.body.find("data-live-disposition>", card))
        << id;
  }
}

}  // namespace
}  // namespace vost::targets
