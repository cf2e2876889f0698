#pragma once
// A small reader of ASN.1 BER/DER tag-length-value items, for the attestation extensions that
// OpenSSL has no structure for (Android key description, Apple nonce, FIDO AAGUID).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::authwebauthn::der {

enum Class : std::uint8_t { universal = 0, application = 1, context = 2, private_class = 3 };

inline constexpr std::uint32_t tag_boolean = 1;
inline constexpr std::uint32_t tag_integer = 2;
inline constexpr std::uint32_t tag_octet_string = 4;
inline constexpr std::uint32_t tag_null = 5;
inline constexpr std::uint32_t tag_enumerated = 10;
inline constexpr std::uint32_t tag_sequence = 16;
inline constexpr std::uint32_t tag_set = 17;

struct Item {
  std::uint8_t cls = universal;
  bool constructed = false;
  std::uint32_t tag = 0;
  std::string_view content;
};

// Reads consecutive items from a buffer (definite lengths only).
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  Result<Item> next();
  // Next item, which must have the given universal tag.
  Result<Item> expect(std::uint32_t universal_tag);

 private:
  std::string_view data_;
};

// Exactly one item filling all of data.
Result<Item> single(std::string_view data);

// An INTEGER's content as an unsigned big-endian magnitude without leading zero bytes.
// Negative values are refused.
Result<std::string> unsigned_integer(const Item& item);
// An INTEGER or ENUMERATED that fits in an int64.
Result<std::int64_t> small_integer(const Item& item);

}  // namespace vost::authwebauthn::der
