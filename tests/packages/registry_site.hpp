#pragma once
// The simulated package registry (tools/registry-sim) behind the real TLS proxy
// (tools/tls-proxy, nginx with a throwaway CA) on https://localhost:<port>, for one test
// process. Faults switch while it runs; every request is logged.
//
//   std::string why;
//   auto site = RegistrySite::start(why);      // nullptr with the reason when nginx is missing
//   ::setenv("SSL_CERT_FILE", site->ca_file().c_str(), 1);
//   auto digest = site->publish("1.2.3", bytes);  // artifact and matching manifest
//   site->fault("stall shop-api-1.2.3.tar.gz");
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "httpclient/tls_site.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/proxied_simulator.hpp"
#include "support/temp_dir.hpp"
#include "support/paths.hpp"

namespace vost::testing {

class RegistrySite {
 public:
  static constexpr const char* kOwner = "demo";
  static constexpr const char* kRepository = "shop";
  static constexpr const char* kPackage = "shop-api";
  static constexpr const char* kService = "shop-api";
  static constexpr const char* kManifest = "manifest.json";
  static constexpr const char* kToken = "registry-token-for-tests";

  static std::string artifact_name(const std::string& version) { return "shop-api-" + version + ".tar.gz"; }

  static std::unique_ptr<RegistrySite> start(std::string& why) {
    for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/openssl"})
      if (::access(tool, X_OK) != 0) {
        why = std::string(tool) + " is not installed (run scripts/setup)";
        return nullptr;
      }
    auto site = std::unique_ptr<RegistrySite>(new RegistrySite());
    if (!site->launch(why)) return nullptr;
    return site;
  }

  std::string base_url() const { return "https://localhost:" + std::to_string(proxied_.port()); }
  std::string ca_file() const { return dir_.file("tls/ca.crt"); }
  // Makes this process trust the site's CA (the HTTPS client reads OpenSSL's default paths).
  void trust() const {
    ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  // Mode 0600, holding the token the registry accepts.
  const std::string& token_file() const { return token_file_; }
  std::string packages() const { return dir_.file("packages"); }

  // "MODE" or "MODE FILE"; empty for none.
  void fault(const std::string& spec) const { std::ofstream(dir_.file("fault"), std::ios::trunc) << spec << "\n"; }
  // Requests so far, as they arrived ("GET /api/packages/...").
  std::vector<std::string> requests() const {
    std::ifstream in(dir_.file("requests.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Writes one file of a version.
  void put(const std::string& version, const std::string& file, const std::string& bytes) const {
    const std::string d = packages() + "/" + kOwner + "/" + kPackage + "/" + version;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/" + file, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The manifest the console expects for an artifact, with changes applied on top.
  static boost::json::object manifest_for(const std::string& version, const std::string& digest) {
    return {{"schema_version", 1},
            {"repository", std::string(kOwner) + "/" + kRepository},
            {"package", kPackage},
            {"version", version},
            {"filename", artifact_name(version)},
            {"sha256", digest},
            {"service", kService},
            {"approve_forward_only", false}};
  }
  // Publishes artifact bytes and their manifest; gives the digest.
  std::string publish(const std::string& version, const std::string& artifact) const {
    const std::string digest = crypto::sha256_hex(artifact);
    put(version, artifact_name(version), artifact);
    put(version, kManifest, json::encode(manifest_for(version, digest)));
    return digest;
  }

 private:
  RegistrySite() {
    token_file_ = dir_.write("token", std::string(kToken) + "\n", 0600);
    std::filesystem::create_directories(packages());
    fault("");
  }

  bool launch(std::string& why) {
    return proxied_.launch(VOST_BINARY_DIR + "/tools/registry-sim/vost-registry-sim",
                        {"-packages", packages(), "-token-file", token_file_, "-port-file", dir_.file("sim.port"),
                         "-fault-file", dir_.file("fault"), "-log", dir_.file("requests.log")},
                        dir_.file("sim.port"), dir_.file("tls"), why);
  }

  TempDir dir_;
  std::string token_file_;
  ProxiedSimulator proxied_;
};

// Test suites sharing one site; their tests skip when it cannot start. A suite that publishes
// packages up front calls Start() from its own SetUpTestSuite.
class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Start(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  static bool Start() {
    site_ = RegistrySite::start(why_).release();
    if (site_) site_->trust();
    return site_ != nullptr;
  }
  void SetUp() override {
    if (!site_) GTEST_SKIP() << why_;
    site_->fault("");
  }

  static inline RegistrySite* site_ = nullptr;
  static inline std::string why_;
};

}  // namespace vost::testing
