#pragma once
// Browsers and older clients differ in how they write binary members; responses are read leniently.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::authwebauthn {

// Base64url with surrounding quotes removed and trailing "=" padding tolerated. Unused low bits
// of the last character are ignored; anything outside the URL-safe alphabet is refused.
Result<std::string> decode_lenient_base64url(std::string_view text);

}  // namespace vost::authwebauthn
