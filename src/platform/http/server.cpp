// Connection handling on Asio: accepting, waiting for and parsing request headers, time-outs
// and shutdown.
//
// A small request body is read on the loop before a handler slot is taken, so a client that
// sends it slowly costs a buffer, not a thread or a slot; what a handler leaves unread is
// swallowed there too, after its slot is free. Handlers run inline on the loop thread that
// parsed the header and use the socket with blocking calls until the response is done, so
// quick handlers cost no hand-off between threads. When every loop thread has been inside a handler for a few milliseconds, a
// watcher adds a thread; so a handler that blocks for a long time (store, SSH, long poll,
// event stream) holds one thread and nothing else. Added threads leave once they are not
// needed. At most max_handlers run at once and one thread more keeps the loop going, so a
// request beyond the cap is answered 503 at once instead of queueing without end.
#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/errorlog.hpp"
#include "platform/http/hangup.hpp"
#include "platform/http/wire.hpp"

namespace vost::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// Unread request body the server swallows to keep a connection alive.
constexpr std::size_t max_drain = 256 * 1024;
constexpr auto linger_time = std::chrono::milliseconds(500);
// How long every loop thread may be inside a handler before the watcher adds one.
constexpr auto saturation_grace = std::chrono::milliseconds(5);
// How often the watcher looks while no handler runs.
constexpr auto idle_watch = std::chrono::milliseconds(100);

using Parser = bhttp::request_parser<bhttp::buffer_body>;

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Result<tcp::endpoint> parse_listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
    return fail("invalid port");
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  if (aec) return fail("invalid IP address");
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

// Only "chunked" is understood as a transfer coding. Anything else would leave the body's
// bytes to be read as the next request, so such a request is refused.
bool framing_understood(const bhttp::request_parser<bhttp::buffer_body>::value_type& msg) {
  auto codings = msg.equal_range(bhttp::field::transfer_encoding);
  std::size_t count = 0;
  for (auto it = codings.first; it != codings.second; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (++count > 1 || !iequals(v, "chunked")) return false;
  }
  return true;
}

void split_target(const std::string& target, std::string& path, std::string& query) {
  std::string_view t = target;
  if (!t.starts_with('/')) {
    // absolute-form: drop scheme and authority
    auto scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  auto q = t.find('?');
  path.assign(t.substr(0, q));
  if (q != std::string_view::npos) query.assign(t.substr(q + 1));
}

}  // namespace

struct Connection;

struct Server::Impl {
  Impl(Handler h, Options o)
      : handler(std::move(h)), options(o), accept_strand(asio::make_strand(io)) {
    if (options.max_handlers == 0) options.max_handlers = 1;
    if (options.io_threads == 0) options.io_threads = 1;
    if (options.io_threads > options.max_handlers + 1) options.io_threads = options.max_handlers + 1;
    abort_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (abort_fd >= 0) ::close(abort_fd);
  }

  void accept();
  void on_accept(boost::system::error_code ec, tcp::socket socket);
  void abort_all() {
    if (abort_fd >= 0) {
      std::uint64_t one = 1;
      (void)!::write(abort_fd, &one, sizeof one);
    }
  }

  Handler handler;
  Options options;
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::string bound;
  int abort_fd = -1;
  std::stop_source stop;
  HangupWatch hangups;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> running{false};

  std::mutex mu;
  std::condition_variable changed;
  std::unordered_set<std::shared_ptr<Connection>> conns;  // open connections
  std::vector<std::shared_ptr<Connection>> snapshot();

  // Threads running the loop, and how many of them are inside a handler.
  std::mutex threads_mu;
  std::condition_variable threads_changed;
  std::atomic<std::size_t> threads_total{0};  // changed under threads_mu
  std::atomic<std::size_t> threads_busy{0};
  bool stopped = false;  // the loop was stopped; guarded by threads_mu
  bool watcher = false;  // the watcher thread runs
  void run_thread();
  void watch_threads();
  void stop_loop() {
    io.stop();
    std::lock_guard lock(threads_mu);
    stopped = true;
    threads_changed.notify_all();
  }
  // Claims a handler slot; false when max_handlers already run.
  bool enter_handler();
  void leave_handler();
  bool wait_threads(std::chrono::milliseconds timeout);
};

