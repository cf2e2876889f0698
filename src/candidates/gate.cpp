// The staging gate.
#include "candidates/stager.hpp"

namespace vost::candidates {

// A moved-from token has a null gate and releases nothing. The flag is cleared under the mutex,
// and the waiter is notified after the lock is released, so the woken thread does not block on it.
Gate::Token::~Token() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mu_);
    gate_->held_ = false;
  }
  gate_->cv_.notify_one();
}

Result<Gate::Token> Gate::Take(const Context& context) {
  std::unique_lock lock(mu_);
  auto free = [this] { return !held_; };
  std::stop_token stop = context.Stop;
  // Returns the predicate's value. It is false when a stop was requested, or when the deadline
  // passed, while the gate was still held.
  bool taken = context.Deadline ? cv_.wait_until(lock, stop, *context.Deadline, free) : cv_.wait(lock, stop, free);
  if (!taken) {
    // Stop is tested first, so when a cancellation and an expired deadline coincide, the result is
    // cancelled.
    if (stop.stop_requested()) return fail("candidate staging was cancelled", ErrorKind::cancelled);
    return fail("candidate staging timed out", ErrorKind::timeout);
  }
  held_ = true;
  return Token(this);
}

Result<Gate::Token> Stager::hold(const Context& ctx) const {
  Context waiting = ctx;
  const auto limit = std::chrono::steady_clock::now() + GateWait;
  // The context's deadline is clamped to GateWait. With a one-hour context and a 15-minute
  // GateWait, the wait ends after 15 minutes; with a 5-minute context, after 5.
  if (!waiting.Deadline || *waiting.Deadline > limit) waiting.Deadline = limit;
  return Gate->Take(waiting);
}

Context Stager::bounded_pull(const Context& ctx) const {
  Context pull = ctx;
  const auto limit = std::chrono::steady_clock::now() + PullBound;
  if (!pull.Deadline || *pull.Deadline > limit) pull.Deadline = limit;
  return pull;
}

}  // namespace vost::candidates
