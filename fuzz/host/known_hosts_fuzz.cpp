// Known-hosts files: parsing and matching must never crash.
#include <cstdint>
#include <string_view>

#include "platform/ssh/known_hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::sshclient;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto known = KnownHosts::parse(bytes);
  // A parsed file is checked against two fixed hosts, with the input or its first 64 bytes as the
  // presented key.
  if (known) {
    (void)known->check("127.0.0.1", 2222, bytes.substr(0, 64));
    (void)known->check("example.org", 22, bytes);
  }
  // The input split at its first newline gives the two arguments to known_hosts_match.
  auto nl = bytes.find('\n');
  if (nl != std::string_view::npos) (void)known_hosts_match(bytes.substr(0, nl), bytes.substr(nl + 1));
  return 0;
}
