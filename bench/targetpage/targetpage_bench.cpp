// The target page with many eligible verified builds against the same page with none, side by
// side in one run: two console stores, one holding the builds, both serving the same target
// of one simulated host over SSH (tools/ssh-sim, no root), requests alternating between them.
//   bench_targetpage [-builds 100] [-size-mib 64] [-blobs 4] [-rounds 40]
// The builds share a few artifact blobs of size-mib each (the store is content-addressed).
// Listing them must stay a file-system lookup per build; hashing them on every view would read
// builds x size-mib per page. Goal: page p50 and p99 with builds within 1.5x of those without.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "candidates/stager.hpp"
#include "cas/store.hpp"
#include "host/simulated_host.hpp"
#include "inventory/inventory.hpp"
#include "platform/crypto.hpp"
#include "platform/flags.hpp"
#include "platform/http/recorder.hpp"
#include "server/app.hpp"
#include "server/context.hpp"
#include "server/router.hpp"
#include "server/target_page.hpp"
#include "store/store.hpp"
#include "support/verified_build.hpp"
#include "web/authsqlite/store.hpp"

namespace {

using namespace vost;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One target, owner, repository and package shared by the inventory, the seeded builds and the
// requested URL, so they must stay consistent with one another.
constexpr const char* kTarget = "shop-production";
constexpr const char* kOwner = "demo";
constexpr const char* kRepository = "shop";
constexpr const char* kPackage = "shop-api";

// Stopped and removed on every way out.
std::unique_ptr<testing::SimulatedHost> g_sim;
// Stays empty until mkdtemp succeeds, so a failure before that removes no directory.
std::string g_dir;

// The simulated host is stopped before its files are removed; the error_code overload keeps a
// failed removal from throwing on the way out.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_targetpage: %s\n", what.c_str());
  g_sim.reset();
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  std::exit(1);
}

// Returns the moved value of a successful result, or nothing when its value type is void.
template <class R>
auto must(R r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Sorts a copy and picks the nearest rank: with 40 samples p = 0.99 gives index 39.11 truncated to
// 39, the maximum, and p = 0.5 gives index 20; an empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A pseudo-random blob of mib MiB put into the store, so that nothing compresses it; gives
// its digest.
std::string put_blob(const cas::Store& cas, std::int64_t mib, std::uint64_t seed) {
  // The writer is told the full size, mib << 20 bytes, before any data is written.
  auto writer = must(cas.ImportWriter(mib << 20), "blob writer");
  std::string chunk(1 << 20, '\0');
  // Mixing in the seed gives each blob different bytes, hence a different digest; seed 0 leaves
  // the starting constant unchanged.
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (seed * 0xbf58476d1ce4e5b9ull);
  for (std::int64_t i = 0; i < mib; ++i) {
    // An xorshift step per 8-byte word fills the whole 1 MiB chunk, which is written mib times.
    for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + j, &x, 8);
    }
    must(writer.write(chunk), "blob write");
  }
  return must(writer.finish(), "blob finish").Digest;
}

// Stores a small text blob whole and returns its digest, used here for the shared SBOM.
std::string put_text(const cas::Store& cas, const std::string& text) {
  auto writer = must(cas.ImportWriter(static_cast<std::int64_t>(text.size())), "blob writer");
  must(writer.write(text), "blob write");
  return must(writer.finish(), "blob finish").Digest;
}

// Verified builds of the target's package, each naming one of the artifacts.
void seed_builds(store::Store& store, const cas::Store& cas, const std::vector<std::string>& artifacts, int builds) {
  const Time now = system_now();
  // One worker records every build, and all builds share one SBOM blob.
  auto worker = must(testing::RegisterWorker(store, "worker-bench", "bench builder", now), "register worker");
  const std::string sbom = put_text(cas, "{\"sbom\":\"bench\"}");
  for (int i = 0; i < builds; ++i) {
    // Versions "2.0.0" upward give file names such as "shop-api-2.0.5.tar.gz", which fit the
    // target's artifact pattern "shop-api-{version}.tar.gz".
    const std::string version = "2.0." + std::to_string(i);
    must(testing::RecordVerifiedBuild(store, worker,
                                      {.Seed = "build-" + std::to_string(i),
                                       .Repository = std::string(kOwner) + "/" + kRepository,
                                       .Artifact = artifacts[static_cast<std::size_t>(i) % artifacts.size()],
                                       .SBOM = sbom,
                                       .Package = kPackage,
                                       .Filename = std::string(kPackage) + "-" + version + ".tar.gz",
                                       .Version = version,
                                       .Now = now}),
         "record build");
  }
}

