#pragma once
// The console's request identity and access log around its routed handler:
//   auto h = httpobservability::Wrap(routed);   // records as JSON lines on standard error
// Access lines go through the error log's writer, so an access line and an error line never
// interleave; a record the log cannot take is reported to the error log.
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/error.hpp"
#include "web/requestlog/requestlog.hpp"

namespace vost::httpobservability {

// Resolver (16-byte request IDs; the client named by the forwarding headers of the trusted
// proxies, else the peer), then the access log with the route the router recorded, then
// the handler.
Result<httpserver::Handler> Wrap(httpserver::Handler routed, const std::vector<std::string>& trusted_proxies = {});
// As above; observe also sees every record before it is written (request metrics). It runs
// on the request's thread after the answer, so it must be cheap and must not block.
// With out, the lines go there instead (tests, benchmarks).
using RecordObserver = std::function<void(const requestlog::Record&)>;
Result<httpserver::Handler> Wrap(httpserver::Handler routed, RecordObserver observe, std::ostream* out = nullptr,
                                 const std::vector<std::string>& trusted_proxies = {});
// As above with the lines written to out instead (tests, benchmarks).
Result<httpserver::Handler> Wrap(httpserver::Handler routed, std::ostream* out);

// The access line of a valid record: compact, HTML-safe JSON without the line feed.
Result<std::string> AccessLine(const requestlog::Record& record);

// Writes each valid record as one line to standard error through errorlog::WriteLine.
class errorLogSink : public requestlog::Sink {
 public:
  Status WriteRecord(const httpserver::Request& context, const requestlog::Record& record) override;
};

// Writes each valid record as one line to a stream; lines never interleave.
class streamSink : public requestlog::Sink {
 public:
  explicit streamSink(std::ostream& out) : out_(out) {}
  Status WriteRecord(const httpserver::Request& context, const requestlog::Record& record) override;

 private:
  std::ostream& out_;
  std::mutex mu_;
};

}  // namespace vost::httpobservability