// One client connection, serialised by its strand; while a handler runs, the thread running
// it is the only one touching the connection.
struct Connection : std::enable_shared_from_this<Connection>, BodyReader {
  enum class Phase { waiting, header, body, handler, lingering, closed };

  Connection(Server::Impl& s, tcp::socket sock)
      : srv(s), socket(std::move(sock)), timer(socket.get_executor()) {}

  void start() {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    auto ep = socket.remote_endpoint(ec);
    remote = ec ? std::string() : endpoint_text(ep);
    begin_request(true);
  }

  // --- I/O thread side -------------------------------------------------------------

  // Deadlines move on every request, but the timer is only reset when a deadline comes
  // earlier than its pending expiry; a wait that ends early re-arms for the current one.
  void arm(std::chrono::milliseconds d) { arm_at(SteadyClock::now() + d); }
  void arm_at(SteadyClock::time_point at) {
    deadline = at;
    if (deadline < timer_at) start_timer();
  }
  void disarm() { deadline = SteadyClock::time_point::max(); }
  void start_timer() {
    timer_at = deadline;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_timer(ec); });
  }
  void on_timer(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || phase == Phase::closed) return;
    timer_at = SteadyClock::time_point::max();
    if (deadline == SteadyClock::time_point::max()) return;
    if (SteadyClock::now() >= deadline) {
      if (phase == Phase::body && !draining) return body_timed_out();
      return close();
    }
    start_timer();
  }

  void begin_request(bool first) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(srv.options.max_header_bytes + 1));
    parser->body_limit(boost::none);
    if (first || buffer.size() > 0) {
      phase = Phase::header;
      started = SteadyClock::now();
      arm(srv.options.read_header_timeout);
      // Pipelined bytes: parse from the loop, not from inside the previous request.
      if (buffer.size() > 0) return asio::post(socket.get_executor(), [self = shared_from_this()] { self->parse(); });
    } else {
      phase = Phase::waiting;
      arm(srv.options.idle_timeout);
    }
    read();
  }

  void read() {
    socket.async_read_some(buffer.prepare(read_chunk),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                             self->on_read(ec, n);
                           });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (phase == Phase::closed) return;
    if (ec) return close();
    buffer.commit(n);
    if (phase == Phase::waiting) {
      phase = Phase::header;
      started = SteadyClock::now();
      arm(srv.options.read_header_timeout);
    }
    parse();
  }

  void parse() {
    boost::system::error_code ec;
    auto used = parser->put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return read();
    if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
    if (ec) return refuse(400, "Bad Request");
    if (!parser->is_header_done()) return read();
    dispatch();
  }

  void refuse(int status, std::string_view text) {
    phase = Phase::lingering;
    std::string body = std::to_string(status) + " " + std::string(text);
    refusal = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    arm(srv.options.write_timeout);
    asio::async_write(socket, asio::buffer(refusal),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->linger();
                      });
  }

  // The body being read ahead did not arrive in time: no handler will see it.
  void body_timed_out() {
    boost::system::error_code ec;
    socket.cancel(ec);
    refuse(408, "Request Timeout");
  }

  void dispatch() {
    disarm();
    draining = false;
    if (!framing_understood(parser->get())) return refuse(400, "Bad Request");
    ahead.clear();
    ahead_used = 0;
    continue_early = false;
    ahead_limit = read_ahead_limit();
    if (ahead_limit == 0 || parser->is_done()) return run_handler();
    phase = Phase::body;
    arm_at(started + srv.options.read_timeout);
    auto& msg = parser->get();
    auto expect = msg[bhttp::field::expect];
    if (msg.version() >= 11 && iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      continue_early = true;
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket, asio::buffer(go_on.data(), go_on.size()),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          if (self->phase != Phase::body) return;
                          if (ec) return self->close();
                          self->read_ahead();
                        });
      return;
    }
    read_ahead();
  }

  std::size_t read_ahead_limit() const {
    auto cap = srv.options.max_read_ahead;
    if (!srv.options.read_ahead) return 0;
    auto& msg = parser->get();
    std::string target(msg.target()), path, query;
    split_target(target, path, query);
    auto method = msg.method_string();
    return std::min(cap, srv.options.read_ahead(std::string_view(method.data(), method.size()), path));
  }

  // Moves received body bytes into the read-ahead buffer (or discards them) until it holds
  // limit bytes or the received bytes run out. False when the body is malformed.
  bool take_body(std::size_t limit, bool discard) {
    while (buffer.size() > 0 && !parser->is_done() && ahead.size() < limit) {
      auto old = ahead.size();
      auto room = std::min(limit - old, read_chunk);
      ahead.resize(old + room);
      auto& body = parser->get().body();
      body.data = ahead.data() + old;
      body.size = room;
      body.more = true;
      boost::system::error_code ec;
      auto used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      ahead.resize(old + room - body.size);
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) return false;
      if (discard) {
        drained += ahead.size();
        ahead.clear();
      }
      if (used == 0) break;
    }
    return true;
  }

  void read_ahead() {
    if (!take_body(ahead_limit, false)) return refuse(400, "Bad Request");
    if (parser->is_done() || ahead.size() >= ahead_limit) {
      disarm();
      return run_handler();
    }
    read_body_more(&Connection::read_ahead);
  }

  // Receives more body bytes on the loop, then goes on with next.
  void read_body_more(void (Connection::*next)()) {
    socket.async_read_some(buffer.prepare(read_chunk),
                           [self = shared_from_this(), next](boost::system::error_code ec, std::size_t n) {
                             if (self->phase != Phase::body) return;
                             if (ec) return self->close();
                             self->buffer.commit(n);
                             ((*self).*next)();
                           });
  }

  void run_handler() {
    if (!srv.enter_handler()) return refuse(503, "Service Unavailable");
    phase = Phase::handler;
    bool keep = run_one();
    srv.leave_handler();
    after_handler(keep);
  }

  // Swallows what the handler left of a short body, on the loop, so the connection can
  // carry the next request; a longer one ends the connection.
  void drain_rest() {
    ahead.clear();
    if (!take_body(read_chunk, true)) return close();
    if (drained > max_drain) return linger();
    if (parser->is_done()) {
      disarm();
      return begin_request(false);
    }
    read_body_more(&Connection::drain_rest);
  }

  // Half-closes and reads what the client still sends, so that the final response is not
  // destroyed by a reset.
  void linger() {
    phase = Phase::lingering;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    arm(linger_time);
    drain_linger();
  }

  void drain_linger() {
    buffer.clear();
    socket.async_read_some(buffer.prepare(read_chunk),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             if (ec || self->phase == Phase::closed) return self->close();
                             self->drain_linger();
                           });
  }

  void close() {
    if (phase == Phase::closed) return;
    phase = Phase::closed;
    disarm();
    timer.cancel();
    boost::system::error_code ec;
    socket.close(ec);
    auto self = shared_from_this();
    std::lock_guard lock(srv.mu);
    srv.conns.erase(self);
    srv.changed.notify_all();
  }

  // Shutdown began: connections that wait for a request end now; the others end after
  // their current request.
  void on_shutdown() {
    if (phase == Phase::waiting) return close();
    if (phase == Phase::header && buffer.size() == 0 && requests == 0) return close();
  }

  void after_handler(bool keep) {
    if (phase == Phase::closed) return;
    if (srv.shutting_down.load()) keep = false;
    if (!keep) return aborted ? close() : linger();
    if (large_body && buffer.size() == 0) {
      buffer.shrink_to_fit();
      large_body = false;
    }
    if (ahead.capacity() > read_chunk) std::string().swap(ahead);
    if (!parser->is_done()) {
      phase = Phase::body;
      draining = true;
      drained = 0;
      arm(srv.options.read_timeout);
      return drain_rest();
    }
    begin_request(false);
  }

  // --- handler thread side ---------------------------------------------------------

  bool run_one();

  Result<std::size_t> read(char* dst, std::size_t n) override;
  Status clear_read_deadline(std::chrono::milliseconds idle) override;
  wire::Deadline next_read_deadline() const {
    return read_idle.count() > 0 ? SteadyClock::now() + read_idle : read_deadline;
  }

  Server::Impl& srv;
  tcp::socket socket;
  asio::steady_timer timer;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  SteadyClock::time_point timer_at = SteadyClock::time_point::max();  // pending expiry
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  Phase phase = Phase::header;
  std::string remote;
  std::string refusal;
  SteadyClock::time_point started;
  std::size_t requests = 0;
  bool large_body = false;
  bool aborted = false;
  // Body read before the handler ran, and how much of it the handler has taken.
  std::string ahead;
  std::size_t ahead_used = 0;
  std::size_t ahead_limit = 0;
  std::size_t drained = 0;
  bool draining = false;  // swallowing the rest of a body after the handler
  bool continue_early = false;  // "100 Continue" went out before the body was read ahead

  // State of the running request, touched by its handler thread only.
  wire::Socket wsock;
  wire::Writer* writer = nullptr;
  wire::Deadline read_deadline{};
  std::chrono::milliseconds read_idle{0};  // set when the handler lifted the body deadline
  bool body_done = false;
  bool body_failed = false;
  bool expect_continue = false;
  bool continue_sent = false;
  std::uint64_t body_bytes = 0;
};

