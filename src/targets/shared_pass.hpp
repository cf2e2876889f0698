#pragma once
// Callers that ask for a fresh result at about the same time share one run of the work. Next
// is served only by a run that began after the call, so nobody receives a result older than
// its own request; Recent also accepts the latest result while it is young enough, or the run
// under way. Runs never overlap. This keeps the cost of many live streams and page loads at
// about the cost of one, instead of one SSH observation per request and target.
//
// A run is executed by one of its callers (no thread of its own) and stopped through its stop
// token once no caller waits for it any more; one caller leaving does not cut short the
// result the others wait for. A stopped run's result is never handed out as the latest.
#include <chrono>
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
  using Clock = std::chrono::steady_clock;

  explicit SharedPass(std::function<T(std::stop_token)> run) : run_(std::move(run)) {}

  // The result of a run that began after this call; null when stop is requested first.
  std::shared_ptr<const T> Next(std::stop_token stop) { return wait(std::move(stop), nullptr); }

  // The latest result when its run began at most max_age ago, else that of the run under way,
  // else of a new run; null when stop is requested first.
  std::shared_ptr<const T> Recent(std::stop_token stop, Clock::duration max_age) {
    return wait(std::move(stop), &max_age);
  }

  // Callers inside Next or Recent, a run's executor included.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Runs finished so far, stopped ones included.
  std::uint64_t runs() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  struct Waiter {
    std::uint64_t wanted = 0;  // the number of the run this caller waits for
    bool gone = false;         // left on its stop request, or served
  };

  std::shared_ptr<const T> wait(std::stop_token stop, const Clock::duration* max_age) {
    Waiter me;
    {
      std::lock_guard lock(mu_);
      if (max_age && latest_ && Clock::now() - latest_began_ <= *max_age) return latest_;
      const bool join = max_age && running_ && !run_stop_.stop_requested();
      me.wanted = join ? started_ : started_ + 1;
      ++waiting_;
      interest(me.wanted, +1);
    }
    std::shared_ptr<const T> result;
    // Declared before the lock so that the lock is released first: the callback takes it.
    std::stop_callback on_stop(stop, [this, &me] {
      std::lock_guard lock(mu_);
      if (me.gone || finished_ >= me.wanted) return;  // served already: counted out when its run began
      me.gone = true;
      interest(me.wanted, -1);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      if (me.gone || finished_ >= me.wanted) break;
      if (!running_) {
        // Nobody runs: the next run is the one this caller waits for, and it executes it.
        running_ = true;
        ++started_;
        current_interest_ = next_interest_;
        next_interest_ = 0;
        run_stop_ = std::stop_source();
        const auto token = run_stop_.get_token();
        const auto began = Clock::now();
        lock.unlock();
        auto produced = std::make_shared<const T>(run_(token));
        lock.lock();
        running_ = false;
        finished_ = started_;
        if (!token.stop_requested()) {
          latest_ = std::move(produced);
          latest_began_ = began;
        }
        changed_.notify_all();
        continue;
      }
      changed_.wait(lock);
    }
    if (!me.gone && finished_ >= me.wanted) result = latest_;
    me.gone = true;
    --waiting_;
    return result;
  }

  // Counts a caller in or out of the run it waits for; the running one stops when nobody is left.
  void interest(std::uint64_t wanted, int delta) {
    if (running_ && wanted == started_) {
      current_interest_ += delta;
      if (current_interest_ == 0) run_stop_.request_stop();
    } else if (wanted == started_ + 1) {
      next_interest_ += delta;
    }
  }

  std::function<T(std::stop_token)> run_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::size_t waiting_ = 0;
  std::int64_t current_interest_ = 0;
  std::int64_t next_interest_ = 0;
  bool running_ = false;
  std::stop_source run_stop_;
  std::shared_ptr<const T> latest_;
  Clock::time_point latest_began_{};
};

}  // namespace vost::targets
