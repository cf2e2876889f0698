#pragma once
// A simulated forge for one test suite: vost-forge-sim on a loopback port behind the local
// TLS proxy's nginx for forge.localhost, with bare repositories made by new-repo.
//
//   auto sim = ForgeSim::start(why, true);    // nullptr with the reason when nginx is missing;
//                                             // true: this process trusts the forge's CA
//   std::string c = sim->commit("demo", "shop", {{"README", "hi"}});
//   sim->fault("delay", "2");
//   sim->statuses();                          // what the console posted
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/tls_site.hpp"
#include "inventory/inventory.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/paths.hpp"

namespace vost::testing {

// size incompressible bytes, the same for the same seed: a file whose pack or archive is about
// its own size.
inline std::string Noise(std::size_t size, std::uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = static_cast<char>(seed);
  }
  return out;
}

inline const std::string kForgeSim = VOST_BINARY_DIR + "/tools/forge-sim/vost-forge-sim";
inline const std::string kForgeTools = VOST_SOURCE_DIR + "/tools/forge-sim";

class ForgeSim {
 public:
  static std::unique_ptr<ForgeSim> start(std::string& why, bool trust = false) {
    for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/openssl", "/usr/bin/git"})
      if (::access(tool, X_OK) != 0) {
        why = std::string(tool) + " is not installed (run scripts/setup)";
        return nullptr;
      }
    auto sim = std::unique_ptr<ForgeSim>(new ForgeSim());
    if (!sim->launch(why)) return nullptr;
    if (trust) {
      // The HTTPS client takes its trust from OpenSSL's default paths.
      ::setenv("SSL_CERT_FILE", sim->ca_file().c_str(), 1);
      ::unsetenv("SSL_CERT_DIR");
    }
    return sim;
  }
  ~ForgeSim() {
    for (auto* child : {nginx_.get(), sim_.get()})
      if (child) {
        child->signal(SIGTERM);
        child->wait();
      }
  }

  std::string base_url() const { return "https://forge.localhost:" + std::to_string(port_); }
  std::string ca_file() const { return dir_.file("tls/ca.crt"); }
  std::string token_file() const { return dir_.file("token"); }
  std::string token() const { return "forge-sim-token"; }
  const std::string& path() const { return dir_.path(); }

  // Commits exactly these files on a branch and returns the commit's name.
  std::string commit(const std::string& owner, const std::string& repo, const std::map<std::string, std::string>& files,
                     const std::string& branch = "main") {
    std::string src = dir_.file("src-" + std::to_string(++commits_));
    for (const auto& [name, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(src + "/" + name).parent_path());
      std::ofstream(src + "/" + name, std::ios::binary) << content;
    }
    auto r = run("/bin/bash", {kForgeTools + "/new-repo", "-dir", dir_.path(), "-owner", owner, "-repo", repo, "-from",
                               src, "-branch", branch});
    std::filesystem::remove_all(src);
    std::string sha = r.out.substr(0, r.out.find('\n'));
    if (r.status != 0 || sha.size() != 40) ADD_FAILURE() << "new-repo failed: " << r.err;
    return sha;
  }

  // The package source "shop" for the repository demo/shop of this forge, with its forge token.
  inventory::PackageSource source() const {
    inventory::PackageSource s;
    s.id = "shop";
    s.base_url = base_url();
    s.token_file = "/unused";
    s.forge_token_file = token_file();
    s.owner = "demo";
    s.repository = "shop";
    return s;
  }

  void fault(const std::string& name, const std::string& value = "") {
    std::ofstream(dir_.file("state/faults/" + name)) << value;
  }
  void clear(const std::string& name) { ::unlink(dir_.file("state/faults/" + name).c_str()); }

  // Posted statuses, oldest first.
  std::vector<boost::json::object> statuses() const {
    std::vector<boost::json::object> out;
    std::ifstream in(dir_.file("state/statuses.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  // "METHOD target" of every request since the last call.
  std::vector<std::string> take_requests() {
    std::vector<std::string> out;
    std::string log = dir_.file("state/requests.log");
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    ::unlink(log.c_str());
    return out;
  }

 private:
  ForgeSim() {
    ::mkdir(dir_.file("repos").c_str(), 0700);
    ::mkdir(dir_.file("state").c_str(), 0700);
    ::mkdir(dir_.file("state/faults").c_str(), 0700);
    dir_.write("token", token() + "\n");
  }

  bool launch(std::string& why) {
    std::string address_file = dir_.file("address");
    sim_ = std::make_unique<Child>(kForgeSim, std::vector<std::string>{"serve", "-repos", dir_.file("repos"), "-state",
                                                                       dir_.file("state"), "-token-file", token_file(),
                                                                       "-address-file", address_file});
    std::string address;
    for (int i = 0; i < 500 && address.empty(); ++i) {
      std::ifstream in(address_file);
      std::getline(in, address);
      if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (address.empty()) {
      why = "vost-forge-sim did not start";
      return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_loopback_port();
      nginx_ = std::make_unique<Child>(
          "/bin/bash", std::vector<std::string>{VOST_SOURCE_DIR + "/tools/tls-proxy/start", "-dir", dir_.file("tls"),
                                                "-host", "forge.localhost", "-upstream", address, "-port",
                                                std::to_string(port_), "-foreground"});
      for (int i = 0; i < 500; ++i) {
        if (port_answers(port_)) return true;
        if (::waitpid(nginx_->pid(), nullptr, WNOHANG) == nginx_->pid()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      nginx_.reset();
    }
    why = "nginx did not start for the forge simulator";
    return false;
  }

  TempDir dir_;
  std::unique_ptr<Child> sim_, nginx_;
  int port_ = 0;
  int commits_ = 0;
};

}  // namespace vost::testing
