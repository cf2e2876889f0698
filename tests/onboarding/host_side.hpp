#pragma once
// What a new host does with its bootstrap bundle: it answers with a receipt made from the
// bundle alone and its own SSH host key.
#include <string>

#include "onboarding/onboarding.hpp"
#include "onboarding/receipt.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/json_indent.hpp"
#include "platform/ssh/openssh_key.hpp"

namespace vost::testing {

// The host re-indents what it received: the digests only hold if that gives the same bytes.
inline std::string digest_of(const boost::json::value& v) {
  auto bytes = json::indent(json::encode(v), {.html_safe = true, .final_newline = true}).value();
  return crypto::sha256_hex(bytes);
}

// What the host answers, given only the bundle and its own host key line.
inline onboarding::Receipt receipt_for(const onboarding::Bundle& bundle, const std::string& host_key, Time created) {
  auto doc = json::parse(bundle.Bootstrap).value();
  const auto& o = doc.as_object();
  const auto& binary = o.at("binary").as_object();
  auto text = [&](const char* key) { return std::string(binary.at(key).as_string()); };
  onboarding::Receipt r;
  r.SchemaVersion = 1;
  r.Nonce = bundle.Nonce;
  r.HostPublicKey = host_key;
  r.VostSHA256 = text("sha256");
  r.VostVersion = text("version");
  r.VostCommit = text("commit");
  r.VostGo = text("go");
  r.PolicySHA256 = digest_of(o.at("receive_policy"));
  r.BootstrapSHA256 = digest_of(doc);
  r.CreatedAt = created;
  return r;
}
// A host key line as an SSH server's key.pub holds it.
inline std::string host_key_line(const std::string& comment = "root@new-host") {
  return sshclient::Ed25519Key::Generate().value().PublicLine(comment);
}

}  // namespace vost::testing
