// "candidate pull": stages one package version from the registry for a target, as the
// operator form does, from the console machine itself.
#include <iostream>
#include <stop_token>

#include "candidates/stager.hpp"
#include "cmd/commands.hpp"
#include "cmd/resources.hpp"
#include "cmd/shutdown_signal.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"

namespace vost::cmd {

namespace {

constexpr std::string_view kActor = "local:gitea-package-import";

Status candidatePull(const Args& args) {
  std::string config_path;
  candidates::StageRequest request;
  flags::FlagSet fs("candidate pull");
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  fs.text("target", &request.TargetID, "", "managed deployment target");
  fs.text("package-version", &request.Version, "", "exact private Gitea package version");
  fs.text("sha256", &request.SHA256, "", "explicitly selected artifact digest");
  fs.text("configuration-sha256", &request.ConfigurationSHA256, "", "exact desired configuration digest");
  auto rest = fs.parse(args, std::cerr);
  if (!rest) return fail(rest.error());
  if (!rest->empty()) return fail("candidate pull accepts no positional arguments", ErrorKind::invalid);

  auto resources = openResources(config_path);
  if (!resources) return fail(resources.error());
  // Ctrl-C ends a long pull cleanly: the partial blob is removed and nothing is recorded.
  std::stop_source stop;
  ShutdownSignal signal([&stop] { stop.request_stop(); });
  auto staged = (*resources)->candidates->Stage({.Stop = stop.get_token()}, kActor, request);
  if (!staged) return fail(staged.error());

  // Keys in byte order.
  boost::json::object line{{"candidate_id", staged->Candidate.ID},
                           {"digest", staged->Candidate.Digest},
                           {"mutation", staged->Status}};
  std::cout << json::encode(line) << "\n" << std::flush;
  return {};
}

}  // namespace

Status candidate(const Args& args) {
  if (args.empty() || args.front() != "pull") return fail("usage: vost-console candidate pull [options]", ErrorKind::invalid);
  return candidatePull(Args(args.begin() + 1, args.end()));
}

}  // namespace vost::cmd
