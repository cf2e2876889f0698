#pragma once
// CBOR data items as a plain tree, decoded iteratively with libcbor's streaming decoder so that
// hostile nesting cannot exhaust the stack, and encoded in the canonical short form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vost::authwebauthn::cbor {

enum class Type { unsigned_integer, negative_integer, bytes, text, array, map, tag, boolean, null, undefined, floating };

struct Value {
  Type type = Type::null;
  // Unsigned value, or n for the negative integer -1-n, or the tag number.
  std::uint64_t number = 0;
  bool flag = false;
  double real = 0;
  std::string data;          // bytes or text
  std::vector<Value> items;  // array items; map keys and values alternating; a tag's one item

  static Value integer(std::int64_t v);
  static Value byte_string(std::string b);
  static Value text_string(std::string t);
  static Value array_of(std::vector<Value> v);
  // Entries are given as key, value, key, value...
  static Value map_of(std::vector<Value> alternating);

  bool is_integer() const { return type == Type::unsigned_integer || type == Type::negative_integer; }
  // The integer's value when it fits an int64.
  std::optional<std::int64_t> as_int() const;
  std::size_t map_size() const { return type == Type::map ? items.size() / 2 : 0; }
  const Value& map_key(std::size_t i) const { return items[2 * i]; }
  const Value& map_value(std::size_t i) const { return items[2 * i + 1]; }
  // Map lookups; null when this is not a map or the key is absent.
  const Value* find(std::int64_t key) const;
  const Value* find(std::string_view key) const;
};

inline constexpr std::size_t default_max_depth = 16;

struct Decoded {
  Value value;
  std::size_t size = 0;  // bytes the first item took
};

// Decodes the first data item of bytes; what follows it is left to the caller.
Result<Decoded> decode_first(std::string_view bytes, std::size_t max_depth = default_max_depth);
// Decodes exactly one data item; trailing bytes are refused.
Result<Value> decode(std::string_view bytes, std::size_t max_depth = default_max_depth);

std::string encode(const Value& value);

}  // namespace vost::authwebauthn::cbor
