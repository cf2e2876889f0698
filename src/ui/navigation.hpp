#pragma once
// The navigation sidebar that opens the body of every operator page.
#include <string>

#include "tessel/component.hpp"

namespace vost::ui {

// passkeys_short: the shell says that approvals need another passkey, and where to add it.
tessel::ComponentFunc Navigation(std::string display_name, std::string csrf, std::string current,
                                 bool passkeys_short);

}  // namespace vost::ui
