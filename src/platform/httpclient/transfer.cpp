/*
 * Sends one HTTPS request through libcurl's multi interface and follows redirects itself, keeping
 * every hop on the first URL's host and port. begin checks the request, fills a State, takes a
 * Slot from the client's pool and calls start. start loops over hops: setup configures the easy
 * handle and clears the per-hop fields, drive runs libcurl until a condition holds, and conclude
 * turns the hop's end into a Status. The libcurl callbacks share the State through their user-data
 * pointer; they store their own failures in State::error and return 0 or an abort code to stop
 * libcurl.
 */
#include "platform/httpclient/transfer.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace vost::httpclient {
namespace {

using detail::Slot;
using detail::trim;
using detail::Url;
using State = Stream::State;
using SteadyClock = std::chrono::steady_clock;

// 256 << 10 is 262144 bytes, summed over every header line of a hop, interim heads included, since
// only setup resets header_bytes.
constexpr std::size_t max_header_bytes = 256 << 10;
// Crossing this makes on_body set ended_early, which conclude then treats as a clean end rather
// than a write error.
constexpr std::uint64_t max_redirect_body = 64 << 10;  // read past before a hop; more drops the connection
constexpr std::size_t buffer_high_water = 1 << 20;     // open(): more unread than this pauses the transfer
// give_back keeps at most this many slots; any further slot is destroyed, closing its connections.
constexpr std::size_t idle_slots = 8;

// ASCII only and independent of the locale; set_https_url uses it to lower the host.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The statuses start will follow when a Location is present.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

Error invalid(std::string message) { return Error{"httpclient: " + std::move(message), ErrorKind::invalid}; }

// The message is libcurl's text for the code plus the trimmed error buffer when it holds anything;
// every code not named below maps to unavailable.
Error curl_failure(CURLcode code, const char* detail) {
  std::string m = "httpclient: ";
  m += curl_easy_strerror(code);
  if (detail && *detail) {
    m += ": ";
    m += trim(detail);
  }
  ErrorKind kind = ErrorKind::unavailable;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::timeout;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) kind = ErrorKind::invalid;
  return Error{std::move(m), kind};
}

// Copies the part into a std::string and frees libcurl's allocation. Gives nullopt when the part
// is absent or libcurl fails. With CURLU_DEFAULT_PORT an https URL with no port still yields
// "443".
std::optional<std::string> url_part(const Url& u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u.get(), part, &s, flags) != CURLUE_OK || !s) return std::nullopt;
  std::string out(s);
  curl_free(s);
  return out;
}

// The explicit length of 5 keeps the NUL in the set; a plain literal would end the set at the NUL.
bool has_space(std::string_view s) { return s.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string_view::npos; }

// Sets u from text (resolved against what u holds) and checks it is https with a host and
// no user information; gives its host (lower case) and port.
Result<std::pair<std::string, std::string>> set_https_url(const Url& u, const std::string& text) {
  // A failed set may leave u changed, so start passes a duplicate of the current URL and keeps its
  // own untouched on error.
  if (has_space(text) || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail(invalid("URL is invalid"));
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || *scheme != "https" || !host || host->empty() || !port)
    return fail(invalid("URL must be https with a host"));
  if (url_part(u, CURLUPART_USER) || url_part(u, CURLUPART_PASSWORD))
    return fail(invalid("URL must not carry user information"));
  // Lowered so that start's comparison with a redirect target ignores case: "Example.COM" matches
  // "example.com".
  std::transform(host->begin(), host->end(), host->begin(), lower);
  return std::pair{std::move(*host), std::move(*port)};
}

// Returning 0 from a header or write callback makes libcurl end the hop with an error; conclude
// reports the stored error before libcurl's code.
std::size_t stop_with(State& s, Error e) {
  s.error = std::move(e);
  return 0;
}

