#pragma once
// A shutdown context cancelled by SIGINT or SIGTERM, and optionally SIGHUP as a reload.
#include <csignal>
#include <functional>
#include <thread>

namespace vost::cmd {

class ShutdownSignal {
 public:
  // Blocks SIGINT and SIGTERM in this thread (and every thread started after) and waits for
  // them on a thread of its own; on_signal runs there once. With on_reload, SIGHUP is blocked
  // too and runs on_reload on that thread each time it arrives, until the shutdown signal.
  explicit ShutdownSignal(std::function<void()> on_signal, std::function<void()> on_reload = {});
  // Stops listening for signals and restores the previous mask.
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

 private:
  sigset_t previous_{};
  std::jthread waiter_;
};

}  // namespace vost::cmd