Result<std::size_t> Connection::read(char* dst, std::size_t n) {
  if (body_failed) return fail("http: request body unavailable");
  if (body_done || n == 0) return std::size_t{0};
  if (ahead_used < ahead.size()) {
    auto got = std::min(n, ahead.size() - ahead_used);
    std::memcpy(dst, ahead.data() + ahead_used, got);
    ahead_used += got;
    body_bytes += got;
    return got;
  }
  if (parser->is_done()) {
    body_done = true;
    return std::size_t{0};
  }
  if (expect_continue && !continue_sent) {
    continue_sent = true;
    if (auto st = wire::send_all(wsock, "HTTP/1.1 100 Continue\r\n\r\n", next_read_deadline()); !st) {
      body_failed = true;
      return fail(st.error());
    }
  }
  for (;;) {
    if (buffer.size() > 0) {
      auto& body = parser->get().body();
      body.data = dst;
      body.size = n;
      body.more = true;
      boost::system::error_code ec;
      auto used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = n - body.size;
      if (parser->is_done()) {
        body_done = true;
        // A body read without a deadline may have taken far longer than the write deadline:
        // the answer's time starts now.
        if (read_idle.count() > 0 && writer)
          writer->extend_deadline(SteadyClock::now() + srv.options.write_timeout);
      }
      if (ec && ec != bhttp::error::need_more) {
        body_failed = true;
        return fail("http: invalid request body");
      }
      if (got > 0) {
        body_bytes += got;
        if (body_bytes > read_chunk) large_body = true;
        return got;
      }
      if (body_done) return std::size_t{0};
      if (used > 0) continue;
    }
    auto space = buffer.prepare(read_chunk);
    auto r = wire::recv_some(wsock, static_cast<char*>(space.data()), space.size(), next_read_deadline());
    if (!r) {
      body_failed = true;
      if (r.error().is(ErrorKind::timeout)) return fail("http: request body read timed out", ErrorKind::timeout);
      return fail(r.error());
    }
    if (*r == 0) {
      body_failed = true;
      return fail("http: unexpected end of request body");
    }
    buffer.commit(*r);
  }
}

