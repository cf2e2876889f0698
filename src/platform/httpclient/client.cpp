/*
 * The client's header list and its three entry points over the transfer state that begin creates.
 * send and fetch drive that state to the end of the exchange, conclude it and return the response.
 * open hands the state to a Stream, whose read drives it only until body bytes are buffered,
 * resuming libcurl when it held a piece back. A Stream's failure is kept in the state and returned
 * again by every later read.
 */
#include "platform/httpclient/client.hpp"

#include <algorithm>
#include <cstring>

#include "platform/httpclient/transfer.hpp"

namespace vost::httpclient {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// curl_global_init runs once per process, on the first Client construction.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Removes every field of that name regardless of case and appends the new one, so it moves to the
// end.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

Client::Client() : impl_(std::make_unique<Impl>()) { global_init(); }
Client::~Client() = default;

Result<Response> Client::send(const Request& request, const BodySink& sink, const Options& options,
                              const HeadCheck& head) const {
  auto s = begin(*impl_, request, options, &head, &sink, false);
  if (!s) return fail(s.error());
  auto& state = **s;
  // The predicate never asks to stop early, so drive runs until the whole exchange ends.
  if (auto st = state.drive([] { return false; }); !st) return fail(st.error());
  if (!state.concluded)
    if (auto st = state.conclude(); !st) return fail(st.error());
  return std::move(state.response);
}

Result<Response> Client::fetch(const Request& request, const Options& options) const {
  std::string body;
  // This sink only appends; the size bound is max_body, applied by the transfer.
  auto res = send(request, [&](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  }, options);
  if (!res) return res;
  res->body = std::move(body);
  return res;
}

Result<Stream> Client::open(const Request& request, const Options& options) const {
  auto s = begin(*impl_, request, options, nullptr, nullptr, true);
  if (!s) return fail(s.error());
  return Stream(std::move(*s));
}

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

const Response& Stream::response() const { return state_->response; }

Result<std::size_t> Stream::read(char* dst, std::size_t n) {
  State& s = *state_;
  if (s.failure) return fail(*s.failure);
  // Shifts the window start by the time spent outside read, so a caller slow to read does not
  // count as a slow peer. The guard notes the time on every return path.
  if (s.away_since) s.window_start += std::chrono::steady_clock::now() - *s.away_since;
  struct Away {
    State& s;
    ~Away() { s.away_since = std::chrono::steady_clock::now(); }
  } away{s};
  for (;;) {
    // Buffered bytes are served first; a zero-length read returns 0 without driving the transfer.
    if (std::size_t have = s.buffered(); have > 0 && n > 0) {
      std::size_t take = std::min(have, n);
      std::memcpy(dst, s.buffer.data() + s.buffer_read, take);
      s.buffer_read += take;
      return take;
    }
    if (n == 0) return 0;
    // Concludes once at the end; a failure there is stored so later reads repeat it.
    if (s.done) {
      if (!s.concluded)
        if (auto st = s.conclude(); !st) {
          s.failure = st.error();
          return fail(st.error());
        }
      return 0;
    }
    if (s.paused) {
      // libcurl hands the piece it held back to the write callback, maybe at once.
      s.paused = false;
      curl_easy_pause(s.slot->easy, CURLPAUSE_CONT);
      continue;
    }
    // Drive returns as soon as bytes are buffered or libcurl paused the write callback.
    if (auto st = s.drive([&s] { return s.buffered() > 0 || s.paused; }); !st) {
      s.failure = st.error();
      return fail(st.error());
    }
  }
}

}  // namespace vost::httpclient
