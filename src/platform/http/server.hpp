#pragma once
// HTTP/1.1 server: keep-alive, HEAD, "Expect: 100-continue", streamed request bodies,
// chunked responses with explicit flush, and graceful shutdown.
//
// Usage:
//   httpserver::Server server(handler);                    // default time-outs below
//   if (auto st = server.listen(config.listen); !st) return st;   // "address in use" is an error value
//   std::thread serving([&] { result = server.serve(); });  // returns once shutdown began
//   ... on SIGINT/SIGTERM:
//   auto st = server.shutdown(std::chrono::seconds(20));    // ok, or ErrorKind::timeout at the deadline
//   serving.join();
//
// Handlers run on the server's threads, which grow as handlers block: a long poll or an event
// stream holds one thread and never stalls other connections, and idle keep-alive
// connections hold no thread. At most max_handlers run at once; a request beyond is answered
// 503 rather than queued. Handlers read the body through Request::body() and see
// Request::stop fire when their client goes away or shutdown begins.
//
// A small body is read on the connection before a handler slot is taken (read_ahead), so a
// client sending it slowly holds no thread and no slot; routes that stream large bodies
// answer 0 there and read inside the handler. What a handler leaves unread is swallowed on
// the connection after its slot is free.
//
// Deadlines a handler can lift:
//   (void)w.clear_write_deadline();                       // a stream or a long answer
//   (void)req.body().clear_read_deadline(std::chrono::seconds(30));  // a large upload: idle bound only
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/error.hpp"

namespace vost::httpserver {

struct Options {
  std::chrono::milliseconds read_header_timeout{5000};  // from the first byte of a request to its blank line
  std::chrono::milliseconds read_timeout{30000};        // from the first byte to the end of the body
  std::chrono::milliseconds write_timeout{30000};       // from the end of the header to the end of the response
  std::chrono::milliseconds idle_timeout{60000};        // keep-alive wait for the next request
  std::size_t max_header_bytes = 32768;                 // request line and fields
  std::size_t io_threads = 2;      // threads kept free of handlers to run the I/O loop
  std::size_t max_handlers = 256;  // handlers running at once; a request beyond is answered 503
  // Body bytes read before the handler runs, by method and escaped path; capped by
  // max_read_ahead; absent or 0: the handler reads it all. A body that does not arrive within
  // read_timeout is answered 408 without running a handler.
  std::function<std::size_t(std::string_view method, std::string_view path)> read_ahead;
  std::size_t max_read_ahead = (std::size_t{1} << 20) + 1;  // 1 MiB, and one byte to tell "more"
};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  ~Server();  // stops at once if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("127.0.0.1:8080", "0.0.0.0:80", "[::1]:0", ":8080").
  Status listen(const std::string& address);
  // The bound address, with the actual port when 0 was asked for.
  std::string address() const;
  // Serves until shutdown() stops it, then returns success; other failures are errors.
  Status serve();
  // Stops accepting, closes idle connections and lets active requests finish. At the
  // deadline it drops what is left and fails with ErrorKind::timeout.
  Status shutdown(std::chrono::milliseconds deadline);
  // Fires when shutdown begins.
  std::stop_token stopping() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vost::httpserver
