#pragma once
// A background task that runs a pass at once and then on a fixed tick until stopped.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vost::cmd {

class Periodic {
 public:
  // pass runs on the task's own thread; it reports nothing, so a failing pass is simply
  // tried again on the next tick.
  Periodic(std::function<void()> pass, std::chrono::milliseconds interval)
      : Periodic([pass = std::move(pass)](std::stop_token) { pass(); }, interval) {}
  // As above; the pass is handed the task's stop token, which stopping requests.
  Periodic(std::function<void(std::stop_token)> pass, std::chrono::milliseconds interval)
      : thread_([pass = std::move(pass), interval](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          while (!stop.stop_requested()) {
            pass(stop);
            std::unique_lock lock(mu);
            cv.wait_for(lock, stop, interval, [] { return false; });
          }
        }) {}
  // Ends with the shutdown: asks the task to stop and waits for a pass in flight.
  ~Periodic() = default;
  void stop() { thread_.request_stop(); }

 private:
  std::jthread thread_;
};

}  // namespace vost::cmd
