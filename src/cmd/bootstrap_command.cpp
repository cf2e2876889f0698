// "admin bootstrap" and "admin recover": the first operator account, and a fresh enrollment
// for an operator who lost every passkey. Both hand the one-time token over only through a
// private file; it is never printed.
#include <iostream>

#include "cmd/commands.hpp"
#include "cmd/resources.hpp"
#include "cmd/secret_file.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"

namespace vost::cmd {

namespace bj = boost::json;

namespace {

// Stated in the output; the service's enrollment lifetime.
constexpr int kExpiresInSeconds = 900;

void print_line(const bj::object& line) { std::cout << json::encode(line) << "\n" << std::flush; }

}  // namespace

Status adminBootstrap(const Args& args) {
  std::string config_path, username, email, display_name, out;
  flags::FlagSet fs("bootstrap");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  fs.text("username", &username, "", "initial operator username");
  fs.text("email", &email, "", "initial operator email");
  fs.text("display-name", &display_name, "", "initial operator display name");
  fs.text("out", &out, "", "mode-0600 one-time enrollment token file");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return fail(rest.error());
  if (!rest->empty()) return fail("bootstrap accepts no positional arguments");

  auto resources = openResources(config_path);
  if (!resources) return fail(resources.error());
  Resources& r = **resources;
  constexpr std::string_view not_empty = "bootstrap requires an empty operator database";
  auto users = r.authStore->UserCount();
  if (!users) return fail(not_empty, users.error());
  if (*users != 0) return fail(std::string(not_empty), ErrorKind::conflict);
  // The token is written only after the account change is stored, so an unusable out path
  // would leave an enrollment whose token nobody can read. Refuse it before anything changes.
  if (auto st = checkNewSecretPath(out); !st) return st;

  auto created = r.passkeys->Bootstrap(username, email, display_name);
  if (!created) return fail(created.error());
  if (auto st = writeSecret(out, created->Token); !st) return st;
  // Keys in byte order.
  print_line(bj::object{{"created", true},
                        {"expires_in_seconds", kExpiresInSeconds},
                        {"token_file", out},
                        {"username", created->User.Username}});
  return {};
}

Status adminRecover(const Args& args) {
  std::string config_path, username, reason, out;
  flags::FlagSet fs("recover");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  fs.text("username", &username, "", "operator username");
  fs.text("reason", &reason, "", "bounded audit reason");
  fs.text("out", &out, "", "mode-0600 one-time enrollment token file");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return fail(rest.error());
  if (!rest->empty()) return fail("recover accepts no positional arguments");

  auto resources = openResources(config_path);
  if (!resources) return fail(resources.error());
  Resources& r = **resources;
  // The token is written only after the account change is stored, so an unusable out path
  // would leave an enrollment whose token nobody can read. Refuse it before anything changes.
  if (auto st = checkNewSecretPath(out); !st) return st;

  auto recovered = r.passkeys->Recover(username, reason);
  if (!recovered) return fail(recovered.error());
  if (auto st = writeSecret(out, recovered->Token); !st) return st;
  print_line(bj::object{{"expires_in_seconds", kExpiresInSeconds},
                        {"recovered", true},
                        {"token_file", out},
                        {"username", recovered->User.Username}});
  return {};
}

}  // namespace vost::cmd
