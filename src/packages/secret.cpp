// The registry token file.
#include <algorithm>

#include "packages/client.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace vost::packages {

namespace {

// Upper bound on the bytes read from the file; the token itself is held to kSecretLimit after
// trimming, so surrounding whitespace may fill the rest.
constexpr std::size_t kFileLimit = 4096;
constexpr std::size_t kSecretLimit = 2048;

}  // namespace

Result<std::string> ReadSecret(const std::string& path) {
  if (!files::is_clean_absolute(path)) return fail("secret path must be clean and absolute", ErrorKind::invalid);
  auto content = files::read_private(path, kFileLimit);
  if (!content) {
    // Only an invalid-kind failure from read_private becomes the fixed message; any other kind,
    // such as a read error, passes through unchanged.
    if (content.error().is(ErrorKind::invalid))
      return fail("secret must be a private bounded regular file", ErrorKind::invalid);
    return fail(content.error());
  }
  std::string_view secret = text::trim_space(*content);
  // Trimming leaves the inner characters alone, so a token such as "ab cd" is refused here.
  const bool clean = std::none_of(secret.begin(), secret.end(), [](char c) {
    return c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == ' ';
  });
  if (secret.empty() || secret.size() > kSecretLimit || !clean) return fail("secret file is invalid", ErrorKind::invalid);
  return std::string(secret);
}

}  // namespace vost::packages
