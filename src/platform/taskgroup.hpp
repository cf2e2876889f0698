#pragma once
// The owner of background work. Every task runs on a thread of its own with a stop token that
// fires at the task's deadline or when the group is cancelled; shutdown waits for the tasks up
// to its own deadline, so that no task outlives the stores it uses.
//
//   TaskGroup tasks;
//   auto st = tasks.Start(operation_id, std::chrono::minutes(15), [=](std::stop_token stop) {
//     if (!SleepFor(stop, std::chrono::milliseconds(250))) return;  // cancelled before it began
//     ...                                                          // pass stop to every wait
//   });
//   tasks.Running(operation_id);        // true until the task returns
//   // at shutdown:
//   tasks.Cancel();                     // every stop token fires; Start refuses from now on
//   auto st = tasks.Wait(until);        // ErrorKind::timeout while some task still runs
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"

namespace vost {

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();

  TaskGroup();
  // Cancels, then waits for every task however long it takes: tasks may use what their owner
  // destroys next. Owners with a deadline call Cancel and Wait first.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs task on its own thread; its stop token fires deadline from now (kNoDeadline: never)
  // or on Cancel. A non-empty key names the work for Running, and a key a live task holds is
  // refused (ErrorKind::conflict). After Cancel, or without a thread to spare:
  // ErrorKind::unavailable. A task that throws is reported to the error log.
  Status Start(std::string key, std::chrono::milliseconds deadline, Task task);
  // A live task holds key.
  bool Running(std::string_view key) const;
  // Tasks not yet returned.
  std::size_t Size() const;

  // Fires every task's stop token and refuses new tasks.
  void Cancel();
  // Waits until every task has returned, or fails with ErrorKind::timeout at until.
  Status Wait(Deadline until);

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the task threads, which may outlive a failed Wait
  std::thread timer_;             // fires task deadlines
};

// Waits for d, or less when stop fires; true when the whole time passed.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace vost