// head_refused makes start conclude the hop, so the failure comes back from begin rather than from
// a later body read.
std::size_t refuse_head(State& s, Error e) {
  s.head_refused = true;
  return stop_with(s, std::move(e));
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& s = *static_cast<State*>(ud);
  std::size_t len = size * n;
  // Lines after the final head are trailers; they are neither counted against the limit nor
  // parsed.
  if (s.head_done) return len;  // trailers
  s.header_bytes += len;
  if (s.header_bytes > max_header_bytes)
    return refuse_head(s, Error{"httpclient: response header exceeds limit", ErrorKind::too_large});
  auto complete = s.head_reader.take(std::string_view(data, len));
  if (!complete) return refuse_head(s, complete.error());
  // The head is not complete yet, or it was an interim head that the reader dropped.
  if (!*complete) return len;
  auto& r = s.response;
  r = std::move(s.head_reader.response());
  s.head_done = true;
  const Options& o = s.options;
  // A streamed body cannot be sent again, so a 307 or 308 (which keep method and body) is not
  // followed and becomes the final answer.
  bool streamed = s.has_body && bool(s.request->body_reader);
  if (o.redirects == Redirects::same_origin && is_redirect(r.status) && r.headers.has("Location") &&
      !(streamed && (r.status == 307 || r.status == 308))) {
    s.follow = true;
    return len;
  }
  // The declared length is checked before any body arrives. A HEAD answer's length describes a
  // body that is never sent. A 2xx answer with truncate_2xx passes, and on_body cuts it short.
  if (s.method != "HEAD" && r.content_length && *r.content_length > o.max_body && !(o.truncate_2xx && r.ok()))
    return refuse_head(s, Error{"httpclient: response body exceeds limit", ErrorKind::too_large});
  if (s.head && *s.head)
    if (auto st = (*s.head)(r); !st) return refuse_head(s, st.error());
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& s = *static_cast<State*>(ud);
  std::size_t len = size * n;
  // During a redirect the body is read and thrown away, up to 65536 bytes.
  if (s.follow) {
    s.discarded += len;
    if (s.discarded > max_redirect_body) {
      s.ended_early = true;
      return 0;
    }
    return len;
  }
  // Only open() buffers. On pause libcurl keeps this piece and delivers it again once the transfer
  // is unpaused, which is why nothing is appended here.
  if (!s.sink && s.buffered() >= buffer_high_water) {
    s.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const Options& o = s.options;
  auto& r = s.response;
  std::string_view piece(data, len);
  // Written as a subtraction so it cannot overflow: body_bytes never exceeds max_body. For
  // example, with max_body 100, body_bytes 90 and len 16, over is true and 10 bytes are kept.
  bool over = len > o.max_body - r.body_bytes;
  if (over) {
    if (!(o.truncate_2xx && r.ok()))
      return stop_with(s, Error{"httpclient: response body exceeds limit", ErrorKind::too_large});
    piece = piece.substr(0, static_cast<std::size_t>(o.max_body - r.body_bytes));
  }
  if (s.sink) {
    if (!piece.empty() && *s.sink)
      if (auto st = (*s.sink)(piece); !st) return stop_with(s, st.error());
  } else {
    // Once the reader has taken everything, the buffer starts again from empty instead of growing.
    if (s.buffer_read == s.buffer.size()) {
      s.buffer.clear();
      s.buffer_read = 0;
    }
    s.buffer.append(piece);
  }
  r.body_bytes += piece.size();
  // The allowed bytes are kept, then returning 0 stops libcurl; ended_early lets conclude accept
  // the resulting write error.
  if (over) {
    r.truncated = true;
    s.ended_early = true;
    return 0;
  }
  return len;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto& s = *static_cast<State*>(ud);
  std::size_t room = size * n;
  // Whatever the reader returns is capped at room. A reader error is stored, and the abort code
  // ends the hop.
  if (s.request->body_reader) {
    auto got = s.request->body_reader(std::span<char>(buf, room));
    if (!got) {
      s.error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, room);
  }
  const std::string& body = s.request->body;
  // This cannot underflow, because held_sent grows only by take and on_seek caps it at
  // body.size(). A return of 0 marks the end of the body.
  std::size_t take = std::min(room, body.size() - s.held_sent);
  std::memcpy(buf, body.data() + s.held_sent, take);
  s.held_sent += take;
  return take;
}

// Lets libcurl resend a held body on a fresh connection when a reused one turned out dead.
int on_seek(void* ud, curl_off_t offset, int origin) {
  // Only a held body can be rewound, and only to an absolute offset within it.
  auto& s = *static_cast<State*>(ud);
  if (s.request->body_reader || origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > s.request->body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  s.held_sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs at least once a second while the transfer is driven (the poll wakes that often). A
// window of low_speed_time that moved fewer than low_speed_bytes a second ends the exchange.
// libcurl's own check averages over the last five seconds, which lets a burst hide a stall
// for that long, and it would count the time a reader of open() spends away.
int on_progress(void* ud, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& s = *static_cast<State*>(ud);
  const Options& o = s.options;
  // A nonzero return aborts the hop; conclude reports that as cancelled, since a stop was
  // requested.
  if (o.stop.stop_requested()) return 1;
  auto now = SteadyClock::now();
  s.moved = down + up;
  // The rate is judged only once a full window has passed since window_start.
  if (o.low_speed_bytes == 0 || now - s.window_start < o.low_speed_time) return 0;
  // With low_speed_bytes 100 and a low_speed_time count of 10, the window must have moved at least
  // 1000 bytes.
  if (s.moved - s.window_bytes < static_cast<curl_off_t>(o.low_speed_bytes) * o.low_speed_time.count()) {
    s.error = Error{"httpclient: transfer slower than the low-speed limit", ErrorKind::timeout};
    return 1;
  }
  // The next window starts from the current totals.
  s.window_start = now;
  s.window_bytes = s.moved;
  return 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* ud) {
  // Every handle of a client shares one store. If loading it failed, the handshake fails with
  // CURLE_SSL_CACERT_BADFILE.
  X509_STORE* store = static_cast<Client::Impl*>(ud)->trust_store();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// Configures the easy handle for the current hop and adds it to the multi.
Status setup(State& s) {
  const Options& o = s.options;
  CURL* e = s.slot->easy;
  // Clears every option left by the previous hop or by the slot's previous exchange; the multi
  // still keeps its connections.
  curl_easy_reset(e);
  s.errbuf[0] = '\0';
  s.header_list.reset();
  // curl_slist_append returns the list head, which may be the same pointer. Releasing first and
  // then resetting keeps one owner without freeing the list.
  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(s.header_list.get(), line.c_str());
    if (!next) return false;
    (void)s.header_list.release();
    s.header_list.reset(next);
    return true;
  };
  bool ok = true;
  // An empty value is written as "Name;", which libcurl sends as an empty field; "Name:" would
  // remove the field instead.
  for (const auto& [name, value] : s.headers.fields()) ok = ok && add_line(value.empty() ? name + ";" : name + ": " + value);
  // libcurl's own defaults a peer must not see: a form content type and an Expect wait.
  if (!s.headers.has("Content-Type")) ok = ok && add_line("Content-Type:");
  if (!s.headers.has("Expect")) ok = ok && add_line("Expect:");
  if (!ok) return fail("httpclient: out of memory", ErrorKind::other);

  // A value of 0 means no overall limit for libcurl. Rounding up matters: 0.4 ms left becomes 1
  // ms, not a 0 that would remove the limit.
  long deadline_ms = 0;
  if (o.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*o.deadline - SteadyClock::now()).count();
    if (left <= 0) return fail("httpclient: deadline exceeded", ErrorKind::timeout);
    deadline_ms = static_cast<long>(left);
  }
  curl_easy_setopt(e, CURLOPT_CURLU, s.url.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // start follows redirects itself so that it can check each hop's origin.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Trust is set through the context callback from OpenSSL's default paths; libcurl's
  // compiled-in bundle would ignore SSL_CERT_FILE.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, s.impl);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, deadline_ms);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L << 10);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "vost-console");
  if (o.http1) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s);
  // Without this, libcurl would never call on_progress, and neither stop requests nor the
  // low-speed limit would take effect.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  const Request& req = *s.request;
  if (s.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (s.has_body || s.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &s);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &s);
    curl_off_t size = 0;
    // -1 tells libcurl the size is unknown (a reader without body_length). A POST without a body
    // sends 0.
    if (s.has_body) size = req.body_reader ? (req.body_length ? static_cast<curl_off_t>(*req.body_length) : -1)
                                           : static_cast<curl_off_t>(req.body.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    // Other methods keep POST's body handling but send their own method name.
    if (s.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str());
  } else if (s.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str());
  }

  // Fresh state for the hop's answer.
  s.held_sent = 0;
  s.head_reader = {};
  s.response = {};
  s.header_bytes = 0;
  s.head_done = s.head_refused = s.follow = s.ended_early = s.paused = false;
  s.discarded = 0;
  s.error.reset();
  s.done = s.concluded = false;
  s.result = CURLE_OK;
  s.window_start = SteadyClock::now();
  s.window_bytes = s.moved = 0;
  // added is set only after the handle has joined the multi, so the destructor and conclude remove
  // only a handle that is there.
  if (curl_multi_add_handle(s.slot->multi, e) != CURLM_OK) return fail("httpclient: cannot start transfer", ErrorKind::other);
  s.added = true;
  return {};
}

}  // namespace

