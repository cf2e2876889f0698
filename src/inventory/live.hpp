#pragma once
// The inventory in force while the server runs. A reload replaces it whole; a reader takes
// one immutable snapshot and keeps it for the request or operation it serves, so no reader
// sees half a change and work under way finishes with the inventory it began with.
//
//   inventory::Live live(std::move(loaded));
//   inventory::Source source = &live;            // or &fixed, an Inventory that outlives it
//   inventory::Snapshot inv = source.Current();  // null only when the source is unset
//   live.Replace(std::move(reloaded));
#include <cstddef>
#include <memory>
#include <mutex>

#include "inventory/inventory.hpp"

namespace vost::inventory {

using Snapshot = std::shared_ptr<const Inventory>;

class Live {
 public:
  explicit Live(Inventory initial = {});
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  Snapshot Current() const;
  // Readers holding the previous snapshot keep it until they let it go.
  void Replace(Inventory next);

 private:
  mutable std::mutex mu_;
  Snapshot current_;
};

// Where a reader takes its snapshots: a live inventory, or a fixed one (commands, tests).
class Source {
 public:
  Source() = default;
  Source(std::nullptr_t) {}
  Source(const Inventory* fixed) : fixed_(fixed) {}
  Source(const Live* live) : live_(live) {}

  explicit operator bool() const { return fixed_ || live_; }
  Snapshot Current() const;

 private:
  const Inventory* fixed_ = nullptr;
  const Live* live_ = nullptr;
};

}  // namespace vost::inventory
