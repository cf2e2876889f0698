/*
 * Validates account-layer values: identifiers, audit words, bounded single-line UTF-8 text, whole
 * audit events and secret digests. ValidAuditEvent combines the other checks field by field.
 */
#include "web/auth/rules.hpp"

#include <algorithm>

namespace vost::auth {

bool IsIdentifier(std::string_view id) {
  // The length must be 8 to 128, with only ASCII letters, digits, '-' and '_'. An empty string
  // fails on length.
  if (id.size() < 8 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool IsUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // Stray continuation bytes, 0xC0, 0xC1 and lead bytes from 0xF5 up fall to the else branch. n
    // counts the continuation bytes, and cp starts with the lead byte's payload bits.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit. For example, with size 5, i 3 and n 2, the check 5 >= 5 rejects
    // the truncated sequence.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool IsText(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  // NUL, CR and LF are refused. The length bounds count bytes, not characters.
  if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  return IsUTF8(text);
}

bool IsAuditWord(std::string_view w) {
  if (w.empty() || w.size() > 128) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

bool ValidAuditEvent(const AuditEvent& e) {
  // The actor may be empty, and so may RequestID and Summary, but ResourceID may not. CreatedAt
  // must be set.
  return IsIdentifier(e.ID) && (e.ActorUserID.empty() || IsIdentifier(e.ActorUserID)) && IsAuditWord(e.Action) &&
         IsAuditWord(e.ResourceType) && IsText(e.ResourceID, 1, 256) && IsText(e.RequestID, 0, 128) &&
         IsText(e.Summary, 0, 1024) && IsSet(e.CreatedAt);
}

bool IsSecretDigest(std::string_view d) {
  // Requires exactly 32 bytes, the size of a SHA-256 digest.
  return d.size() == 32 && std::any_of(d.begin(), d.end(), [](char c) { return c != 0; });
}

}  // namespace vost::auth
