#pragma once
// HTTPS client: bodies streamed both ways, a byte cap on what comes back, time limits that
// stop a stalled peer without stopping a slow steady one, a stop token, and redirects that
// never leave the origin. TLS verification is always on; trust comes from OpenSSL's default
// verify paths, so SSL_CERT_FILE and SSL_CERT_DIR choose it.
//
//   httpclient::Client client;   // one per process or service: it keeps idle connections
//   httpclient::Request req{.url = "https://forge.example/api/v1/..."};
//   req.headers.add("Authorization", "token " + token);
//   auto res = client.fetch(req, {.max_body = 512 << 10, .deadline = now + 30s, .stop = stop});
//
// Large bodies go through send() with a sink (a hasher, a response writer), where a head
// check sees status and headers first and can refuse before any body byte arrives; or
// through open(), which answers with the head and lets the caller read the body on demand
// (a reader for the blob store).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace vost::httpclient {

// Header fields in their order; lookups ignore the case of names.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Fills buf with the next part of a request body and returns its size; 0 ends the body.
using BodyReader = std::function<Result<std::size_t>(std::span<char> buf)>;
// Takes the response body piece by piece; an error aborts the exchange and is returned.
using BodySink = std::function<Status(std::string_view piece)>;

struct Request {
  std::string method = "GET";
  std::string url;  // https only, without user information
  Headers headers;
  // The body, either held (body) or streamed (body_reader, sent chunked unless body_length
  // declares its size). A streamed body cannot be sent twice, so 307 and 308 answers to it
  // are returned rather than followed.
  std::string body;
  BodyReader body_reader;
  std::optional<std::uint64_t> body_length;
};

enum class Redirects {
  refuse,       // a 3xx answer is returned as it is
  same_origin,  // followed to https on the same host and port, checked at every hop; else invalid
};

struct Options {
  std::chrono::milliseconds connect_timeout{10000};
  // Fewer than low_speed_bytes a second for low_speed_time ends the exchange (timeout).
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  // Everything, redirects included, ends by then (timeout).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A body over max_body is an error (too_large), unless truncate_2xx is set and the status is
  // 2xx: then the first max_body bytes are delivered, the rest is dropped with the connection
  // and the response is marked truncated.
  std::uint64_t max_body = 1 << 20;
  bool truncate_2xx = false;
  Redirects redirects = Redirects::refuse;
  int max_redirects = 10;
  std::stop_token stop;  // aborts promptly (cancelled)
  // HTTP/1.1 even where the server offers HTTP/2: for requests sent one after another on one
  // connection, where HTTP/2 only adds flow-control waits to a large body.
  bool http1 = false;
};

struct Response {
  int status = 0;
  std::string reason;  // as sent, or the standard phrase when the peer sent none (HTTP/2)
  Headers headers;
  std::optional<std::uint64_t> content_length;  // as declared by the peer
  std::uint64_t body_bytes = 0;                 // delivered to the sink
  bool truncated = false;
  std::string body;  // filled by fetch() only
  std::string url;   // the final one, after redirects

  bool ok() const { return status >= 200 && status <= 299; }
  // "404 Not Found".
  std::string status_line() const { return std::to_string(status) + " " + reason; }
};

// Sees the final answer's status and headers before its body; an error aborts the exchange
// and is returned by send().
using HeadCheck = std::function<Status(const Response& head)>;

// An answer whose body is read on demand. It holds its connection: destroying it before the
// end drops the rest of the body with the connection. The client, and whatever the
// request's body_reader refers to, must outlive it. Options apply as to send(): the cap
// counts what arrives, and the deadline and stop token keep running between reads (the
// low-speed check does not, while the reader is the one waiting).
class Stream {
 public:
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Status, reason, headers and declared length; body_bytes and truncated grow as it is read.
  const Response& response() const;
  // Up to n bytes; 0 at the end of the body. A failure is returned again by later reads.
  Result<std::size_t> read(char* dst, std::size_t n);

 private:
  std::unique_ptr<State> state_;
};

// Error kinds: invalid (bad request or URL, a redirect off the origin, too many redirects),
// timeout, cancelled, too_large, unavailable (connection, TLS or transfer failure); errors of
// the reader, sink or head check are returned as they are.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe to call from many threads at once.
  Result<Response> send(const Request& request, const BodySink& sink, const Options& options = {},
                        const HeadCheck& head = {}) const;
  // As send(), collecting the body into Response::body (bounded by max_body).
  Result<Response> fetch(const Request& request, const Options& options = {}) const;
  // Sends the request and returns once the final answer's head has arrived.
  Result<Stream> open(const Request& request, const Options& options = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vost::httpclient
