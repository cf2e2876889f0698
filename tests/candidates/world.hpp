/*
 * Builds everything the stager tests need inside one temporary directory. open() opens the account
 * and console stores on a single database, fills and validates an in-memory inventory aimed at the
 * given registry, and wires the Stager to it with an injected clock, a fresh gate and an event
 * log. revision() and verified_build() then record configuration revisions and finished build jobs
 * through the store, much as the console and workers would, and audit_actions() reads back the
 * audit rows. open() must run before those helpers, because they dereference store.
 */
#pragma once
// A staging world: a console store on a fresh database, an inventory whose one package source
// is the simulated registry behind the TLS proxy, a blob store root, configuration revisions
// and verified builds made through the store as the worker side would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "buildreceipt/receipt.hpp"
#include "candidates/stager.hpp"
#include "cas/store.hpp"
#include "eventstream/log.hpp"
#include "inventory/inventory.hpp"
#include "packages/registry_site.hpp"
#include "platform/crypto.hpp"
#include "platform/httpclient/client.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/verified_build.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::testing {

using namespace std::chrono_literals;

// The Mersenne Twister starts from a fixed seed, so the same size and seed always give the same
// bytes. Each 32-bit output is truncated to one char.
inline std::string random_bytes_for(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A reader over a string, for putting blobs into the store.
class StringSource : public cas::Reader {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  // Copies at most n bytes from the current offset and advances it. Once the data is used up it
  // returns 0, which ends the stream. For example, 10 bytes read with n = 8 give 8, then 2, then
  // 0.
  Result<std::size_t> read(char* dst, std::size_t n) override {
    n = std::min(n, data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, dst);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// A minimal service spec in which only the deployment failure policy varies. The raw string
// literals keep the JSON quotes as written.
inline std::string service_spec(const std::string& failure_policy) {
  return R"({"schema_version":2,"service":{"name":"shop-api"},"build":{},"deployment":{"failure_policy":")" +
         failure_policy + R"("}})";
}

// Members initialise in declaration order, so dir exists before db and root take paths from it.
struct StagingWorld {
  static constexpr const char* kTarget = "shop-staging";
  static constexpr const char* kHost = "web-1";

  TempDir dir;
  std::string db = dir.file("db/console.db");
  std::string root = dir.file("cas");
  std::unique_ptr<authsqlite::Store> accounts;
  std::unique_ptr<store::Store> store;
  inventory::Inventory inventory;
  httpclient::Client http;
  candidates::Stager stager;
  // A fixed starting instant. Tests move it forward, and the Stager reads it through Now.
  Time now = from_unix_seconds(1'800'000'000);

  // base_url: the registry's origin; token_file: its token.
  void open(const std::string& base_url, const std::string& token_file) {
    ::mkdir(dir.file("db").c_str(), 0700);
    ::mkdir(root.c_str(), 0700);
    // The account store is opened on the same database file as the console store.
    auto a = authsqlite::Open(db);
    ASSERT_TRUE(a) << a.error().message;
    accounts = std::move(*a);
    auto s = store::Open(db);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);

    inventory.schema_version = 2;
    // The target refers to package source "shop" and configuration policy "shop-api" by id, so
    // these entries must match it. A second host, web-2, is present but has no target.
    inventory.package_sources = {{.id = "shop", .base_url = base_url, .token_file = token_file,
                                  .owner = RegistrySite::kOwner, .repository = RegistrySite::kRepository}};
    inventory.configuration_policies = {{.id = "shop-api"}};
    inventory::SSH observe{"vost-observe@127.0.0.1", 22, "/k", "/i"}, deploy{"vost-deploy@127.0.0.1", 22, "/k", "/i"};
    inventory.hosts = {{kHost, "Web", observe, deploy}, {"web-2", "Other", observe, deploy}};
    inventory.targets = {{.id = kTarget, .host_id = kHost, .service = RegistrySite::kService, .environment = "staging",
                          .package_source_id = "shop", .activation_policy = "trusted_ci",
                          .package = RegistrySite::kPackage, .artifact_pattern = "shop-api-{version}.tar.gz",
                          .manifest_name = RegistrySite::kManifest, .configuration_policy = "shop-api"}};
    // Validate runs a second time only when the first call fails, to produce the message.
    ASSERT_TRUE(inventory::Validate(inventory)) << inventory::Validate(inventory).error().message;

    // The Stager holds raw pointers to inventory, http and store, so the world owns all three and
    // must outlive every Stage call.
    stager.Inventory = &inventory;
    stager.CandidateRoot = root;
    stager.HTTP = &http;
    // Set to 1 s so a stalled registry fails quickly. Tests that need a stall to last raise it
    // themselves.
    stager.Transfer.LowSpeedTime = 1s;
    stager.Store = store.get();
    // The lambda captures this, so a copy of the world would still read the original's now.
    stager.Now = [this] { return now; };
    // Each world gets its own gate, so a gate held in one test cannot block another.
    stager.Gate = std::make_shared<candidates::Gate>();
    stager.Events = std::make_shared<eventstream::Log>(eventstream::Log::ForDatabase(db));
  }
  // Closes only what open() managed to set, in reverse of the order they were opened.
  ~StagingWorld() {
    if (store) store->Close();
    if (accounts) accounts->Close();
  }

