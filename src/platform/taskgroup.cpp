#include "platform/taskgroup.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/errorlog.hpp"

namespace vost {

struct TaskGroup::State {
  struct Entry {
    std::string key;
    std::stop_source stop;
    Deadline deadline;
  };
  mutable std::mutex mu;
  std::condition_variable changed;  // a task ended or started, or the group closed
  std::map<std::uint64_t, Entry> tasks;
  std::uint64_t next = 1;
  bool closed = false;  // Cancel ran: no new tasks
  bool quit = false;    // the timer ends

  // Fires the deadlines that have passed; returns the next one.
  Deadline fire_due(std::unique_lock<std::mutex>& lock) {
    std::vector<std::stop_source> due;
    Deadline next_due = Deadline::max();
    auto now = std::chrono::steady_clock::now();
    for (auto& [id, e] : tasks) {
      if (e.deadline == Deadline::max()) continue;
      if (e.deadline <= now) {
        due.push_back(e.stop);
        e.deadline = Deadline::max();
      } else if (e.deadline < next_due) {
        next_due = e.deadline;
      }
    }
    if (due.empty()) return next_due;
    // Stop callbacks are the tasks' code: never run them under the lock.
    lock.unlock();
    for (auto& s : due) s.request_stop();
    lock.lock();
    return Deadline::min();  // look again: the map may have changed meanwhile
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {
  timer_ = std::thread([s = state_] {
    std::unique_lock lock(s->mu);
    while (!s->quit) {
      Deadline next_due = s->fire_due(lock);
      if (next_due == Deadline::min() || s->quit) continue;
      if (next_due == Deadline::max())
        s->changed.wait(lock);
      else
        s->changed.wait_until(lock, next_due);
    }
  });
}

TaskGroup::~TaskGroup() {
  Cancel();
  {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->tasks.empty(); });
    state_->quit = true;
  }
  state_->changed.notify_all();
  timer_.join();
}

Status TaskGroup::Start(std::string key, std::chrono::milliseconds deadline, Task task) {
  if (!task) return fail("tasks: missing task", ErrorKind::invalid);
  auto& s = *state_;
  auto now = std::chrono::steady_clock::now();
  Deadline at = Deadline::max();
  if (deadline != kNoDeadline) {
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now);
    at = deadline < room ? now + deadline : Deadline::max();
  }
  std::uint64_t id;
  std::stop_token token;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return fail("tasks: shutting down", ErrorKind::unavailable);
    if (!key.empty())
      for (const auto& [other, e] : s.tasks)
        if (e.key == key) return fail("tasks: already running", ErrorKind::conflict);
    id = s.next++;
    auto& e = s.tasks.emplace(id, State::Entry{std::move(key), std::stop_source(), at}).first->second;
    token = e.stop.get_token();
  }
  s.changed.notify_all();  // the timer learns the new deadline
  try {
    std::thread([state = state_, id, task = std::move(task), token] {
      auto report = [](std::string what) {
        errorlog::Report("background task failed", Error{"tasks: task exception: " + what});
      };
      try {
        task(token);
      } catch (const std::exception& e) {
        report(e.what());
      } catch (...) {
        report("unknown");
      }
      {
        std::lock_guard lock(state->mu);
        state->tasks.erase(id);
      }
      state->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(s.mu);
      s.tasks.erase(id);
    }
    s.changed.notify_all();
    return fail("tasks: no thread for the task", ErrorKind::unavailable);
  }
  return {};
}

bool TaskGroup::Running(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, e] : state_->tasks)
    if (e.key == key) return true;
  return false;
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

void TaskGroup::Cancel() {
  std::vector<std::stop_source> all;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (auto& [id, e] : state_->tasks) all.push_back(e.stop);
  }
  for (auto& s : all) s.request_stop();
}

Status TaskGroup::Wait(Deadline until) {
  std::unique_lock lock(state_->mu);
  if (state_->changed.wait_until(lock, until, [&] { return state_->tasks.empty(); })) return {};
  return fail("tasks: " + std::to_string(state_->tasks.size()) + " still running at the deadline", ErrorKind::timeout);
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace vost
