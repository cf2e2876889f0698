#pragma once
// The navigation sidebar that opens the body of every operator page.
#include <string>

#include "tessel/component.hpp"

namespace vost::ui {

tessel::ComponentFunc Navigation(std::string display_name, std::string csrf, std::string current);

}  // namespace vost::ui
