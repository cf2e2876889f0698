#include "cmd/shutdown_signal.hpp"

#include <pthread.h>

#include <ctime>

namespace vost::cmd {

ShutdownSignal::ShutdownSignal(std::function<void()> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  waiter_ = std::jthread([set, on_signal = std::move(on_signal)](std::stop_token stop) {
    timespec tick{0, 100 * 1000 * 1000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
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
