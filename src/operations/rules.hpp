#pragma once
// Rules the coordinator decides by that pages and handlers must read the same way: which
// candidate may follow the latest activation, and why a begin or an approval was refused.
#include <string_view>

#include "platform/error.hpp"
#include "store/records.hpp"

namespace vost::operations {

// Whether the candidate may be activated after the target's latest succeeded activation
// (null: there was none). Stored times are whole seconds: a candidate staged in the second
// that activation finished counts as after it, unless it is the very release and
// configuration that activation installed.
bool StagedAfter(const store::Candidate& candidate, const store::Operation* latest_activation);

// Why a begin or an approval was refused, for the operator: the coordinator's own fixed
// message, or a fixed text for what failed beneath it. Never input, host output or a secret.
std::string_view RefusalReason(const Error& error);

inline constexpr std::string_view kTooFewPasskeys =
    "approvals need a second passkey on another authenticator; add one on the passkeys page";

}  // namespace vost::operations
