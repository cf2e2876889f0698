#pragma once
// Callers that ask for a fresh result at about the same time share one run of the work. A run
// serves only callers that asked before it began, so nobody receives a result older than its
// own request; runs never overlap. This keeps the cost of many live streams at about the
// cost of one, instead of one SSH observation per stream and target.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace vost::targets {

template <class T>
class SharedPass {
 public:
  // run is called with the stop token of the caller that leads the run.
  explicit SharedPass(std::function<T(std::stop_token)> run) : run_(std::move(run)) {}

  // The result of a run that began after this call; null when stop is requested first.
  std::shared_ptr<const T> Next(std::stop_token stop) {
    std::unique_lock lock(mu_);
    const std::uint64_t wanted = started_ + 1;
    ++waiting_;
    for (;;) {
      if (finished_ >= wanted) {
        --waiting_;
        return latest_;
      }
      if (!running_) {
        running_ = true;
        ++started_;
        lock.unlock();
        auto result = std::make_shared<const T>(run_(stop));
        lock.lock();
        running_ = false;
        finished_ = started_;
        latest_ = std::move(result);
        changed_.notify_all();
        continue;
      }
      changed_.wait(lock, stop, [&] { return !running_ || finished_ >= wanted; });
      if (stop.stop_requested() && finished_ < wanted) {
        --waiting_;
        return nullptr;
      }
    }
  }

  // Callers inside Next, the leader of a run included.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::uint64_t runs() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::function<T(std::stop_token)> run_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::size_t waiting_ = 0;
  bool running_ = false;
  std::shared_ptr<const T> latest_;
};

}  // namespace vost::targets