  // Records a configuration revision of the target; gives its digest.
  std::string revision(const std::string& seed, const std::string& failure_policy = "automatic_rollback") {
    // The digest is sha256 of "revision-" plus the seed, so different seeds give different
    // revisions. The spec carries the chosen failure policy.
    store::ConfigurationRevision r{"rev-" + seed, kTarget, "", crypto::sha256_hex("revision-" + seed), "operator-1",
                                   service_spec(failure_policy), "{}", "null", now};
    auto saved = store->SaveConfigurationRevision(r, {"audit-rev-" + seed, "operator-1", "configuration.stage",
                                                      "configuration", r.Digest, "staged", now});
    // EXPECT rather than ASSERT, so the digest is still returned to the caller.
    EXPECT_TRUE(saved) << saved.error().message;
    return r.Digest;
  }

  // "action actor resource" of every audit row, in no particular order.
  std::vector<std::string> audit_actions() {
    std::vector<std::string> out;
    // Reads at most 100 rows. Sorting makes comparisons independent of the store's row order.
    const auto audits = store->Audits(100).value();
    for (const auto& a : audits) out.push_back(a.Action + " " + a.ActorID + " " + a.ResourceID);
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Build {
    std::string job_id;
    std::string artifact;  // digest
    std::string artifact_bytes;
  };
  // A build job completed by a worker with a receipt; change adjusts the receipt first.
  Build verified_build(const std::string& seed, const std::function<void(buildreceipt::Receipt&)>& change = {},
                       bool store_artifact = true) {
    auto worker = RegisterWorker(*store, "worker-" + seed, "builder " + seed, now);
    EXPECT_TRUE(worker) << worker.error().message;
    // The seed string is hashed and masked to 16 bits to seed 200000 random bytes. job_id and
    // artifact are filled in below.
    Build b{"", "", random_bytes_for(200000, std::hash<std::string>{}(seed) & 0xffff)};
    b.artifact = crypto::sha256_hex(b.artifact_bytes);
    const std::string sbom = "{\"sbom\":\"" + seed + "\"}";
    const cas::Store cas(root);
    // Passing false leaves the artifact out of the CAS, while the build record still names its
    // digest.
    if (store_artifact) {
      StringSource a(b.artifact_bytes);
      EXPECT_TRUE(cas.Put(a, static_cast<std::int64_t>(b.artifact_bytes.size()), b.artifact));
    }
    StringSource s(sbom);
    EXPECT_TRUE(cas.Put(s, static_cast<std::int64_t>(sbom.size()), crypto::sha256_hex(sbom)));
    // After a failed registration, which EXPECT has already reported, the build comes back with an
    // empty job_id.
    if (!worker) return b;

    // Records a job for owner/repository with filename version 2.0.0 and version "v2.0.0". change
    // is passed along to adjust the receipt first.
    auto job = RecordVerifiedBuild(*store, *worker,
                                   {.Seed = seed,
                                    .Repository = std::string(RegistrySite::kOwner) + "/" + RegistrySite::kRepository,
                                    .Artifact = b.artifact,
                                    .SBOM = crypto::sha256_hex(sbom),
                                    .Package = RegistrySite::kPackage,
                                    .Filename = RegistrySite::artifact_name("2.0.0"),
                                    .Version = "v2.0.0",
                                    .Now = now},
                                   change);
    EXPECT_TRUE(job) << job.error().message;
    if (job) b.job_id = *job;
    return b;
  }
};

}  // namespace vost::testing
