/*
 * Checks the text forms the inventory accepts (identifiers, names, artifact patterns and SSH
 * endpoints) and builds an artifact file name by putting a version into a target's pattern. Each
 * check is a pure predicate or returns an invalid-kind failure. ArtifactName validates both of its
 * inputs before substitution and checks the result again afterwards.
 */
#include <algorithm>

#include "inventory/inventory.hpp"
#include "platform/files.hpp"

namespace vost::inventory {

bool IsIdentifier(std::string_view s) {
  // Identifiers are 2 to 63 bytes: a lowercase letter first, then lowercase letters, digits or
  // hyphens. "a" is refused for its length, while "web-1" passes.
  if (s.size() < 2 || s.size() > 63 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace {
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool IsName(std::string_view s) {
  // Names are 1 to 128 bytes and must begin with an ASCII letter or digit. The helper tests byte
  // ranges, so any non-ASCII byte is refused.
  if (s.empty() || s.size() > 128 || !alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!(alnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

bool IsArtifactPattern(std::string_view s) {
  if (s.empty() || s.size() > 191) return false;
  for (char c : s)
    if (!(alnum(c) || c == '.' || c == '_' || c == '{' || c == '}' || c == '-')) return false;
  // There must be exactly one placeholder: a first match is found, and then none may follow it.
  // "app-{version}-{version}" fails at the second find.
  auto first = s.find("{version}");
  return first != std::string_view::npos && s.find("{version}", first + 1) == std::string_view::npos;
}

Status CheckSSH(const SSH& ssh, std::string_view prefix) {
  const std::string& t = ssh.target;
  // The target must begin with the prefix and hold exactly one "@". It may contain no NUL, CR, LF,
  // tab, space, ";", "|", "&" or "$"; the explicit length 10 keeps the leading NUL in the set.
  bool ok = t.starts_with(prefix) && std::count(t.begin(), t.end(), '@') == 1 &&
            t.find_first_of(std::string_view("\0\r\n\t ;|&$", 10)) == std::string::npos && ssh.port >= 1 &&
            ssh.port <= 65535;
  if (!ok) return fail("SSH endpoint is invalid", ErrorKind::invalid);
  if (!files::is_clean_absolute_text(ssh.known_hosts) || !files::is_clean_absolute_text(ssh.identity))
    return fail("SSH trust path is invalid", ErrorKind::invalid);
  return {};
}

Result<std::string> ArtifactName(const Target& target, std::string_view version) {
  if (!IsName(version) || !IsArtifactPattern(target.artifact_pattern))
    return fail("target package version is invalid", ErrorKind::invalid);
  std::string name = target.artifact_pattern;
  // The pattern was already checked to hold "{version}", so find cannot return npos here, and 9 is
  // the placeholder's length. With "app-{version}.tar" and "1.2" the result is "app-1.2.tar".
  name.replace(name.find("{version}"), 9, version);
  // The result is checked again because the pattern's other bytes may break the name rules.
  // "{a}-{version}" keeps braces, and "-{version}" starts with a hyphen.
  if (!IsName(name)) return fail("target artifact name is invalid", ErrorKind::invalid);
  return name;
}

}  // namespace vost::inventory
