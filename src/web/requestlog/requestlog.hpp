#pragma once
// Access records: one per served request, with bounded fields, a policy choosing what is
// recorded, a response capture measuring status and size, and a sink receiving records.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::requestlog {

inline constexpr std::int64_t kMaxBytes = std::int64_t{1} << 40;
inline constexpr std::int64_t kMaxDurationMicros = 604'800'000'000;  // seven days

struct Record {
  int Version = 1;
  Time Timestamp{};
  std::string RequestID;
  std::string Method;
  std::string Route;
  int Status = 0;
  std::int64_t Bytes = 0;
  std::int64_t DurationMicros = 0;
  std::string ClientIP;
  std::string Path;
  std::string Query;
  std::string Referer;
  std::string UserAgent;
  std::string SessionID;

  // "requestlog: invalid record" unless every bound holds.
  vost::Status Validate() const;
};

// The record as one compact JSON object, keys in their fixed order, empty optional texts
// omitted. No HTML-safe escaping here; sinks add what their output needs.
std::string Encode(const Record& record);

struct Sensitive {
  bool ClientIP = false;
  bool Path = false;
  bool Query = false;
  bool Referer = false;
  bool UserAgent = false;
  bool SessionID = false;
};

struct Policy {
  std::function<std::string(const httpserver::Request&)> Route;      // absent: "unclassified"
  std::function<std::string(const httpserver::Request&)> SessionID;   // absent: not recorded
  requestlog::Sensitive Sensitive;
  // A record the sink refused, and why ("requestlog: sink write failed: " and the cause).
  std::function<void(const Record&, const Error&)> OnSinkError;
  vost::Now Now;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // The request stands for the context: its values are readable, and it is never cancelled.
  virtual Status WriteRecord(const httpserver::Request& context, const Record& record) = 0;
};

// Records each request handled by next. A handler that ends abnormally is recorded (500
// unless a status was already written) and its fault then propagates unchanged.
httpserver::Handler Middleware(Policy policy, std::shared_ptr<Sink> sink, httpserver::Handler next);

// Replaces each run of invalid UTF-8 with U+FFFD, deletes NUL, CR and LF, and cuts the
// result to its longest valid prefix of at most n bytes.
std::string BoundText(std::string_view text, std::size_t n);
bool ValidUTF8(std::string_view text);

// Wraps a response writer: the first status wins, body bytes are counted, a body write
// before any status records 200, flush and deadline control pass through.
class ResponseCapture : public httpserver::ResponseWriter {
 public:
  explicit ResponseCapture(httpserver::ResponseWriter& inner) : inner_(inner) {}

  httpserver::Headers& headers() override { return inner_.headers(); }
  void write_header(int status) override;
  Result<std::size_t> write(std::string_view bytes) override;
  Status flush() override { return inner_.flush(); }
  Status clear_write_deadline() override { return inner_.clear_write_deadline(); }
  httpserver::ResponseWriter* unwrap() override { return &inner_; }

  int status() const { return status_; }
  std::int64_t bytes() const { return bytes_; }
  bool wrote_header() const { return wrote_header_; }

 private:
  httpserver::ResponseWriter& inner_;
  int status_ = 200;
  std::int64_t bytes_ = 0;
  bool wrote_header_ = false;
};

}  // namespace vost::requestlog
