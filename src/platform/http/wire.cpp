/*
 * Blocking socket I/O with deadlines and the response Writer that frames a handler's output. wait
 * polls the socket together with abort_fd, and send_all and recv_some fall back to it whenever the
 * socket would block. Writer keeps body bytes in pending_ until 64 KiB build up, a flush, or
 * finish; the first send composes the header from the headers, status and counts known at that
 * moment. So header fields must be set before that first send, and finish supplies the closing
 * chunk or the computed length.
 */
#include "platform/http/wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

namespace vost::httpserver::wire {

namespace {

// Once write has buffered this many bytes it sends them; smaller writes wait for flush or finish.
constexpr std::size_t flush_threshold = 64 * 1024;

// Turns a deadline into a poll timeout: -1 waits forever and 0 means expired. The added
// millisecond keeps truncation from waking poll just before the deadline: 2.7 ms left becomes 2,
// so poll gets 3. The cap keeps the value in an int, and wait simply polls again after it.
int remaining_ms(Deadline deadline) {
  if (deadline == no_deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count()) + 1;
}

// Built at compile time: true only for HTTP token characters, so every other byte, non-ASCII
// included, is false.
constexpr auto token_table = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// compose_header drops any field whose name fails this check instead of sending it.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!token_table[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Header values never carry line breaks onto the wire.
void append_value(std::string& out, std::string_view value) {
  // A clean value is appended in one step; otherwise it is copied byte by byte with CR, LF and NUL
  // turned into spaces, so one value can never become two header lines.
  bool clean = true;
  for (char c : value) clean &= (c != '\r' && c != '\n' && c != '\0');
  if (clean) {
    out += value;
    return;
  }
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

// Only a whole non-negative decimal passes: "", "12x", "-1", "+5" and overflow all fail, which
// leaves declared_ at -1.
bool parse_length(std::string_view text, long long& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= 0;
}

}  // namespace

// abort_fd is watched only when set. If it fires in the same round as the socket, the abort wins.
// EINTR and a poll time-out both loop, so the deadline is recomputed each round.
Status wait(const Socket& s, short events, Deadline deadline) {
  for (;;) {
    int ms = remaining_ms(deadline);
    if (ms == 0) return fail("http: i/o timeout", ErrorKind::timeout);
    pollfd fds[2] = {{s.fd, events, 0}, {s.abort_fd, POLLIN, 0}};
    int r = ::poll(fds, s.abort_fd >= 0 ? 2 : 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("http: poll: ") + std::strerror(errno));
    }
    if (r == 0) continue;  // re-checks the deadline
    if (s.abort_fd >= 0 && fds[1].revents) return fail("http: server stopped", ErrorKind::cancelled);
    // POLLERR or POLLHUP count as ready too, so the next send or recv reports the real error.
    if (fds[0].revents) return {};
  }
}

// Sends at most 64 entries per sendmsg and edits the caller's iovecs as bytes leave. MSG_NOSIGNAL
// makes a closed peer an EPIPE error instead of a SIGPIPE.
Status send_all(const Socket& s, std::span<iovec> iov, Deadline deadline) {
  std::size_t i = 0;
  while (i < iov.size()) {
    if (iov[i].iov_len == 0) {
      ++i;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[i];
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - i, 64);
    ssize_t n = ::sendmsg(s.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = wait(s, POLLOUT, deadline); !st) return st;
        continue;
      }
      return fail(std::string("http: write: ") + std::strerror(errno));
    }
    // Example: entries of 10 and 20 bytes with n = 15 zero the first and move the second to base+5
    // with 15 left.
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && i < iov.size()) {
      if (left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        iov[i].iov_len = 0;
        ++i;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return {};
}

Status send_all(const Socket& s, std::string_view bytes, Deadline deadline) {
  iovec v{const_cast<char*>(bytes.data()), bytes.size()};
  return send_all(s, std::span<iovec>(&v, 1), deadline);
}

// One recv's worth of bytes, 0 when the peer closed; it waits only when the socket would block.
Result<std::size_t> recv_some(const Socket& s, char* dst, std::size_t n, Deadline deadline) {
  for (;;) {
    ssize_t r = ::recv(s.fd, dst, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait(s, POLLIN, deadline); !st) return fail(st.error());
      continue;
    }
    return fail(std::string("http: read: ") + std::strerror(errno));
  }
}

// The buffer is per thread and reformatted only when the second changes, so the view lasts until
// this thread calls again in a later second.
std::string_view http_date() {
  thread_local std::time_t cached_at = 0;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return text;
}

Writer::Writer(Socket socket, ResponseSettings settings, Deadline deadline)
    : socket_(socket), settings_(settings), deadline_(deadline) {
  close_ = !settings.keep_alive;
}

