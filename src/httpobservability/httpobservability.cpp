#include "httpobservability/httpobservability.hpp"

#include <ostream>

#include "platform/json.hpp"
#include "web/requestmeta/requestmeta.hpp"

namespace vost::httpobservability {

Status streamSink::WriteRecord(const httpserver::Request&, const requestlog::Record& record) {
  if (auto st = record.Validate(); !st) return st;
  std::string line = requestlog::Encode(record);
  for (char c : line)
    if (c == '<' || c == '>' || c == '&') {
      line = json::html_safe(line);
      break;
    }
  line += '\n';
  std::lock_guard lock(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  if (!out_) {
    out_.clear();
    return fail("requestlog: stream write failed");
  }
  return {};
}

Result<httpserver::Handler> Wrap(httpserver::Handler routed, std::ostream* out) {
  if (!routed || !out) return fail("console HTTP observability dependencies are incomplete");
  auto resolver = requestmeta::Resolver::New({}, {}, 16);
  if (!resolver) return fail(resolver.error());
  requestlog::Policy policy;
  policy.Route = [](const httpserver::Request& r) { return r.pattern; };
  auto logged = requestlog::Middleware(std::move(policy), std::make_shared<streamSink>(*out), std::move(routed));
  return resolver->Middleware(std::move(logged));
}

}  // namespace vost::httpobservability
