#pragma once
// Observations of one target on one host requested while one is under way join it: however
// many callers ask at that moment, the host sees one SSH session.
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "targets/observer.hpp"
#include "targets/shared_pass.hpp"

namespace vost::targets {

class SharedObserver final : public Observer {
 public:
  // inner must outlive this.
  explicit SharedObserver(const Observer& inner) : inner_(&inner) {}
  Result<host::Snapshot> Observe(std::stop_token stop, const inventory::Host& host,
                                 std::string_view target_id) const override;
  // Callers inside Observe.
  std::size_t waiting() const;

 private:
  using Pass = SharedPass<Result<host::Snapshot>>;
  const Observer* inner_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<Pass>> passes_;
};

}  // namespace vost::targets
