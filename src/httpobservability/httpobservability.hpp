#pragma once
// The console's request identity and access log around its routed handler:
//   auto h = httpobservability::Wrap(routed, &std::cerr);   // records as JSON lines
#include <iosfwd>
#include <mutex>

#include "platform/http/http.hpp"
#include "platform/error.hpp"
#include "web/requestlog/requestlog.hpp"

namespace vost::httpobservability {

// Resolver (no trusted proxies, 16-byte request IDs), then the access log with the route
// the router recorded, then the handler.
Result<httpserver::Handler> Wrap(httpserver::Handler routed, std::ostream* out);

// Writes each valid record as one compact, HTML-safe JSON line; lines never interleave.
class streamSink : public requestlog::Sink {
 public:
  explicit streamSink(std::ostream& out) : out_(out) {}
  Status WriteRecord(const httpserver::Request& context, const requestlog::Record& record) override;

 private:
  std::ostream& out_;
  std::mutex mu_;
};

}  // namespace vost::httpobservability
