#pragma once
#include <string_view>

#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

// "GET /account/passkeys/": the operator's passkeys, with removal above the floor.
void passkeysPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

// Whether the operator holds fewer passkeys than approvals need, for the page shell's notice.
// A failed count is logged and shows no notice.
bool passkeysShort(const App& app, const httpserver::Request& req, std::string_view user_id);

}  // namespace vost::server
