#pragma once
// The activation policy that actually governs a target.
#include <string>
#include <string_view>

#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::store {
class Store;
}

namespace vost::targets {

inline constexpr std::string_view kHumanPasskey = "human_passkey";
inline constexpr std::string_view kTrustedCI = "trusted_ci";

// "human_passkey" for every production target whatever is stored; otherwise the stored
// override, else the inventory's activation_policy. A store error (or no store) is returned:
// callers that only display the policy ignore it, callers that decide on it must treat it
// as not trusted.
Result<std::string> EffectiveTargetPolicy(store::Store* store, const inventory::Target& target);

}  // namespace vost::targets
