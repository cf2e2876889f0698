#pragma once
// The life of a simulator's HTTP server: listen on loopback, say the port, serve until SIGINT
// or SIGTERM, then wake whatever the simulator holds open and shut down.
//
//   sigset_t stops = sim::BlockStopSignals();   // first: threads started later inherit it
//   httpserver::Server server(handler);
//   return sim::Serve("vost-registry-sim", server, listen, port_file, stops, [&] { registry.release(); });
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.hpp"
#include "platform/http/server.hpp"

namespace vost::sim {

// Blocks SIGINT and SIGTERM for this thread and every thread it starts afterwards, so that
// only Serve's waiter takes them.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Listens on listen, writes the port to port_file (when given) and to standard output, and
// serves until one of stops arrives; then calls release and shuts down within 5 seconds.
// Gives the process's exit status: 2 for a listen or port-file failure, 1 for a serving one.
inline int Serve(std::string_view name, httpserver::Server& server, const std::string& listen,
                 const std::string& port_file, const sigset_t& stops, const std::function<void()>& release) {
  if (auto st = server.listen(listen); !st) {
    std::cerr << name << ": " << st.error().message << "\n";
    return 2;
  }
  const std::string address = server.address();
  const std::string port = address.substr(address.rfind(':') + 1);
  std::jthread stopper([&](std::stop_token stop) {
    timespec tick{0, 100 * 1000 * 1000};
    while (!stop.stop_requested())
      if (sigtimedwait(&stops, nullptr, &tick) > 0) {
        if (release) release();
        (void)server.shutdown(std::chrono::seconds(5));
        return;
      }
  });
  if (!port_file.empty()) {
    if (auto st = files::write_atomic(port_file, port + "\n", 0644); !st) {
      std::cerr << name << ": write port file: " << st.error().message << "\n";
      return 2;
    }
  }
  std::cout << port << std::endl;
  auto served = server.serve();
  stopper.request_stop();
  if (!served) {
    std::cerr << name << ": " << served.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vost::sim
