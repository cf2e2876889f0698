// The receive policy, the bootstrap document and the bundle. The host hashes the documents
// as it receives them, so their bytes are fixed: two-space indentation, HTML-safe escaping
// and one final line feed.
#include "onboarding/internal.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/json_indent.hpp"
#include "platform/timefmt.hpp"

namespace vost::onboarding {

namespace bj = boost::json;

namespace detail {

Result<std::string> indented(const bj::object& o) {
  return json::indent(json::encode(o), {.html_safe = true, .final_newline = true});
}

Result<Documents> documents(const BinaryIdentity& binary, std::string_view deploy_key, std::string_view observe_key) {
  // A new host manages no targets yet, so the empty target map is left out.
  bj::object policy;
  policy["schema_version"] = 2;
  policy["config_root"] = "/etc/vost/services";
  policy["incoming_root"] = "/var/lib/vost/incoming";
  policy["shared_lock_file"] = "/run/lock/vost-deploy.lock";

  bj::object identity;
  identity["source"] = binary.Source;
  identity["sha256"] = binary.SHA256;
  identity["version"] = binary.Version;
  identity["commit"] = binary.Commit;
  identity["go"] = binary.Go;

  bj::object bootstrap;
  bootstrap["schema_version"] = 1;
  bootstrap["binary"] = std::move(identity);
  bootstrap["deploy_public_key"] = deploy_key;
  bootstrap["observe_public_key"] = observe_key;
  bootstrap["receive_policy"] = policy;

  Documents d;
  auto p = indented(policy);
  if (!p) return fail("host onboarding documents", p.error());
  auto b = indented(bootstrap);
  if (!b) return fail("host onboarding documents", b.error());
  d.Policy = std::move(*p);
  d.PolicySHA256 = crypto::sha256_hex(d.Policy);
  d.Bootstrap = std::move(*b);
  d.BootstrapSHA256 = crypto::sha256_hex(d.Bootstrap);
  return d;
}

}  // namespace detail

bj::object Bundle::JSON() const {
  bj::object o;
  o["schema_version"] = 1;
  o["host_id"] = HostID;
  o["address"] = Address;
  o["port"] = Port;
  o["nonce"] = Nonce;
  o["expires_at"] = timefmt::rfc3339(ExpiresAt);
  // The document is this module's own output, so it always parses.
  auto doc = json::parse(Bootstrap);
  o["bootstrap"] = doc ? std::move(*doc) : bj::value();
  return o;
}

}  // namespace vost::onboarding
