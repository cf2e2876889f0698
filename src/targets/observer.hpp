#pragma once
// Read-only observation of a target on its managed host, as the overview needs it.
#include <stop_token>
#include <string_view>

#include "host/client.hpp"
#include "host/replies.hpp"
#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::targets {

// Must be safe to call from many requests at once.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual Result<host::Snapshot> Observe(std::stop_token stop, const inventory::Host& host,
                                         std::string_view target_id) const = 0;
};

// Observes through the host agent client; the client must outlive this.
class ClientObserver final : public Observer {
 public:
  explicit ClientObserver(const host::Client& client) : client_(&client) {}
  Result<host::Snapshot> Observe(std::stop_token stop, const inventory::Host& host,
                                 std::string_view target_id) const override {
    return client_->Observe(std::move(stop), host, target_id);
  }

 private:
  const host::Client* client_;
};

}  // namespace vost::targets
