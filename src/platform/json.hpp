#pragma once
// Strict JSON decoding and ordered encoding on Boost.JSON.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vost::json {

namespace bj = boost::json;

inline constexpr std::size_t default_max_depth = 64;

struct Parsed {
  bj::value value;
  // True when anything but white space follows the first value.
  bool trailing = false;
};

// Parses the first JSON value of bytes. Syntax errors read "invalid JSON at offset N".
Result<Parsed> parse_first(std::string_view bytes, std::size_t max_depth = default_max_depth);
// Exactly one value; anything after it but white space is "trailing data".
Result<bj::value> parse(std::string_view bytes, std::size_t max_depth = default_max_depth);

// Reads the members of one object strictly. Every accessor records the key as known;
// finish() refuses the first member that no accessor asked for:
//   unknown field "name"
// Type errors read: field "name" must be a string (an integer, a boolean, an object, an array).
// A JSON null leaves the output unchanged, as an absent key does.
class Fields {
 public:
  explicit Fields(const bj::object& object, std::string prefix = {});
  static Result<Fields> of(const bj::value& v, std::string prefix = {});  // "must be an object"

  bool has(std::string_view key);
  Status text(std::string_view key, std::string& out);
  Status text(std::string_view key, std::optional<std::string>& out);
  Status integer(std::string_view key, std::int64_t& out);
  Status integer(std::string_view key, int& out);
  Status boolean(std::string_view key, bool& out);
  Status texts(std::string_view key, std::vector<std::string>& out);
  // Nested values: pointers stay null when the key is absent or null.
  Status object(std::string_view key, const bj::object*& out);
  Status array(std::string_view key, const bj::array*& out);
  Status value(std::string_view key, const bj::value*& out);
  Status finish() const;

  // Qualified name of a nested key, for error messages ("farwatch.url").
  std::string name(std::string_view key) const;

 private:
  const bj::value* find(std::string_view key);
  const bj::object& object_;
  std::string prefix_;
  std::vector<std::string> seen_;
};

// Serialises v compactly, keeping object member order.
std::string encode(const bj::value& v);
// Escapes "<", ">" and "&" inside serialised JSON as \u003c, \u003e and \u0026.
std::string html_safe(std::string_view serialized);
// Removes insignificant white space from raw JSON, keeping each token's text as written.
Result<std::string> compact(std::string_view raw);
// A JSON string literal.
std::string quote(std::string_view text);

// One member of an object as written: the decoded key and the value's raw text.
struct Member {
  std::string key;
  std::string_view value;
};
// The members of the one JSON object in raw, in document order (repeated keys kept), each
// value exactly as written; for readers that must keep tokens, such as a digest over copied
// values. Invalid JSON or another kind of value: ErrorKind::invalid.
Result<std::vector<Member>> members(std::string_view raw, std::size_t max_depth = default_max_depth);

}  // namespace vost::json
