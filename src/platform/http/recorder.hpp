#pragma once
// In-memory response writer for handler tests: records what a handler wrote.
#include <string>

#include "platform/http/http.hpp"

namespace vost::httpserver {

class Recorder : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void write_header(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }
  Result<std::size_t> write(std::string_view bytes) override {
    if (status_ == 0) write_header(200);
    body += bytes;
    return bytes.size();
  }
  Status flush() override {
    if (status_ == 0) write_header(200);
    ++flushes;
    return {};
  }
  Status clear_write_deadline() override {
    deadline_cleared = true;
    return {};
  }
  void abort() override { aborted = true; }

  // The status as sent; 200 when the handler wrote nothing.
  int status() const { return status_ == 0 ? 200 : status_; }
  // Headers as they were when the status went out (or now, if it has not).
  const Headers& sent() const { return status_ == 0 ? headers_ : sent_; }
  std::string_view header(std::string_view name) const { return sent().get(name); }

  std::string body;
  int flushes = 0;
  bool deadline_cleared = false;
  bool aborted = false;

 private:
  Headers headers_;
  Headers sent_;
  int status_ = 0;
};

// A request for handler tests.
inline void MakeRequest(Request& r, std::string method, std::string target, std::string body = {},
                        StringBody* holder = nullptr) {
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  r.host = "console.test";
  r.remote_address = "127.0.0.1:40000";
  r.content_length = static_cast<std::int64_t>(body.size());
  if (holder) {
    *holder = StringBody(std::move(body));
    r.set_body(holder);
  }
}

}  // namespace vost::httpserver
