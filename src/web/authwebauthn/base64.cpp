/*
 * Decodes base64url through a 256-entry table in which every byte outside the URL-safe alphabet
 * maps to -1. Each character feeds six bits into an accumulator, and a byte is emitted whenever
 * eight bits are available.
 */
#include "web/authwebauthn/base64.hpp"

#include <array>

namespace vost::authwebauthn {

namespace {

constexpr std::array<int, 256> url_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

}  // namespace

Result<std::string> decode_lenient_base64url(std::string_view text) {
  static constexpr auto table = url_table();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries only six bits, too few for a byte; two or three leftover
  // characters give one or two bytes.
  if (text.size() % 4 == 1) return fail("illegal base64 data: bad length", ErrorKind::invalid);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = table[c];
    if (v < 0) return fail("illegal base64 data: bad character", ErrorKind::invalid);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For example, "TWE" gives 18 bits: bytes 0x4D and 0x61 are emitted and the last two bits
      // are dropped.
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace vost::authwebauthn
