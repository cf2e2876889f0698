#pragma once
// OpenSSH known-hosts lines: the only source of trust for a host key.
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vost::sshclient {

class KnownHosts {
 public:
  enum class Verdict { trusted, unknown, mismatch, revoked };

  // Every line that is neither blank nor a comment must be well formed:
  // [@revoked|@cert-authority] hosts key-type base64-key [comment]
  static Result<KnownHosts> parse(std::string_view bytes);

  // key_blob is the host key in SSH wire form. A revoked key is refused for every host;
  // otherwise the key must equal one listed for "host" (port 22) or "[host]:port".
  Verdict check(std::string_view host, int port, std::string_view key_blob) const;

 private:
  struct Entry {
    bool revoked = false;
    bool authority = false;
    std::string hosts;  // the pattern list, or the whole "|1|salt|hash" field
    std::string key_blob;
  };
  std::vector<Entry> entries_;
};

// Matches one known-hosts host field against a normalised host name.
bool known_hosts_match(std::string_view field, std::string_view host);

}  // namespace vost::sshclient
