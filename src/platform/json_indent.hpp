#pragma once
// Two-space indentation of raw JSON that keeps every token as written: a number "1.0" stays
// "1.0" and strings keep their escapes, so digests over documents built from copied values
// stay stable. Sorting keys, where wanted, is the caller's job.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace vost::json {

struct IndentOptions {
  // Writes "<", ">", "&", U+2028 and U+2029 inside strings as \u003c, \u003e, \u0026,
  // \u2028 and \u2029, so the document can sit inside HTML.
  bool html_safe = false;
  // Ends the output with one line feed.
  bool final_newline = false;
  std::size_t max_depth = default_max_depth;
};

// raw must hold exactly one JSON value (surrounding white space allowed). Objects and arrays
// open a line per member, indented two spaces per level, with "key": value; empty ones stay
// "{}" and "[]". Invalid input, trailing data or nesting past max_depth: ErrorKind::invalid.
Result<std::string> indent(std::string_view raw, const IndentOptions& options = {});

}  // namespace vost::json