Status Connection::clear_read_deadline(std::chrono::milliseconds idle) {
  if (idle.count() <= 0) return fail("http: idle read time-out must be positive", ErrorKind::invalid);
  read_idle = idle;
  return {};
}

bool Connection::run_one() {
  auto& msg = parser->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  split_target(req.target, req.path, req.query);
  req.version = msg.version() >= 11 ? 11 : 10;
  for (auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.host = std::string(msg[bhttp::field::host]);
  req.remote_address = remote;
  // The request's own stop: fired by a hang-up of this client or by the server's shutdown.
  std::stop_source stop;
  std::stop_callback on_shutdown(srv.stop.get_token(), [&stop] { stop.request_stop(); });
  req.stop = stop.get_token();
  if (parser->chunked()) {
    req.content_length = -1;
  } else if (auto len = parser->content_length()) {
    req.content_length = static_cast<std::int64_t>(*len);
  } else {
    req.content_length = 0;
  }
  req.set_body(this);

  wsock = {socket.native_handle(), srv.abort_fd};
  read_deadline = started + srv.options.read_timeout;
  read_idle = std::chrono::milliseconds(0);
  body_done = parser->is_done() && ahead.empty();
  body_failed = false;
  body_bytes = 0;
  continue_sent = continue_early;
  expect_continue = req.version == 11 && iequals(req.headers.get("Expect"), "100-continue");

  bool keep_alive = parser->keep_alive() && !srv.shutting_down.load();
  wire::Writer w(wsock, {req.version, req.method == "HEAD", keep_alive},
                 SteadyClock::now() + srv.options.write_timeout);
  // A client still waiting for "100 Continue" would send its body after our response.
  w.set_before_header([this](wire::Writer& out) {
    if (!body_done && expect_continue && !continue_sent) out.close_after();
    if (srv.shutting_down.load()) out.close_after();
  });

  bool keep = false;
  aborted = false;
  writer = &w;
  auto watched = srv.hangups.watch(socket.native_handle(), stop);
  auto fault = [&](std::string what) {
    aborted = true;  // the handler failed abnormally: the response is cut off
    errorlog::Report("http: handler failed", Error{"http: handler exception: " + what}, w.headers().get("X-Request-ID"));
  };
  try {
    srv.handler(req, w);
    auto st = w.finish();
    // A body the handler left unread is swallowed after the slot is free (after_handler).
    keep = st && !w.must_close() && !body_failed;
    if (w.aborted()) aborted = true;  // closed at once: no lingering half-close
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown");
  }
  srv.hangups.unwatch(watched);
  writer = nullptr;
  wsock = {};
  ++requests;
  return keep;
}

void Server::Impl::accept() {
  acceptor->async_accept(asio::make_strand(io), asio::bind_executor(accept_strand, [this](auto ec, tcp::socket s) {
                           on_accept(ec, std::move(s));
                         }));
}

void Server::Impl::on_accept(boost::system::error_code ec, tcp::socket socket) {
  if (shutting_down.load() || !acceptor || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or a transient failure: try again shortly instead of spinning.
    accept_retry.emplace(accept_strand);
    accept_retry->expires_after(std::chrono::milliseconds(50));
    accept_retry->async_wait([this](boost::system::error_code wec) {
      if (!wec) accept();
    });
    return;
  }
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  {
    std::lock_guard lock(mu);
    conns.insert(c);
  }
  asio::post(c->socket.get_executor(), [c] { c->start(); });
  accept();
}

std::vector<std::shared_ptr<Connection>> Server::Impl::snapshot() {
  std::lock_guard lock(mu);
  return {conns.begin(), conns.end()};
}

Server::Server(Handler handler, Options options) : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

void Server::Impl::run_thread() {
  for (;;) {
    std::size_t ran = io.run_one();
    if (io.stopped() || ran == 0) break;
    // More threads free than the base set: this one is surplus.
    if (threads_total.load() - threads_busy.load() > options.io_threads) {
      std::lock_guard lock(threads_mu);
      if (threads_total.load() - threads_busy.load() > options.io_threads) break;
    }
  }
  std::lock_guard lock(threads_mu);
  --threads_total;
  threads_changed.notify_all();
}

// Adds a loop thread whenever every one has been busy in handlers across the grace period,
// and keeps adding while that lasts.
void Server::Impl::watch_threads() {
  std::unique_lock lock(threads_mu);
  bool saturated = false;
  while (!stopped) {
    auto pause = saturated ? saturation_grace / 5 : threads_busy.load() > 0 ? saturation_grace : idle_watch;
    threads_changed.wait_for(lock, pause, [&] { return stopped; });
    if (stopped) break;
    bool now = threads_busy.load() >= threads_total.load();
    // One thread beyond the handler cap keeps the loop answering while every slot is taken.
    if (now && saturated && threads_total.load() < options.max_handlers + 1) {
      ++threads_total;
      try {
        std::thread([this] { run_thread(); }).detach();
      } catch (...) {
        --threads_total;  // out of threads: the running ones carry on
      }
    }
    saturated = now;
  }
  watcher = false;
  threads_changed.notify_all();
}

bool Server::Impl::enter_handler() {
  std::size_t busy = threads_busy.load();
  do {
    if (busy >= options.max_handlers) return false;
  } while (!threads_busy.compare_exchange_weak(busy, busy + 1));
  return true;
}

void Server::Impl::leave_handler() { --threads_busy; }

bool Server::Impl::wait_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(threads_mu);
  return threads_changed.wait_for(lock, timeout, [&] { return threads_total == 0 && !watcher; });
}

