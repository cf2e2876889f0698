#include <arpa/inet.h>
#include <netinet/in.h>

#include "onboarding/onboarding.hpp"
#include "platform/text.hpp"

namespace vost::onboarding {

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

bool is_ip(const std::string& address) {
  in6_addr buf{};
  // The buffer is sized for an IPv6 address, which also holds an IPv4 one.
  return ::inet_pton(AF_INET, address.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, address.c_str(), &buf) == 1;
}

// "^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,253}[A-Za-z0-9])?$"
bool is_host_name(std::string_view s) {
  // Requires 1 to 255 bytes, alphanumeric at both ends, with only alphanumerics, dots and hyphens
  // between.
  if (s.empty() || s.size() > 255 || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

bool IsHostID(std::string_view id) {
  // The identifier is 2 to 63 bytes and starts with a lowercase letter.
  if (id.size() < 2 || id.size() > 63 || !(id.front() >= 'a' && id.front() <= 'z')) return false;
  for (char c : id)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

bool IsHostAddress(std::string_view address) {
  // The explicit length of 8 keeps the embedded NUL in the rejected set.
  if (address.empty() || address.find_first_of(std::string_view("/\\\0\r\n\t ", 8)) != std::string_view::npos)
    return false;
  return is_ip(std::string(address)) || is_host_name(address);
}

Result<CreateInput> NormalizeCreateInput(CreateInput in) {
  in.ID = std::string(text::trim_space(in.ID));
  in.Name = std::string(text::trim_space(in.Name));
  in.Address = std::string(text::trim_space(in.Address));
  // Each limit is checked after trimming. OperatorID is checked as given.
  if (!IsHostID(in.ID) || in.Name.empty() || in.Name.size() > 80 || !IsHostAddress(in.Address) || in.Port < 1 ||
      in.Port > 65535 || in.OperatorID.empty() || in.OperatorID.size() > 128)
    return fail(std::string(kInputInvalid), ErrorKind::invalid);
  return in;
}

}  // namespace vost::onboarding