Client::Impl::~Impl() {
  // trust is set only when loading succeeded.
  if (trust) X509_STORE_free(trust);
}

X509_STORE* Client::Impl::trust_store() {
  // Concurrent first callers wait on the same load. A failed load leaves trust null for the whole
  // life of the client.
  std::call_once(trust_once, [this] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) == 1) trust = s;
    else if (s) X509_STORE_free(s);
  });
  return trust;
}

std::unique_ptr<Slot> Client::Impl::take() {
  {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      auto s = std::move(idle.back());
      idle.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  if (!s->multi || !s->easy) return nullptr;
  return s;
}

void Client::Impl::give_back(std::unique_ptr<Slot> s) {
  std::lock_guard lock(mu);
  if (idle.size() < idle_slots) idle.push_back(std::move(s));
}

Stream::State::~State() {
  // Removing an unfinished transfer closes its connection.
  if (added) curl_multi_remove_handle(slot->multi, slot->easy);
  // Reset before the slot goes back, so a late stop cannot wake a multi that another stream now
  // uses.
  wake.reset();
  if (slot) impl->give_back(std::move(slot));
}

Status Stream::State::drive(const std::function<bool()>& pred) {
  for (;;) {
    // The condition is checked before any work, so a drive that is already satisfied does nothing.
    if (pred() || done) return {};
    if (options.stop.stop_requested()) return fail("httpclient: cancelled", ErrorKind::cancelled);
    int running = 0;
    if (curl_multi_perform(slot->multi, &running) != CURLM_OK) return fail("httpclient: transfer failed", ErrorKind::other);
    int left = 0;
    // Collects the finished message and its result code, which conclude reads.
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left))
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    if (pred() || done) return {};
    // Waits up to 1000 ms for activity; Wake cuts the wait short when a stop is requested.
    curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
  }
}