Server::~Server() {
  impl_->shutting_down = true;
  impl_->stop.request_stop();
  impl_->abort_all();
  impl_->stop_loop();
  // A handler that ignores the stop token may still be running: leave everything it can
  // reach alive rather than destroy it underneath.
  if (!impl_->wait_threads(std::chrono::seconds(2))) (void)impl_.release();
}

Status Server::listen(const std::string& address) {
  auto ep = parse_listen(address);
  if (!ep) return fail("listen tcp " + address + ": " + ep.error().message);
  tcp::acceptor a(impl_->accept_strand);
  boost::system::error_code ec;
  a.open(ep->protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(*ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + address + ": " + ec.message());
  impl_->bound = endpoint_text(a.local_endpoint(ec));
  impl_->acceptor.emplace(std::move(a));
  return {};
}

std::string Server::address() const { return impl_->bound; }

std::stop_token Server::stopping() const { return impl_->stop.get_token(); }

Status Server::serve() {
  if (!impl_->acceptor) return fail("http server: not listening");
  if (impl_->shutting_down.load()) return {};
  auto guard = asio::make_work_guard(impl_->io);
  asio::post(impl_->accept_strand, [s = impl_.get()] { s->accept(); });
  impl_->running = true;
  {
    std::lock_guard lock(impl_->threads_mu);
    impl_->threads_total += impl_->options.io_threads;
    impl_->watcher = true;
  }
  // The caller only waits: a handler stuck past the shutdown deadline must not keep serve()
  // from returning. Detached threads hold the Impl, never the Server, which may be gone.
  Impl* s = impl_.get();
  for (std::size_t i = 0; i < s->options.io_threads; ++i) std::thread([s] { s->run_thread(); }).detach();
  std::thread([s] { s->watch_threads(); }).detach();
  {
    std::unique_lock lock(impl_->threads_mu);
    impl_->threads_changed.wait(lock, [&] { return impl_->stopped; });
  }
  impl_->running = false;
  return {};
}

Status Server::shutdown(std::chrono::milliseconds deadline) {
  auto& s = *impl_;
  auto until = SteadyClock::now() + deadline;
  s.shutting_down = true;
  s.stop.request_stop();
  asio::post(s.accept_strand, [&s] {
    boost::system::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
    if (s.accept_retry) s.accept_retry->cancel();
  });
  for (auto& c : s.snapshot()) asio::post(c->socket.get_executor(), [c] { c->on_shutdown(); });

  bool drained;
  {
    std::unique_lock lock(s.mu);
    drained = s.changed.wait_until(lock, until, [&] { return s.conns.empty() || !s.running.load(); });
  }
  if (!drained) {
    // Closing sockets does not wake a handler waiting on its own timer: abandon the
    // handlers' I/O and stop the loop.
    s.abort_all();
    s.stop_loop();
    return fail("http server shutdown: deadline exceeded", ErrorKind::timeout);
  }
  s.stop_loop();
  return {};
}

}  // namespace vost::httpserver
