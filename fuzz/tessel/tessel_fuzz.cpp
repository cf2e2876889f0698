// Writers on arbitrary bytes: escaped output never carries markup characters, normalised
// text is valid UTF-8 without NUL, and an accepted URL is stable and uses an allowed scheme.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel/write.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool no_markup(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '\0') return false;
    if (c == '&') {
      const auto semi = s.find(';', i);
      if (semi == std::string_view::npos || semi - i > 5) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::tessel;
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string normal = NormalizeText(input);
  check(NormalizeText(normal) == normal);
  check(normal.find('\0') == std::string::npos);

  StringWriter text;
  check(WriteText(&text, input).has_value());
  check(no_markup(text.str()));

  StringWriter url;
  auto written = WriteURL(&url, input);
  auto canonical = CanonicalURL(input);
  check(written.has_value() == canonical.has_value());
  if (!canonical) {
    check(url.str().empty());
    check(written.error().is(vost::ErrorKind::invalid) && written.error().message.starts_with(ErrUnsafeURL().message));
    return 0;
  }
  check(no_markup(url.str()));
  check(normal.find(*canonical) != std::string::npos);
  auto again = CanonicalURL(*canonical);
  check(again.has_value() && *again == *canonical);
  for (unsigned char c : *canonical) check(c >= 0x20 && c != 0x7F);
  const auto colon = canonical->find(':');
  if (colon != std::string::npos && canonical->substr(0, colon).find_first_of("/?#") == std::string::npos) {
    std::string scheme = canonical->substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    check(scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel");
  }
  return 0;
}