Status Stream::State::conclude() {
  concluded = true;
  if (added) {
    curl_multi_remove_handle(slot->multi, slot->easy);
    added = false;
  }
  // The order matters: a stop outranks a callback error, a callback error outranks libcurl's code,
  // and a write error from a deliberate early end counts as success.
  if (result != CURLE_OK && options.stop.stop_requested()) return fail("httpclient: cancelled", ErrorKind::cancelled);
  if (error) return fail(*error);
  if (result == CURLE_WRITE_ERROR && ended_early) return {};
  if (result != CURLE_OK) return fail(curl_failure(result, errbuf));
  return {};
}

Status Stream::State::start() {
  // One stop callback serves every hop, since the slot stays the same.
  wake.emplace(options.stop, detail::Wake{slot->multi});
  for (int hops = 0;; ++hops) {
    if (auto st = setup(*this); !st) return st;
    // Returns as soon as the final head is in, leaving the body unread for the caller.
    if (auto st = drive([this] { return head_done && !follow; }); !st) return st;
    // The hop's outcome is needed now unless the final head arrived intact; what goes wrong
    // with the body after it is for whoever reads the body.
    if (!head_done || follow || head_refused) {
      // The hop may still be running, such as a redirect whose body is being discarded, so it is
      // driven to its end first.
      if (!done)
        if (auto st = drive([] { return false; }); !st) return st;
      if (auto st = conclude(); !st) return st;
    }
    if (!follow) {
      if (!head_done) return fail("httpclient: answer without a head", ErrorKind::unavailable);
      // Records the URL of the hop that gave the final answer.
      response.url = url_part(url, CURLUPART_URL).value_or(std::string());
      return {};
    }
    // hops counts the redirects already followed; with max_redirects 0, the first redirect fails.
    if (hops >= options.max_redirects) return fail(invalid("too many redirects"));
    // The next hop must stay on the first URL's origin.
    Url next(curl_url_dup(url.get()));
    if (!next) return fail("httpclient: out of memory", ErrorKind::other);
    // Location is present, because on_header sets follow only when it is.
    auto to = set_https_url(next, std::string(*response.headers.get("Location")));
    if (!to) return fail(invalid("redirect location is invalid"));
    if (to->first != host || to->second != port) return fail(invalid("redirect leaves the origin"));
    url = std::move(next);
    int status = response.status;
    // 301, 302 and 303 turn any other method into a bodiless GET. 307 and 308 keep the method, and
    // setup resets held_sent so a held body is sent again from its start.
    if (status != 307 && status != 308 && method != "GET" && method != "HEAD") {
      method = "GET";
      has_body = false;
      headers.remove("Content-Type");
      headers.remove("Content-Length");
    }
  }
}

