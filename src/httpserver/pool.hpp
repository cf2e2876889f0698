#pragma once
// Growable pool of handler threads. A blocked handler (store, SSH, long poll, event stream)
// holds one thread; the pool starts another for the next task instead of queueing behind it.
// Idle threads exit after a while, so bursts do not leave threads behind.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vost::httpserver {

class Pool {
 public:
  // Tasks beyond max_threads running at once wait in order.
  explicit Pool(std::size_t max_threads, std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~Pool();  // waits up to wait_on_destroy for running tasks, then leaves them behind
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::function<void()> task);
  // Threads currently alive (idle or busy).
  std::size_t threads() const;
  // Waits until no task is running or queued; false when the timeout passed first.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 public:
  struct State;  // shared with the worker threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vost::httpserver
