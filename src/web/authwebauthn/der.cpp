/*
 * Decodes ASN.1 tag-length-value items. Reader::next splits one item off the front of its buffer
 * each time it is called. The other helpers check an item's class and tag and read INTEGER
 * content. Items hold views into the caller's buffer, so that buffer must outlive them.
 */
#include "web/authwebauthn/der.hpp"

namespace vost::authwebauthn::der {

Result<Item> Reader::next() {
  auto bad = [] { return fail("asn1: malformed data", ErrorKind::invalid); };
  if (data_.empty()) return bad();
  std::size_t pos = 0;
  auto first = static_cast<std::uint8_t>(data_[pos++]);
  Item item;
  item.cls = first >> 6;
  item.constructed = (first & 0x20) != 0;
  std::uint32_t tag = first & 0x1f;
  // In the high-tag-number form the tag takes up to four 7-bit groups, and the last group has its
  // top bit clear.
  if (tag == 0x1f) {
    tag = 0;
    for (int i = 0;; ++i) {
      if (pos >= data_.size() || i >= 4) return bad();
      auto b = static_cast<std::uint8_t>(data_[pos++]);
      tag = (tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
  }
  item.tag = tag;
  if (pos >= data_.size()) return bad();
  auto lb = static_cast<std::uint8_t>(data_[pos++]);
  std::size_t length = 0;
  if (lb < 0x80) {
    length = lb;
  } else {
    std::size_t n = lb & 0x7f;
    // A length of one to four bytes is read big-endian, so 0x82 0x01 0x00 gives 256.
    if (n == 0 || n > 4) return bad();  // indefinite or absurd lengths
    for (std::size_t i = 0; i < n; ++i) {
      if (pos >= data_.size()) return bad();
      length = (length << 8) | static_cast<std::uint8_t>(data_[pos++]);
    }
  }
  // The length is compared with the bytes left rather than added to pos, so a huge length cannot
  // overflow.
  if (length > data_.size() - pos) return bad();
  item.content = data_.substr(pos, length);
  data_.remove_prefix(pos + length);
  return item;
}

Result<Item> Reader::expect(std::uint32_t universal_tag) {
  auto item = next();
  if (!item) return item;
  if (item->cls != universal || item->tag != universal_tag) return fail("asn1: unexpected item", ErrorKind::invalid);
  return item;
}

Result<Item> single(std::string_view data) {
  Reader r(data);
  auto item = r.next();
  if (!item) return item;
  if (!r.empty()) return fail("asn1: trailing data", ErrorKind::invalid);
  return item;
}

Result<std::string> unsigned_integer(const Item& item) {
  if (item.cls != universal || item.tag != tag_integer || item.constructed || item.content.empty())
    return fail("asn1: not an integer", ErrorKind::invalid);
  // Content 00 80 is 128 and yields the single byte 80. Content that is all zeros yields an empty
  // string.
  if (static_cast<std::uint8_t>(item.content[0]) & 0x80) return fail("asn1: negative integer", ErrorKind::invalid);
  std::string_view v = item.content;
  while (!v.empty() && v[0] == 0) v.remove_prefix(1);
  return std::string(v);
}

Result<std::int64_t> small_integer(const Item& item) {
  if (item.cls != universal || (item.tag != tag_integer && item.tag != tag_enumerated) || item.constructed ||
      item.content.empty() || item.content.size() > 8)
    return fail("asn1: not a small integer", ErrorKind::invalid);
  // Starting at -1 when the first byte is negative makes the shifts sign-extend, so content FF 7F
  // gives -129.
  std::int64_t v = (static_cast<std::uint8_t>(item.content[0]) & 0x80) ? -1 : 0;
  for (unsigned char c : item.content) v = static_cast<std::int64_t>((static_cast<std::uint64_t>(v) << 8) | c);
  return v;
}

}  // namespace vost::authwebauthn::der
