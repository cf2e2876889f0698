#pragma once
// A simulator of an outside HTTPS service for one test process: the simulator binary on a
// free loopback port (it writes the port to a file), with the real TLS proxy
// (tools/tls-proxy: nginx and a throwaway CA) in front of it on https://localhost:<port>.
//
//   ProxiedSimulator site;
//   if (!site.launch(VOST_BINARY_DIR + "/tools/registry-sim/vost-registry-sim", {...args...},
//                    dir.file("sim.port"), dir.file("tls"), why)) GTEST_SKIP() << why;
//   site.port();            // the HTTPS port; dir/tls/ca.crt is the CA to trust
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/tls_site.hpp"
#include "support/process.hpp"
#include "support/paths.hpp"

namespace vost::testing {

class ProxiedSimulator {
 public:
  ~ProxiedSimulator() {
    for (auto* child : {proxy_.get(), sim_.get()})
      if (child) {
        child->signal(SIGTERM);
        (void)child->wait();
      }
  }

  // Starts the simulator with args (which make it write its port to port_file) and the proxy
  // keeping its CA and configuration in tls_dir. False, with the reason, when either fails.
  bool launch(const std::string& program, const std::vector<std::string>& args, const std::string& port_file,
              const std::string& tls_dir, std::string& why) {
    sim_ = std::make_unique<Child>(program, args);
    std::string port;
    if (!wait_for([&] {
          std::ifstream in(port_file);
          return static_cast<bool>(std::getline(in, port)) && !port.empty();
        })) {
      why = program.substr(program.rfind('/') + 1) + " did not start";
      return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_loopback_port();
      proxy_ = std::make_unique<Child>(
          "/bin/bash", std::vector<std::string>{VOST_SOURCE_DIR + "/tools/tls-proxy/start", "-dir", tls_dir, "-upstream",
                                                "127.0.0.1:" + port, "-host", "localhost", "-port",
                                                std::to_string(port_), "-foreground"});
      if (wait_for([&] { return port_answers(port_) || ::waitpid(proxy_->pid(), nullptr, WNOHANG) != 0; }) &&
          port_answers(port_))
        return true;
      proxy_.reset();
    }
    why = "tls-proxy did not start";
    return false;
  }

  int port() const { return port_; }

 private:
  static bool wait_for(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> proxy_;
  int port_ = 0;
};

}  // namespace vost::testing
