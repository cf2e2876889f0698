#pragma once
// Standard HTTP reason phrases, for status lines the server writes and the client completes.
#include <string_view>

namespace vost::httpstatus {

// The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view reason(int status);

}  // namespace vost::httpstatus