Result<std::unique_ptr<Stream::State>> begin(Client::Impl& impl, const Request& request, const Options& options,
                                             const HeadCheck* head, const BodySink* sink, bool copy_request) {
  // Every check here comes before any allocation or network use.
  if (!detail::is_token(request.method)) return fail(invalid("method is invalid"));
  for (const auto& [name, value] : request.headers.fields())
    if (!detail::is_token(name) || !detail::is_field_value(value)) return fail(invalid("header field is invalid"));
  if (!request.body.empty() && request.body_reader) return fail(invalid("request has two bodies"));
  auto s = std::make_unique<State>();
  s->url.reset(curl_url());
  if (!s->url) return fail("httpclient: out of memory", ErrorKind::other);
  auto origin = set_https_url(s->url, request.url);
  if (!origin) return fail(origin.error());
  if (options.stop.stop_requested()) return fail("httpclient: cancelled", ErrorKind::cancelled);
  std::tie(s->host, s->port) = std::move(*origin);
  s->impl = &impl;
  // With copy_request the State points at its own copy; otherwise the caller's request must
  // outlive the State.
  if (copy_request) s->owned = request;
  s->request = copy_request ? &*s->owned : &request;
  s->options = options;
  s->head = head;
  s->sink = sink;
  s->method = request.method;
  // Copied so that a redirect can drop fields without touching the caller's request.
  s->headers = request.headers;
  s->has_body = !request.body.empty() || bool(request.body_reader);
  s->slot = impl.take();
  if (!s->slot) return fail("httpclient: cannot create a transfer", ErrorKind::other);
  // On failure s is destroyed here, which returns its slot to the pool.
  if (auto st = s->start(); !st) return fail(st.error());
  return s;
}

}  // namespace vost::httpclient
