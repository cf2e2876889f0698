#pragma once
// Blocking socket I/O with deadlines for handler threads, and the response writer that
// frames a response onto the socket. Internal to the server.
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/error.hpp"

namespace vost::httpserver::wire {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline no_deadline = Deadline::max();

// A connection's socket as seen from the handler thread. abort_fd becomes readable when the
// server gives up on its connections; every wait watches it.
struct Socket {
  int fd = -1;
  int abort_fd = -1;
};

// Waits until fd is ready for events (POLLIN/POLLOUT). Errors: timeout, cancelled (aborted).
Status wait(const Socket& s, short events, Deadline deadline);
// Sends every byte of the vectors.
Status send_all(const Socket& s, std::span<iovec> iov, Deadline deadline);
Status send_all(const Socket& s, std::string_view bytes, Deadline deadline);
// Receives at most n bytes; 0 at end of stream.
Result<std::size_t> recv_some(const Socket& s, char* dst, std::size_t n, Deadline deadline);

// "Date" header value for now, cached per second.
std::string_view http_date();

struct ResponseSettings {
  int version = 11;           // of the request
  bool head = false;          // HEAD: headers only
  bool keep_alive = true;     // the client allows keep-alive and the server is not closing
};

class Writer : public ResponseWriter {
 public:
  Writer(Socket socket, ResponseSettings settings, Deadline deadline);

  Headers& headers() override { return headers_; }
  void write_header(int status) override;
  Result<std::size_t> write(std::string_view bytes) override;
  Status flush() override;
  Status clear_write_deadline() override;
  Status idle_write_deadline(std::chrono::milliseconds idle) override;
  void abort() override;
  // Moves the write deadline to d unless the handler lifted it.
  void extend_deadline(Deadline d) {
    if (deadline_ != no_deadline) deadline_ = d;
  }

  // Completes the response after the handler returned.
  Status finish();
  // True once any part of the response has gone out.
  bool started() const { return header_sent_; }
  // The connection cannot carry another request after this response.
  bool must_close() const { return close_ || broken_; }
  // The handler gave up on the response: the connection must be dropped, not ended.
  bool aborted() const { return aborted_; }
  // Called before the header goes out when the request body cannot be left behind.
  void close_after() { close_ = true; }
  void set_before_header(std::function<void(Writer&)> hook) { before_header_ = std::move(hook); }

 private:
  Status send(bool final);
  void compose_header(std::string& out, bool final);
  bool body_allowed() const;

  Socket socket_;
  ResponseSettings settings_;
  Deadline deadline_;
  std::chrono::milliseconds write_idle_{0};  // set when the handler asked for an idle bound
  Headers headers_;
  std::function<void(Writer&)> before_header_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  long long declared_ = -1;  // "Content-Length" set by the handler
  long long written_ = 0;    // body bytes accepted from the handler
  std::string pending_;
};

}  // namespace vost::httpserver::wire