// One console's view of the shared target: its own store, the shared blob store and host.
struct Console {
  // Both stores open the same database file. The stager, the app and the route's lambda hold
  // pointers to this object's members and to this, so a Console must stay where it was constructed
  // and never be copied or moved.
  Console(const std::string& database, const inventory::Inventory& inventory, const std::string& cas_root) {
    accounts = must(authsqlite::Open(database), "open account store");
    store = must(store::Open(database), "open console store");
    stager.Inventory = &inventory;
    stager.CandidateRoot = cas_root;
    stager.Store = store.get();
    app.Store = store.get();
    app.Inventory = &inventory;
    app.Candidates = &stager;
    must(router.Handle("GET /app/targets/{target}/{$}",
                       [this](httpserver::Request& req, httpserver::ResponseWriter& w) { server::targetPage(app, req, w); }),
         "route");
  }
  // Closes the console store before the account store.
  ~Console() {
    store->Close();
    accounts->Close();
  }

  // One signed-in view of the page; gives its latency in ms, the body in page.
  double view(std::string& page) const {
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", std::string("/app/targets/") + kTarget + "/");
    // Besides the cookie, the principal is attached to the request directly, so every view is
    // signed in as the same operator.
    req.headers.add("Cookie", "__Host-vost_session=" + std::string(43, 's'));
    auth::Principal p;
    p.User.ID = "operator-bench";
    p.User.DisplayName = "Bench Operator";
    server::AttachPrincipal(req, std::move(p));
    httpserver::Recorder w;
    auto start = Steady::now();
    // Only routing and rendering are timed; building the request and checking the answer are not.
    router.Serve(req, w);
    double ms = ms_since(start);
    // Any status other than 200 aborts the run with the body, so failed views never count as fast
    // ones.
    if (w.status() != 200) die("target page answered " + std::to_string(w.status()) + ": " + w.body);
    page = std::move(w.body);
    return ms;
  }

  std::unique_ptr<authsqlite::Store> accounts;
  std::unique_ptr<store::Store> store;
  candidates::Stager stager;
  server::App app;
  server::Router router;
};

