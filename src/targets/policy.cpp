/*
 * Production targets get the human passkey policy before the store is consulted, so neither a
 * missing store nor a store error can change it.
 */
#include "targets/policy.hpp"

#include "store/store.hpp"

namespace vost::targets {

Result<std::string> EffectiveTargetPolicy(store::Store* store, const inventory::Target& target) {
  if (target.environment == "production") return std::string(kHumanPasskey);
  if (!store) return fail("target policy: console store unavailable");
  // The inventory's activation_policy is handed to the store as the value that applies when no
  // override is stored.
  auto stored = store->TargetPolicy(target.id, target.activation_policy);
  if (!stored) return fail("target policy", stored.error());
  return std::move(stored->ActivationPolicy);
}

}  // namespace vost::targets
