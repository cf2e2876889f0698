#pragma once
// Reads a response head line by line, as libcurl hands the lines over: the status line,
// the fields, and the blank line that ends it. Interim (1xx) heads are read and dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/httpclient/client.hpp"

namespace vost::httpclient::detail {

class HeadReader {
 public:
  // Takes one line with or without its line ending; true at the blank line ending a final
  // head, which response() then holds. A field line that is not a token, a colon and a
  // value free of CR, LF and NUL is an error (unavailable): such a value could carry a
  // header into whatever the caller forwards it to.
  Result<bool> take(std::string_view line);
  Response& response() { return response_; }

 private:
  Response response_;
  std::vector<Headers::Field> fields_;
};

// An HTTP token (method, field name).
bool is_token(std::string_view text);
// Free of CR, LF and NUL.
bool is_field_value(std::string_view text);
// A Content-Length value: decimal digits only, at most 19 of them.
std::optional<std::uint64_t> parse_length(std::string_view text);
// Surrounding spaces, tabs and line endings removed.
std::string_view trim(std::string_view text);

}  // namespace vost::httpclient::detail