// Counts non-overlapping occurrences, searching again after the end of each match.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A ratio prints as 0 when its baseline percentile is 0, rather than dividing by zero.
void report(const char* name, const std::vector<double>& with, const std::vector<double>& none) {
  const double p50 = percentile(with, 0.5), p99 = percentile(with, 0.99);
  const double base50 = percentile(none, 0.5), base99 = percentile(none, 0.99);
  std::printf("%-16s without: p50 %8.3f ms  p99 %8.3f ms | with: p50 %8.3f ms  p99 %8.3f ms | ratio p50 %.2f  p99 %.2f\n",
              name, base50, base99, p50, p99, base50 > 0 ? p50 / base50 : 0.0, base99 > 0 ? p99 / base99 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t builds = 100, mib = 64, blob_count = 4, rounds = 40;
  flags::FlagSet fs("bench_targetpage");
  fs.integer("builds", &builds, 100, "eligible verified builds in the second store");
  fs.integer("size-mib", &mib, 64, "size of each artifact blob in MiB");
  fs.integer("blobs", &blob_count, 4, "distinct artifact blobs the builds share");
  fs.integer("rounds", &rounds, 40, "page views of each store");
  auto rest = fs.parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
  // Leftover arguments, fewer than 1 or more than 100 builds, or a non-positive size, blob count
  // or round count exit with status 2.
  if (!rest || !rest->empty() || builds < 1 || builds > 100 || mib < 1 || blob_count < 1 || rounds < 1) return 2;
  // A non-empty reason means the simulated host cannot run here, and the run stops before creating
  // anything.
  if (auto why = testing::SimulatedHost::Unavailable(); !why.empty()) die(why);

  char tmpl[] = "/var/tmp/vost-bench-targetpage-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  // Recorded in g_dir so die removes the directory from here on.
  const std::string dir = g_dir = tmpl;
  const std::string cas_root = dir + "/cas";
  for (const auto& d : {cas_root, dir + "/with", dir + "/none"})
    if (::mkdir(d.c_str(), 0700) != 0) die("mkdir " + d);

  // The simulated host serves the one target with the package name used everywhere else.
  g_sim = must(testing::SimulatedHost::Start({.targets = {{kTarget, kPackage}}}), "start simulated host");
  const testing::SimulatedHost* sim = g_sim.get();
  inventory::Inventory inv;
  inv.schema_version = 2;
  inv.package_sources = {{.id = "shop", .base_url = "https://registry.invalid", .token_file = dir + "/token",
                          .owner = kOwner, .repository = kRepository}};
  inv.configuration_policies = {{.id = kPackage}};
  inv.hosts = {sim->host()};
  inv.targets = {{.id = kTarget, .host_id = sim->host().id, .service = kPackage, .environment = "production",
                  .package_source_id = "shop", .activation_policy = "human_passkey", .package = kPackage,
                  .artifact_pattern = "shop-api-{version}.tar.gz", .manifest_name = "vost-release.json",
                  .configuration_policy = kPackage}};
  // Validated before any console uses it, so an inconsistent inventory stops the run instead of
  // skewing the page.
  must(inventory::Validate(inv), "inventory");

  const cas::Store cas(cas_root);
  std::vector<std::string> artifacts;
  auto start = Steady::now();
  // The time to put every blob is reported later beside the hash time.
  for (std::int64_t i = 0; i < blob_count; ++i) artifacts.push_back(put_blob(cas, mib, static_cast<std::uint64_t>(i)));
  const double put_ms = ms_since(start);
  // What one view would cost if it verified each listed build: one whole hash per build.
  start = Steady::now();
  // Opening one blob is timed as the cost of one whole hash.
  must(cas.Open(artifacts.front()), "open blob");
  const double hash_ms = ms_since(start);

  // Both consoles share the inventory and the blob directory; only the "with" store gets builds.
  Console none(dir + "/none/console.db", inv, cas_root);
  Console with(dir + "/with/console.db", inv, cas_root);
  seed_builds(*with.store, cas, artifacts, static_cast<int>(builds));

  std::string page;
  // The first view of each console is a check, not a sample: the page must list exactly the seeded
  // number of builds, and none for the empty store.
  with.view(page);
  if (auto listed = count(page, ">Bind build to configuration</button>"); listed != static_cast<std::size_t>(builds))
    die("the page lists " + std::to_string(listed) + " verified builds, not " + std::to_string(builds));
  none.view(page);
  if (count(page, ">Bind build to configuration</button>") != 0) die("the page without builds lists some");

  // Alternating order, so that neither side always follows the other's observation.
  std::vector<double> page_with, page_none, section_with, section_none;
  const inventory::Target& target = inv.targets.front();
  for (std::int64_t r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      // Even rounds view the loaded console first and odd rounds the empty one first: at r = 0
      // turn 0 is loaded, at r = 1 turn 0 is empty.
      const bool loaded = (turn == 0) == (r % 2 == 0);
      const Console& c = loaded ? with : none;
      (loaded ? page_with : page_none).push_back(c.view(page));
      auto t = Steady::now();
      // Times the builds section alone, outside the router, for the same target.
      auto listed = server::verifiedBuilds(c.app, target, "");
      (loaded ? section_with : section_none).push_back(ms_since(t));
      // The listed count must stay the same on every round, or the samples would not compare like
      // with like.
      if (listed.size() != (loaded ? static_cast<std::size_t>(builds) : 0u)) die("verified builds changed");
    }
  }

  std::printf("target page, %lld eligible builds over %lld blobs of %lld MiB, against none; %lld views each\n",
              static_cast<long long>(builds), static_cast<long long>(blob_count), static_cast<long long>(mib),
              static_cast<long long>(rounds));
  report("whole page", page_with, page_none);
  std::printf("builds section   with: p50 %8.3f ms  p99 %8.3f ms (server::verifiedBuilds alone; %.3f ms without)\n",
              percentile(section_with, 0.5), percentile(section_with, 0.99), percentile(section_none, 0.5));
  // The 1e-9 floor keeps a zero baseline from dividing by zero; the goal needs both p50 and p99
  // ratios at or below 1.5.
  const double ratio50 = percentile(page_with, 0.5) / std::max(percentile(page_none, 0.5), 1e-9);
  const double ratio99 = percentile(page_with, 0.99) / std::max(percentile(page_none, 0.99), 1e-9);
  std::printf("page ratio goal <= 1.50: %s\n", ratio50 <= 1.5 && ratio99 <= 1.5 ? "met" : "NOT met");
  // The estimate multiplies one hash time by the build count: 100 builds at 200 ms each would add
  // about 20 s per view.
  std::printf("reference: hashing one %lld MiB blob %.1f ms (putting %lld: %.1f ms), so verifying every listed build "
              "would add about %.1f s per view\n",
              static_cast<long long>(mib), hash_ms, static_cast<long long>(blob_count), put_ms,
              hash_ms * static_cast<double>(builds) / 1000);

  // The simulated host is stopped before its directory is removed, as in die.
  g_sim.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