bool Writer::body_allowed() const {
  if (settings_.head) return false;
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

// Only the first call counts, whether explicit or made by write, flush or finish; a code outside
// 100..999 becomes 500. Content-Length and Connection are read here once, and compose_header drops
// those fields, so changing them afterwards has no effect.
void Writer::write_header(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
  long long n;
  if (parse_length(headers_.get("Content-Length"), n)) declared_ = n;
  if (iequals(headers_.get("Connection"), "close")) close_ = true;
}

// For HEAD, 1xx, 204 and 304 the bytes are counted but never stored.
Result<std::size_t> Writer::write(std::string_view bytes) {
  if (broken_) return fail("http: connection broken");
  if (status_ == 0) write_header(200);
  if (!body_allowed()) {
    written_ += static_cast<long long>(bytes.size());  // HEAD still learns the length
    return bytes.size();
  }
  // Example: declared 10, written 8, a 5-byte write keeps 2 bytes, sets written_ to 10 and fails.
  if (declared_ >= 0 && written_ + static_cast<long long>(bytes.size()) > declared_) {
    auto room = static_cast<std::size_t>(declared_ - written_);
    pending_.append(bytes.substr(0, room));
    written_ += static_cast<long long>(room);
    return fail("http: wrote more than the declared Content-Length");
  }
  pending_.append(bytes);
  written_ += static_cast<long long>(bytes.size());
  if (pending_.size() >= flush_threshold) {
    // A failed send has already set broken_, so later writes fail at once.
    if (auto st = send(false); !st) return fail(st.error());
  }
  return bytes.size();
}

Status Writer::flush() {
  if (broken_) return fail("http: connection broken");
  if (status_ == 0) write_header(200);
  return send(false);
}

Status Writer::clear_write_deadline() {
  deadline_ = no_deadline;
  write_idle_ = std::chrono::milliseconds(0);
  return {};
}

// Each send then gets its own deadline of now plus idle, so a slow but steady client keeps going
// while a stalled one fails.
Status Writer::idle_write_deadline(std::chrono::milliseconds idle) {
  if (idle.count() <= 0) return fail("http: idle write time-out must be positive", ErrorKind::invalid);
  deadline_ = no_deadline;
  write_idle_ = idle;
  return {};
}

// Later write, flush and finish fail, and the server reads aborted() to drop the connection
// instead of ending the response.
void Writer::abort() {
  aborted_ = true;
  broken_ = true;
  pending_.clear();
}

// If nothing went out before this call and no length was declared, compose_header takes written_
// as the Content-Length instead of choosing chunking.
Status Writer::finish() {
  if (broken_) return fail("http: connection broken");
  if (status_ == 0) write_header(200);
  auto st = send(true);
  // The client waits for bytes that will never come: the connection cannot be reused.
  if (declared_ >= 0 && body_allowed() && written_ < declared_) close_ = true;
  return st;
}

// The hook runs first so it can still change headers or call close_after before anything is
// composed.
void Writer::compose_header(std::string& out, bool final) {
  if (before_header_) before_header_(*this);
  out.reserve(256 + headers_.fields().size() * 48);
  out += "HTTP/1.1 ";
  char code[8];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status_);
  (void)ec;
  out.append(code, end);
  out += ' ';
  out += status_text(status_);
  out += "\r\n";
  bool has_date = false;
  for (auto& f : headers_.fields()) {
    if (!valid_name(f.name)) continue;
    if (iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding") || iequals(f.name, "Connection"))
      continue;
    if (iequals(f.name, "Date")) has_date = true;
    out += f.name;
    out += ": ";
    append_value(out, f.value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += http_date();
    out += "\r\n";
  }
  bool no_body_status = (status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304;
  // Length comes from a declared value, else on the final send from written_. For HEAD, a handler
  // that wrote nothing gets no length, since 0 would misstate the resource.
  long long length = -1;
  if (declared_ >= 0 && !no_body_status) {
    length = declared_;
  } else if (final && !no_body_status && (!settings_.head || written_ > 0)) {
    length = written_;
  }
  if (length >= 0) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  } else if (!no_body_status && !settings_.head) {
    if (settings_.version >= 11) {
      chunked_ = true;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      close_ = true;  // HTTP/1.0 without a length: the end of the connection ends the body
    }
  }
  // HTTP/1.1 keeps the connection by default, while HTTP/1.0 needs keep-alive stated.
  if (close_) {
    out += "Connection: close\r\n";
  } else if (settings_.version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Gathers up to five pieces: the header once, then the chunk size line, data and CRLF, or raw
// data, and finally the terminating chunk. Nothing pending means no chunk, since an empty chunk
// would end the body.
Status Writer::send(bool final) {
  std::string head;
  if (!header_sent_) compose_header(head, final);
  char size_line[24];
  std::size_t size_len = 0;
  iovec iov[5];
  std::size_t k = 0;
  if (!head.empty()) iov[k++] = {head.data(), head.size()};
  if (chunked_ && !pending_.empty()) {
    // Hex size: 65536 pending bytes give "10000\r\n", well inside the 24-byte buffer.
    auto [end, ec] = std::to_chars(size_line, size_line + 16, pending_.size(), 16);
    (void)ec;
    end[0] = '\r';
    end[1] = '\n';
    size_len = static_cast<std::size_t>(end + 2 - size_line);
    iov[k++] = {size_line, size_len};
    iov[k++] = {pending_.data(), pending_.size()};
    iov[k++] = {const_cast<char*>("\r\n"), 2};
  } else if (!pending_.empty()) {
    iov[k++] = {pending_.data(), pending_.size()};
  }
  if (final && chunked_) iov[k++] = {const_cast<char*>("0\r\n\r\n"), 5};
  // Marked sent before the attempt, so a failed send never composes the header a second time.
  header_sent_ = true;
  if (k == 0) return {};
  const Deadline deadline = write_idle_.count() > 0 ? std::chrono::steady_clock::now() + write_idle_ : deadline_;
  auto st = send_all(socket_, std::span<iovec>(iov, k), deadline);
  // Cleared even on failure, so a broken writer holds no stale bytes.
  pending_.clear();
  if (!st) broken_ = true;
  return st;
}

}  // namespace vost::httpserver::wire
