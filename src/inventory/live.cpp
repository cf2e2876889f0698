#include "inventory/live.hpp"

namespace vost::inventory {

Live::Live(Inventory initial) : current_(std::make_shared<const Inventory>(std::move(initial))) {}

Snapshot Live::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void Live::Replace(Inventory next) {
  auto fresh = std::make_shared<const Inventory>(std::move(next));
  std::lock_guard lock(mu_);
  current_.swap(fresh);
  // The previous one is released outside the lock, by the last reader holding it.
}

Snapshot Source::Current() const {
  if (live_) return live_->Current();
  // A fixed inventory outlives its readers: a snapshot that owns nothing.
  if (fixed_) return Snapshot(Snapshot(), fixed_);
  return nullptr;
}

}  // namespace vost::inventory
