#pragma once
// Byte strings are std::string throughout; these helpers convert them to text forms.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::encoding {

std::string base64url(std::string_view bytes);                 // unpadded
Result<std::string> decode_base64url(std::string_view text);   // strict: unpadded, canonical
std::string base64(std::string_view bytes);                    // standard, padded
Result<std::string> decode_base64(std::string_view text);      // strict: padded, canonical
std::string hex(std::string_view bytes);                       // lower case
Result<std::string> decode_hex(std::string_view text);         // lower or upper case digits

bool is_lower_hex(std::string_view text);
// 64 lower-case hexadecimal characters.
bool is_digest(std::string_view text);
// 40 or 64 lower-case hexadecimal characters.
bool is_git_object_name(std::string_view text);

}  // namespace vost::encoding
