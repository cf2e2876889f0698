// "admin machine-credential create|list|revoke": scoped CI credentials from the console
// machine. The token goes only to a new private file; a credential whose token could not be
// written is revoked at once, so no live credential exists that nobody holds.
#include <iostream>

#include "cmd/admin_support.hpp"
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
  // A path that cannot take the token must not use up the credential's name.
  if (auto st = checkNewSecretPath(out); !st) return st;
  // What a grant permits is checked when it is made, as in the browser.
  if (auto normal = machineauth::NormalizeScopes(scopes); normal)
    if (auto st = machineauth::CheckGrants(*r.inventory.Current(), r.consoleStore.get(), *normal, grants); !st) return st;
  auto made = r.machines->CreateAuthorized(kActor, *lifetime, name, scopes, grants);
  if (!made) return fail(made.error());
  if (auto written = writeSecret(out, made->Token); !written) {
    // The token is lost: the credential must not stay usable. Its revocation error is secondary.
    (void)r.machines->RevokeAuthorized(kActor, made->Credential.ID, kOutputFailed);
    return written;
  }
  const auto& c = made->Credential;
  printLine(bj::object{{"created", true},
                       {"credential_file", out},
                       {"expires_at", timefmt::rfc3339(c.ExpiresAt)},
                       {"id", c.ID},
                       {"name", c.Name},
                       {"scopes", texts(c.Scopes)},
                       {"target_grants", texts(c.TargetGrants)}});
  return {};
}

Status list(const Args& args) {
  auto r = parseAndOpen(args, "admin machine-credential list", "invalid machine credential list arguments");
  if (!r) return fail(r.error());
  auto credentials = (*r)->consoleStore->MachineCredentials(100);
  if (!credentials) return fail(credentials.error());
  printLine(bj::object{{"credentials", arrayOrNull(*credentials, machineauth::CredentialJSON)}});
  return {};
}

Status revoke(const Args& args) {
  std::string id, reason;
  auto r = parseAndOpen(args, "admin machine-credential revoke", "invalid machine credential revoke arguments",
                        [&](flags::FlagSet& fs) {
                          fs.text("id", &id, "", "credential id");
                          fs.text("reason", &reason, "", "bounded audit reason");
                        });
  if (!r) return fail(r.error());
  if (auto st = (*r)->machines->RevokeAuthorized(kActor, id, reason); !st) return st;
  printLine(bj::object{{"id", id}, {"revoked", true}});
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
