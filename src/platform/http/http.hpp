#pragma once
// Plain request/response types shared by the HTTP server, its middleware and handlers.
// Nothing here depends on the network library: tests and layers build these directly.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace vost::httpserver {

// Ordered header list with case-insensitive names; repeated names are kept.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // First value of name, empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Replaces every value of name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Streams the request body; the whole body is never held by the server.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into dst; 0 means the body has ended.
  virtual Result<std::size_t> read(char* dst, std::size_t n) = 0;
  // Lifts the deadline for the whole body (large uploads): from now on each read fails with
  // ErrorKind::timeout only when no byte arrives for idle, however long the body takes.
  virtual Status clear_read_deadline(std::chrono::milliseconds idle) {
    (void)idle;
    return {};
  }
};

// Body held in memory, for tests and internal sub-requests.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data = {}) : data_(std::move(data)) {}
  Result<std::size_t> read(char* dst, std::size_t n) override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Identifies one request-scoped value and its type; the key's address is its identity.
//   inline const httpserver::Key<Principal> principalKey{"principal"};
template <class T>
struct Key {
  const char* name;
};

class Request {
 public:
  Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;          // as sent, e.g. "GET"
  std::string target;          // raw request-target
  std::string path;            // escaped path of the target ("/a%2Fb")
  std::string query;           // raw query without "?"
  int version = 11;            // 10 or 11
  Headers headers;
  std::string host;            // the Host header
  std::string remote_address;  // peer "ip:port", "[v6]:port"
  bool tls = false;
  std::int64_t content_length = -1;  // -1 when unknown (chunked) or absent with no body
  // Fires when the client goes away while the handler runs (end of stream, reset), when the
  // server starts shutting down, and when it abandons the connection.
  std::stop_token stop;

  BodyReader& body() { return *body_; }
  // The reader stays owned by the caller and must outlive the request.
  void set_body(BodyReader* body);

  // Set by the router: the matched pattern ("GET /app/{target}/") and its path values.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> path_values;
  std::string_view path_value(std::string_view name) const;

  template <class T>
  void set_value(const Key<T>& key, T value) {
    for (auto& [k, v] : values_)
      if (k == &key) {
        v = std::move(value);
        return;
      }
    values_.emplace_back(&key, std::any(std::move(value)));
  }
  template <class T>
  const T* value(const Key<T>& key) const {
    for (auto& [k, v] : values_)
      if (k == &key) return std::any_cast<T>(&v);
    return nullptr;
  }

 private:
  StringBody empty_;
  BodyReader* body_;
  std::vector<std::pair<const void*, std::any>> values_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response headers; changes after the status is written have no effect.
  virtual Headers& headers() = 0;
  // The first status wins; later calls are ignored.
  virtual void write_header(int status) = 0;
  // Writes body bytes; a write before any status writes 200 first.
  virtual Result<std::size_t> write(std::string_view bytes) = 0;
  // Sends everything written so far. Without a declared "Content-Length" the body
  // continues chunked.
  virtual Status flush() = 0;
  // Lifts the write deadline for this response (event streams, long answers).
  virtual Status clear_write_deadline() = 0;
  // Lifts the write deadline for a long answer that keeps moving: from now on a send fails
  // with ErrorKind::timeout only when the client takes none of it for idle.
  virtual Status idle_write_deadline(std::chrono::milliseconds idle) {
    if (auto* inner = unwrap()) return inner->idle_write_deadline(idle);
    return clear_write_deadline();
  }
  // The wrapped writer of a middleware's writer, or null.
  virtual ResponseWriter* unwrap() { return nullptr; }
  // Gives up on the response: nothing more is sent and the connection is dropped, so the
  // client sees a failed exchange rather than a body that ends cleanly after a cut.
  virtual void abort() {
    if (auto* inner = unwrap()) inner->abort();
  }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Reads at most limit bytes of the body (less when it ends first).
Result<std::string> read_body(Request& request, std::size_t limit);

// Plain-text error: status, "text/plain; charset=utf-8", nosniff, message and a newline.
void text_error(ResponseWriter& w, int status, std::string_view message);

// Redirect with the given status and "Location".
void redirect(ResponseWriter& w, std::string_view location, int status);

std::string_view status_text(int status);

}  // namespace vost::httpserver
