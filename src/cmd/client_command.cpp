// "client": the CI side of the machine API. Prints the API's answer exactly, plus a line
// feed; on any failure nothing reaches standard output.
#include <iostream>
#include <stop_token>

#include "build_settings.hpp"
#include "cmd/commands.hpp"
#include "cmd/shutdown_signal.hpp"
#include "consoleclient/client.hpp"
#include "platform/flags.hpp"

namespace vost::cmd {

Status client(const Args& args) {
  constexpr std::string_view usage =
      "usage: vost-console client <targets|target|candidates|operations|configurations|stage|activate-nonproduction> "
      "[options]";
  // Flags alone name no sub-command: they are parsed, then the missing word is reported.
  const bool worded = !args.empty() && !args.front().starts_with("-");
  const std::string word = worded ? args.front() : std::string();
  consoleclient::Client c;
  std::string target, candidate, nonce;
  consoleclient::StageRequest stage;
  flags::FlagSet fs("client");
  fs.text("origin", &c.Origin, VOST_CLIENT_ORIGIN, "exact Console HTTPS origin");
  fs.text("credential-file", &c.CredentialFile, "", "mode-0600 machine credential file");
  fs.text("target", &target, "", "managed deployment target");
  fs.text("package-version", &stage.Version, "", "exact private Gitea package version");
  fs.text("sha256", &stage.SHA256, "", "explicit artifact digest");
  fs.text("configuration-sha256", &stage.ConfigurationSHA256, "", "exact desired configuration digest");
  fs.text("candidate", &candidate, "", "exact staged candidate ID");
  fs.text("operation-nonce", &nonce, "", "unique CI operation nonce");
  // The sub-command word is skipped only when present, so "client -origin x" hands every argument
  // to the parser.
  auto rest = fs.parse(Args(args.begin() + (worded ? 1 : 0), args.end()), std::cerr);
  // A leftover positional argument, such as a second word, fails here before any request is sent.
  if (!rest || !rest->empty()) return fail("invalid Console client arguments", ErrorKind::invalid);

  std::stop_source stop;
  ShutdownSignal signal([&stop] { stop.request_stop(); });
  // One deadline covers the whole call: kTimeout from now, or sooner when the shutdown signal
  // triggers the stop token.
  consoleclient::Deadline d{std::chrono::steady_clock::now() + consoleclient::kTimeout, stop.get_token()};
  // Starts as the usage failure, so an unknown or missing word returns that failure without
  // contacting the API.
  Result<std::string> body = fail(std::string(usage), ErrorKind::invalid);
  if (word == "targets") body = c.Targets(d);
  else if (word == "target") body = c.Target(d, target);
  else if (word == "candidates") body = c.Candidates(d, target);
  else if (word == "operations") body = c.Operations(d, target);
  else if (word == "configurations") body = c.Configurations(d, target);
  else if (word == "stage") {
    // The -target flag fills target, which the stage request needs as its TargetID.
    stage.TargetID = target;
    body = c.Stage(d, stage);
  } else if (word == "activate-nonproduction") body = c.ActivateNonProduction(d, target, candidate, nonce);
  if (!body) return fail(body.error());
  // Reached only on success, so a failure leaves standard output empty.
  std::cout << *body << "\n" << std::flush;
  return {};
}

}  // namespace vost::cmd
