/*
 * Turns SIGINT, SIGTERM and optionally SIGHUP into callbacks run on one waiting thread.
 */
#include "cmd/shutdown_signal.hpp"

#include <pthread.h>

#include <ctime>

namespace vost::cmd {

ShutdownSignal::ShutdownSignal(std::function<void()> on_signal, std::function<void()> on_reload) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (on_reload) sigaddset(&set, SIGHUP);
  // The mask is set before the waiter thread starts, so that thread inherits it and sigtimedwait
  // can take the signals.
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  waiter_ = std::jthread([set, on_signal = std::move(on_signal), on_reload = std::move(on_reload)](std::stop_token stop) {
    // The 100 ms timeout lets the loop notice the stop request from the destructor.
    timespec tick{0, 100 * 1000 * 1000};
    while (!stop.stop_requested()) {
      const int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGHUP) {
        on_reload();
      } else if (sig > 0) {
        on_signal();
        return;
      }
    }
  });
}

ShutdownSignal::~ShutdownSignal() {
  waiter_.request_stop();
  if (waiter_.joinable()) waiter_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vost::cmd
