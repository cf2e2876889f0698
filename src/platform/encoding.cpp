/*
 * Encodes bytes as standard padded base64, URL-safe unpadded base64 and lower-case hex, and
 * decodes them strictly. Both base64 forms share encode64 and decode64 and differ only in the
 * alphabet, the padding and the reverse table that each decoder builds once in a function static.
 * decode_base64 checks the length and strips the padding before it calls the shared decoder.
 */
#include "platform/encoding.hpp"

#include <array>
#include <cstdint>

namespace vost::encoding {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // This reserves the padded length, rounded up to whole groups of four; unpadded output never
  // needs more.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // Each three bytes make 24 bits, which are cut into four 6-bit indices from the top.
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // A one-byte tail gives two characters and a two-byte tail gives three; for example, "M" (0x4D)
  // yields "TQ", plus "==" when padded.
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int, 256> table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  // Every byte outside the 64-character alphabet keeps -1, which decode64 reports as illegal data.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

// Decodes unpadded data; refuses stray characters and non-zero trailing bits.
Result<std::string> decode64(std::string_view in, const std::array<int, 256>& t) {
  // One leftover character carries only 6 bits, less than a byte, so this length can never be
  // valid.
  if (in.size() % 4 == 1) return fail("illegal base64 data: bad length", ErrorKind::invalid);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    int v = t[static_cast<unsigned char>(in[i])];
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i), ErrorKind::invalid);
    // At most the low 12 bits of acc are still needed at any point, so bits shifted out of the
    // 32-bit value do no harm.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero: "TQ" decodes to "M", while "TR" decodes to the same byte with a
  // stray 1 bit and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail("illegal base64 data: non-canonical trailing bits", ErrorKind::invalid);
  return out;
}

}  // namespace

std::string base64url(std::string_view bytes) { return encode64(bytes, kUrl, false); }
std::string base64(std::string_view bytes) { return encode64(bytes, kStd, true); }

Result<std::string> decode_base64url(std::string_view text) {
  static const auto t = table(kUrl);
  return decode64(text, t);
}

Result<std::string> decode_base64(std::string_view text) {
  static const auto t = table(kStd);
  if (text.size() % 4 != 0) return fail("illegal base64 data: bad length", ErrorKind::invalid);
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode64(text.substr(0, text.size() - pad), t);
}

std::string hex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

Result<std::string> decode_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string", ErrorKind::invalid);
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("encoding/hex: invalid byte", ErrorKind::invalid);
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// An empty string passes this check; is_digest and is_git_object_name add the length checks.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_digest(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

bool is_git_object_name(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_lower_hex(text);
}

}  // namespace vost::encoding
