/*
 * Builds the console's request chain: the request-metadata resolver, then the access-log
 * middleware, then the routed handler. Each public Wrap chooses a sink (errorLogSink, or
 * streamSink when a stream is given), optionally puts observedSink in front of it, and hands it to
 * wrap. Both sinks turn a record into one line through AccessLine, which validates the record
 * before encoding it.
 */
#include "httpobservability/httpobservability.hpp"

#include <ostream>

#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "web/requestmeta/requestmeta.hpp"

namespace vost::httpobservability {

namespace {

Result<httpserver::Handler> wrap(httpserver::Handler routed, std::shared_ptr<requestlog::Sink> sink,
                                 const std::vector<std::string>& trusted_proxies = {}) {
  if (!routed) return fail("console HTTP observability dependencies are incomplete");
  // 16 is the request-ID length in bytes.
  auto resolver = requestmeta::Resolver::New(trusted_proxies, {}, 16);
  if (!resolver) return fail(resolver.error());
  requestlog::Policy policy;
  // The access log records the route pattern the router matched, not the raw request path.
  policy.Route = [](const httpserver::Request& r) { return r.pattern; };
  // A failed sink write goes to the error log under the record's request ID.
  policy.OnSinkError = [](const requestlog::Record& record, const Error& e) {
    errorlog::Report("access log write failed", e, record.RequestID);
  };
  auto logged = requestlog::Middleware(std::move(policy), std::move(sink), std::move(routed));
  // The resolver is outermost, so it runs before the access log and the handler.
  return resolver->Middleware(std::move(logged));
}

// Hands each record to the observer, then to the sink behind.
class observedSink : public requestlog::Sink {
 public:
  observedSink(RecordObserver observe, std::shared_ptr<requestlog::Sink> next)
      : observe_(std::move(observe)), next_(std::move(next)) {}
  Status WriteRecord(const httpserver::Request& context, const requestlog::Record& record) override {
    // The observer runs before the write, so it sees the record even when the sink then fails.
    observe_(record);
    return next_->WriteRecord(context, record);
  }

 private:
  RecordObserver observe_;
  std::shared_ptr<requestlog::Sink> next_;
};

}  // namespace

Result<std::string> AccessLine(const requestlog::Record& record) {
  if (auto st = record.Validate(); !st) return fail(st.error());
  std::string line = requestlog::Encode(record);
  // html_safe is applied only when the line holds <, > or &; other lines go out as encoded.
  for (char c : line)
    if (c == '<' || c == '>' || c == '&') return json::html_safe(line);
  return line;
}

Status errorLogSink::WriteRecord(const httpserver::Request&, const requestlog::Record& record) {
  auto line = AccessLine(record);
  if (!line) return fail(line.error());
  errorlog::WriteLine(*line);
  return {};
}

Status streamSink::WriteRecord(const httpserver::Request&, const requestlog::Record& record) {
  auto line = AccessLine(record);
  if (!line) return fail(line.error());
  line->push_back('\n');
  // One lock covers the write, the flush and the state check, so concurrent lines do not
  // interleave and each failure is reported to the call that caused it.
  std::lock_guard lock(mu_);
  out_.write(line->data(), static_cast<std::streamsize>(line->size()));
  out_.flush();
  if (!out_) {
    // Clearing the error state lets later records still be attempted on the same stream.
    out_.clear();
    return fail("requestlog: stream write failed");
  }
  return {};
}

Result<httpserver::Handler> Wrap(httpserver::Handler routed, const std::vector<std::string>& trusted_proxies) {
  return wrap(std::move(routed), std::make_shared<errorLogSink>(), trusted_proxies);
}

Result<httpserver::Handler> Wrap(httpserver::Handler routed, RecordObserver observe, std::ostream* out,
                                 const std::vector<std::string>& trusted_proxies) {
  std::shared_ptr<requestlog::Sink> sink;
  // A given stream replaces standard error. When there is an observer, it wraps whichever sink was
  // chosen.
  if (out) sink = std::make_shared<streamSink>(*out);
  else sink = std::make_shared<errorLogSink>();
  if (observe) sink = std::make_shared<observedSink>(std::move(observe), std::move(sink));
  return wrap(std::move(routed), std::move(sink), trusted_proxies);
}

Result<httpserver::Handler> Wrap(httpserver::Handler routed, std::ostream* out) {
  // This overload has no fallback sink, so a null stream is an error.
  if (!out) return fail("console HTTP observability dependencies are incomplete");
  return wrap(std::move(routed), std::make_shared<streamSink>(*out));
}

}  // namespace vost::httpobservability
