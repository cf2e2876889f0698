#pragma once
// The simulated event collector (tools/collector-sim) behind the real TLS proxy
// (tools/tls-proxy, nginx with a throwaway CA) on https://localhost:<port>, for one test
// process. Faults switch while it runs; what it recorded is read from its status route.
//
//   std::string why;
//   auto site = CollectorSite::start(why);     // nullptr with the reason when nginx is missing
//   site->trust();                             // this process trusts the site's CA
//   site->fault("status 500 2");
//   auto seen = site->status();                // batches, keys, unique and duplicate events
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/client.hpp"
#include "platform/json.hpp"
#include "support/proxied_simulator.hpp"
#include "support/temp_dir.hpp"
#include "support/paths.hpp"

namespace vost::testing {

struct Seen {
  std::int64_t batches = 0, events = 0, unique_events = 0, duplicate_events = 0, duplicate_batches = 0;
  std::vector<std::string> keys;
  std::vector<std::int64_t> sizes;
  std::vector<std::string> ids;  // with ids: the unique IDs in arrival order
};

class CollectorSite {
 public:
  static constexpr const char* kCredential = "collector-credential-for-tests";

  static std::unique_ptr<CollectorSite> start(std::string& why) {
    for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/openssl"})
      if (::access(tool, X_OK) != 0) {
        why = std::string(tool) + " is not installed (run scripts/setup)";
        return nullptr;
      }
    auto site = std::unique_ptr<CollectorSite>(new CollectorSite());
    if (!site->launch(why)) return nullptr;
    return site;
  }

  int port() const { return proxied_.port(); }
  std::string url() const { return base() + "/v1/events"; }
  std::string ca_file() const { return dir_.file("tls/ca.crt"); }
  void trust() const {
    ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  // Mode 0600, holding the credential the collector accepts (it reads it on every request).
  const std::string& credential_file() const { return credential_file_; }
  void rotate(const std::string& credential) const {
    std::ofstream(credential_file_, std::ios::trunc) << credential << "\n";
  }

  void fault(const std::string& spec) const { std::ofstream(dir_.file("fault"), std::ios::trunc) << spec << "\n"; }

  Seen status(bool ids = false) const {
    auto res = get(ids ? "/status?ids=1" : "/status");
    Seen s;
    if (!res) return s;
    auto v = json::parse(*res);
    if (!v) return s;
    const auto& o = v->as_object();
    s.batches = o.at("batches").to_number<std::int64_t>();
    s.events = o.at("events").to_number<std::int64_t>();
    s.unique_events = o.at("unique_events").to_number<std::int64_t>();
    s.duplicate_events = o.at("duplicate_events").to_number<std::int64_t>();
    s.duplicate_batches = o.at("duplicate_batches").to_number<std::int64_t>();
    for (const auto& k : o.at("keys").as_array()) s.keys.emplace_back(k.as_string());
    for (const auto& n : o.at("sizes").as_array()) s.sizes.push_back(n.to_number<std::int64_t>());
    if (const auto* list = o.if_contains("ids"))
      for (const auto& id : list->as_array()) s.ids.emplace_back(id.as_string());
    return s;
  }
  std::string last_body() const { return get("/last-body").value_or(""); }
  void reset() const {
    httpclient::Request req{.method = "POST", .url = base() + "/reset"};
    (void)client_.fetch(req);
  }

 private:
  CollectorSite() {
    credential_file_ = dir_.write("credential", std::string(kCredential) + "\n", 0600);
    fault("");
  }

  std::string base() const { return "https://localhost:" + std::to_string(proxied_.port()); }
  std::optional<std::string> get(const std::string& path) const {
    auto res = client_.fetch({.url = base() + path}, {.max_body = 64 << 20});
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }

  bool launch(std::string& why) {
    return proxied_.launch(VOST_BINARY_DIR + "/tools/collector-sim/vost-collector-sim",
                        {"-credential-file", credential_file_, "-port-file", dir_.file("sim.port"), "-fault-file",
                         dir_.file("fault")},
                        dir_.file("sim.port"), dir_.file("tls"), why);
  }

  TempDir dir_;
  std::string credential_file_;
  ProxiedSimulator proxied_;
  httpclient::Client client_;
};

}  // namespace vost::testing
