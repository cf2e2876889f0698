// "admin machine-credential create|list|revoke": scoped CI credentials from the console
// machine. The token goes only to a new private file; a credential whose token could not be
// written is revoked at once, so no live credential exists that nobody holds.
#include <iostream>

#include "cmd/commands.hpp"
#include "cmd/resources.hpp"
#include "cmd/secret_file.hpp"
#include "machineauth/machineauth.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace vost::cmd {

namespace bj = boost::json;

namespace {

constexpr std::string_view kActor = "root-local";
constexpr std::string_view kOutputFailed = "credential output failed";

void print(const bj::object& line) { std::cout << json::encode(line) << "\n" << std::flush; }

bj::array texts(const std::vector<std::string>& items) { return bj::array(items.begin(), items.end()); }

Status create(const Args& args) {
  std::string config_path, name, lifetime_text, out;
  std::vector<std::string> scopes, grants;
  flags::FlagSet fs("admin machine-credential create");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  fs.text("name", &name, "", "bounded credential name");
  fs.text("lifetime", &lifetime_text, timefmt::duration(std::chrono::hours(720)), "credential lifetime, at most 2160h");
  fs.text("out", &out, "", "mode-0600 one-time credential file");
  fs.repeated("scope", &scopes, "one permitted scope; repeat for multiple scopes");
  fs.repeated("target", &grants, "one permitted deployment target; repeat for multiple targets");
  auto rest = fs.parse(args, std::cerr);
  auto lifetime = timefmt::parse_duration(lifetime_text);
  if (!rest || !rest->empty() || !lifetime) return fail("invalid machine credential create arguments", ErrorKind::invalid);

  auto resources = openResources(config_path);
  if (!resources) return fail(resources.error());
  Resources& r = **resources;
  // What a grant permits is checked when it is made, as in the browser.
  if (auto normal = machineauth::NormalizeScopes(scopes); normal)
    if (auto st = machineauth::CheckGrants(r.inventory, r.consoleStore.get(), *normal, grants); !st) return st;
  auto made = r.machines->CreateAuthorized(kActor, *lifetime, name, scopes, grants);
  if (!made) return fail(made.error());
  if (auto written = writeSecret(out, made->Token); !written) {
    // The token is lost: the credential must not stay usable. Its revocation error is secondary.
    (void)r.machines->RevokeAuthorized(kActor, made->Credential.ID, kOutputFailed);
    return written;
  }
  const auto& c = made->Credential;
  print(bj::object{{"created", true},
                   {"credential_file", out},
                   {"expires_at", timefmt::rfc3339(c.ExpiresAt)},
                   {"id", c.ID},
                   {"name", c.Name},
                   {"scopes", texts(c.Scopes)},
                   {"target_grants", texts(c.TargetGrants)}});
  return {};
}

Status list(const Args& args) {
  std::string config_path;
  flags::FlagSet fs("admin machine-credential list");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  auto rest = fs.parse(args, std::cerr);
  if (!rest || !rest->empty()) return fail("invalid machine credential list arguments", ErrorKind::invalid);
  auto resources = openResources(config_path);
  if (!resources) return fail(resources.error());
  auto credentials = (*resources)->consoleStore->MachineCredentials(100);
  if (!credentials) return fail(credentials.error());
  bj::value items;  // null when there are none
  if (!credentials->empty()) {
    bj::array a;
    for (const auto& c : *credentials) a.push_back(machineauth::CredentialJSON(c));
    items = std::move(a);
  }
  print(bj::object{{"credentials", std::move(items)}});
  return {};
}

Status revoke(const Args& args) {
  std::string config_path, id, reason;
  flags::FlagSet fs("admin machine-credential revoke");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  fs.text("id", &id, "", "credential id");
  fs.text("reason", &reason, "", "bounded audit reason");
  auto rest = fs.parse(args, std::cerr);
  if (!rest || !rest->empty()) return fail("invalid machine credential revoke arguments", ErrorKind::invalid);
  auto resources = openResources(config_path);
  if (!resources) return fail(resources.error());
  if (auto st = (*resources)->machines->RevokeAuthorized(kActor, id, reason); !st) return st;
  print(bj::object{{"id", id}, {"revoked", true}});
  return {};
}

}  // namespace

Status adminMachineCredential(const Args& args) {
  const char* usage = "usage: vost-console admin machine-credential <create|list|revoke> [options]";
  if (args.empty()) return fail(usage, ErrorKind::invalid);
  Args rest(args.begin() + 1, args.end());
  if (args.front() == "create") return create(rest);
  if (args.front() == "list") return list(rest);
  if (args.front() == "revoke") return revoke(rest);
  return fail(usage, ErrorKind::invalid);
}

}  // namespace vost::cmd
