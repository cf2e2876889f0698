#pragma once
// Small ASCII text helpers and the HTTP header syntax shared by every layer that reads
// headers: white space trimming, case folding, tokens and media types.
#include <optional>
#include <string>
#include <string_view>

namespace vost::text {

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool is_space(char c);
std::string_view trim_space(std::string_view s);
// HTTP optional white space: space and tab only.
std::string_view trim_ows(std::string_view s);

// ASCII case folding; other bytes are left alone.
char lower(char c);
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// An HTTP token character: a letter, a digit or one of !#$%&'*+-.^_`|~.
bool is_token_char(char c);
// One or more token characters.
bool is_token(std::string_view s);

// The "type/subtype" of a Content-Type value in lower case, or nothing when the value is
// malformed. Parameters must be token=token or token="quoted", each name once (compared
// without case); a trailing ";" is tolerated. Parameters are checked and dropped.
std::optional<std::string> media_type(std::string_view value);

}  // namespace vost::text
