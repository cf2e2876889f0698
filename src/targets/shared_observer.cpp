#include "targets/shared_observer.hpp"

namespace vost::targets {

namespace {

// Passes remembered before the idle ones are forgotten.
constexpr std::size_t kMaxPasses = 1024;

// Everything that decides where the session goes, so that a changed inventory entry never
// joins an observation of the old one.
std::string key_of(const inventory::Host& host, std::string_view target_id) {
  const auto& s = host.observe;
  std::string key;
  for (std::string_view part : {std::string_view(host.id), std::string_view(s.target), std::string_view(s.known_hosts),
                                std::string_view(s.identity), target_id}) {
    key += part;
    key += '\n';
  }
  key += std::to_string(s.port);
  return key;
}

}  // namespace

Result<host::Snapshot> SharedObserver::Observe(std::stop_token stop, const inventory::Host& host,
                                               std::string_view target_id) const {
  std::shared_ptr<Pass> pass;
  {
    std::lock_guard lock(mu_);
    auto key = key_of(host, target_id);
    auto it = passes_.find(key);
    if (it == passes_.end()) {
      if (passes_.size() >= kMaxPasses) std::erase_if(passes_, [](const auto& e) { return e.second->waiting() == 0; });
      auto run = [inner = inner_, host, target = std::string(target_id)](std::stop_token s) {
        return inner->Observe(std::move(s), host, target);
      };
      it = passes_.emplace(std::move(key), std::make_shared<Pass>(std::move(run))).first;
    }
    pass = it->second;
  }
  // Only the run under way is joined: a result is never older than the request.
  auto seen = pass->Recent(std::move(stop), Pass::Clock::duration::zero());
  if (!seen) return fail("SSH operation cancelled", ErrorKind::cancelled);
  return *seen;
}

std::size_t SharedObserver::waiting() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, pass] : passes_) n += pass->waiting();
  return n;
}

}  // namespace vost::targets
