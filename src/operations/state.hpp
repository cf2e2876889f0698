#pragma once
// What every copy of a coordinator shares: which operations and targets this process is
// working on, and where the recovery pass stopped.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::operations {

class Ownership : public std::enable_shared_from_this<Ownership> {
 public:
  enum class Holder { execution, recovery };

  // Held for as long as it lives.
  class Claim {
   public:
    Claim(std::shared_ptr<Ownership> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}
    Claim(Claim&& o) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (owner_) owner_->release(id_);
    }

   private:
    std::shared_ptr<Ownership> owner_;
    std::string id_;
  };

  // An execution waits while recovery examines the operation (at most one observation), so
  // that recovery cannot decide on a host the execution is changing. A second execution of
  // the same operation is refused: one host change per approval.
  Result<Claim> ForExecution(const std::string& id, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] {
          auto it = held_.find(id);
          return it == held_.end() || it->second == Holder::execution;
        }))
      return fail("approved operation is unavailable", ErrorKind::cancelled);
    if (held_.contains(id)) return fail("approved operation is unavailable", ErrorKind::conflict);
    held_.emplace(id, Holder::execution);
    return Claim(shared_from_this(), id);
  }

  // One host change per target at a time: a second change waits until the first has ended,
  // and then finds the host as the first left it. Errors: cancelled on stop, timeout at the
  // deadline.
  Result<Claim> ForTarget(const std::string& target_id, std::stop_token stop,
                          std::chrono::steady_clock::time_point deadline) {
    std::string key = target_key(target_id);
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, stop, deadline, [&] { return !held_.contains(key); }))
      return fail(std::string(kTargetBusy), stop.stop_requested() ? ErrorKind::cancelled : ErrorKind::timeout);
    held_.emplace(key, Holder::execution);
    return Claim(shared_from_this(), std::move(key));
  }
  // The same without waiting.
  Result<Claim> TryTarget(const std::string& target_id) {
    std::string key = target_key(target_id);
    std::lock_guard lock(mu_);
    if (!held_.emplace(key, Holder::execution).second) return fail(std::string(kTargetBusy), ErrorKind::conflict);
    return Claim(shared_from_this(), std::move(key));
  }

  // Recovery takes only operations nobody holds.
  std::optional<Claim> ForRecovery(const std::string& id) {
    std::lock_guard lock(mu_);
    if (!held_.emplace(id, Holder::recovery).second) return std::nullopt;
    return Claim(shared_from_this(), id);
  }

  // Whether recovery looks at an executing row now: a row updated within young of now on
  // every pass, an older one once per backoff.
  bool RecoveryDue(const std::string& id, Time updated_at, Time now, std::chrono::nanoseconds young,
                   std::chrono::nanoseconds backoff) {
    if (now - updated_at < young) return true;
    std::lock_guard lock(mu_);
    // Entries a backoff old are due again anyway; dropping them keeps the map to live rows.
    std::erase_if(examined_, [&](const auto& e) { return now - e.second >= backoff; });
    return examined_.emplace(id, now).second;
  }

  // Where the next recovery pass starts: after this (updated_at, id).
  struct Cursor {
    Time UpdatedAt{};
    std::string ID;
  };
  Cursor cursor() {
    std::lock_guard lock(mu_);
    return cursor_;
  }
  void set_cursor(Cursor c) {
    std::lock_guard lock(mu_);
    cursor_ = std::move(c);
  }

 private:
  static constexpr std::string_view kTargetBusy = "another change of the managed target is still running";
  // No operation ID holds a NUL.
  static std::string target_key(const std::string& target_id) { return std::string(1, '\0') + target_id; }

  void release(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      held_.erase(id);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, Holder> held_;
  Cursor cursor_;
  std::unordered_map<std::string, Time> examined_;  // old rows recovery looked at, and when
};

}  // namespace vost::operations
