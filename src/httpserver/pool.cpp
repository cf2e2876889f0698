#include "httpserver/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vost::httpserver {

struct Pool::State {
  mutable std::mutex mu;
  std::condition_variable work;          // tasks queued or stopping
  mutable std::condition_variable done;  // a task finished or a thread exited
  std::deque<std::function<void()>> queue;
  std::size_t max_threads = 0;
  std::chrono::milliseconds idle_exit{};
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stopping = false;
};

namespace {

void worker(std::shared_ptr<Pool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      bool woke = s->work.wait_for(lock, s->idle_exit, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
      continue;
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
    --s->running;
    s->done.notify_all();
  }
  --s->threads;
  s->done.notify_all();
}

}  // namespace

Pool::Pool(std::size_t max_threads, std::chrono::milliseconds idle_exit) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads ? max_threads : 1;
  state_->idle_exit = idle_exit;
}

Pool::~Pool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  // Threads hold the shared state, so any still busy after this finish safely on their own.
  state_->done.wait_for(lock, std::chrono::seconds(2), [&] { return state_->threads == 0; });
}

void Pool::submit(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size()) {
    state_->work.notify_one();
    return;
  }
  if (state_->threads < state_->max_threads) {
    ++state_->threads;
    try {
      std::thread(worker, state_).detach();
    } catch (...) {
      // Out of threads: the task waits for a running one.
      --state_->threads;
    }
  }
}

std::size_t Pool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

bool Pool::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->done.wait_for(lock, timeout, [&] { return state_->running == 0 && state_->queue.empty(); });
}

}  // namespace vost::httpserver
