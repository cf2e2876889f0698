#pragma once
// Page components and their whole-page renderings. A render either yields the complete
// page or an error, never part of one; the handler answers 500 "render unavailable" then.
#include <string>

#include "platform/error.hpp"
#include "tessel/component.hpp"
#include "ui/views.hpp"

namespace vost::ui {

tessel::ComponentFunc LoginPage(const LoginView& view);
tessel::ComponentFunc EnrollPage(const EnrollView& view);
tessel::ComponentFunc PasskeysPage(const PasskeysView& view);

Result<std::string> RenderLogin(const LoginView& view);
Result<std::string> RenderEnroll(const EnrollView& view);
Result<std::string> RenderPasskeys(const PasskeysView& view);

}  // namespace vost::ui
