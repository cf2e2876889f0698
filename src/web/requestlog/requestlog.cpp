/*
 * Builds one JSON access record per request. Middleware times the handler, wraps the writer in
 * ResponseCapture to learn the status and body size, fills a Record with fields chosen by the
 * Policy and trimmed by BoundText, and hands it to the Sink. The UTF-8 helpers check each sequence
 * against the well-formed byte ranges and are shared by Validate and BoundText. Encode writes the
 * fields with JSON quoting in a fixed key order.
 */
#include "web/requestlog/requestlog.hpp"

#include <exception>

#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "web/requestmeta/requestmeta.hpp"

namespace vost::requestlog {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // lo and hi bound the second byte. E0 needs A0 or more and F0 needs 90 or more, which excludes
  // overlong forms. ED stops at 9F to exclude surrogates, and F4 stops at 8F to stay at or below
  // U+10FFFF. For example, E0 80 80 fails because 80 is below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are excluded because they could only encode code points below 0x80.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s returns 0 before any byte past the end is read.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Printable ASCII and tab only: the common case, valid and clean as it stands.
bool plain_ascii(std::string_view s) {
  // Bytes 0x20 to 0x7F, DEL included, pass, as does tab.
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u < 0x20 && u != '\t')) return false;
  }
  return true;
}

// The byte length must lie in [min, max]. Text outside the ASCII fast path then fails on NUL, CR
// or LF and must also be valid UTF-8.
bool clean_text(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  if (plain_ascii(s)) return true;
  if (s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  return ValidUTF8(s);
}

void add_text(std::string& out, std::string_view key, std::string_view value, bool omit_empty) {
  if (omit_empty && value.empty()) return;
  // The leading comma assumes a member was already written; Encode always opens with version.
  out += ",\"";
  out += key;
  out += "\":";
  out += json::quote(value);
}

// RFC 3339 in UTC with the fraction trimmed of trailing zeros, formatted without stdio.
std::string timestamp(Time t) {
  using namespace std::chrono;
  // floor, not truncation, keeps times before the epoch on the correct second and leaves ns
  // non-negative.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  auto ns = (t - secs).count();
  char buf[40];
  // Writes v right-aligned in width digits, zero-padded, starting from the last digit.
  auto put = [&](char* p, long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  };
  int y = static_cast<int>(ymd.year());
  // The zero time and out-of-range years take the platform's form.
  if (y < 0 || y > 9999 || t == Time{}) return timefmt::rfc3339_nano(t);
  // The year check above guarantees that four digits suffice.
  put(buf, y, 4);
  buf[4] = '-';
  put(buf + 5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  put(buf + 8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = 'T';
  put(buf + 11, hms.hours().count(), 2);
  buf[13] = ':';
  put(buf + 14, hms.minutes().count(), 2);
  buf[16] = ':';
  put(buf + 17, hms.seconds().count(), 2);
  // The 19 characters so far are "YYYY-MM-DDTHH:MM:SS".
  std::size_t n = 19;
  // Example: 0.120000000 s is written as ".120000000" and trimmed to ".12", while a whole second
  // gets no fraction. At most 30 of the 40 bytes are used.
  if (ns > 0) {
    buf[n++] = '.';
    put(buf + n, static_cast<long>(ns), 9);
    n += 9;
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

void add_int(std::string& out, std::string_view key, std::int64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

bool ValidUTF8(std::string_view text) {
  // Steps over whole sequences; empty text counts as valid.
  for (std::size_t i = 0; i < text.size();) {
    auto n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string BoundText(std::string_view text, std::size_t n) {
  // Plain ASCII holds no NUL, CR or LF, and every byte is a whole character, so a byte cut is
  // enough.
  if (plain_ascii(text)) return std::string(text.substr(0, n));
  std::string out;
  out.reserve(std::min(text.size(), n + 3));
  bool in_invalid = false;
  for (std::size_t i = 0; i < text.size();) {
    auto len = sequence_length(text, i);
    if (len == 0) {
      // A run of invalid bytes, however long, becomes a single U+FFFD (EF BF BD); in_invalid stays
      // set until a valid sequence appears.
      if (!in_invalid) out += "\xEF\xBF\xBD";
      in_invalid = true;
      ++i;
      continue;
    }
    in_invalid = false;
    char c = text[i];
    // NUL, CR and LF are dropped. They still end a run of invalid bytes, so invalid bytes on both
    // sides of a newline give two replacement characters.
    if (len == 1 && (c == '\0' || c == '\r' || c == '\n')) {
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
    // The cut below reads out only up to index n, so once out exceeds n + 4 bytes, later input
    // cannot change the result.
    if (out.size() > n + 4) break;  // the rest is cut off anyway
  }
  if (out.size() <= n) return out;
  // Example: with n = 3 and out as "ab", C3 A9, "c", out[3] is the continuation byte A9, so cut
  // backs up to 2 and the result is "ab". Because out holds only whole sequences, backing up
  // always stops at a lead byte.
  std::size_t cut = n;
  // Back up to the start of a sequence so the prefix stays valid.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

Status Record::Validate() const {
  auto invalid = [] { return fail("requestlog: invalid record"); };
  // Only version 1 is accepted, and the zero time counts as unset.
  if (Version != 1 || Timestamp == Time{}) return invalid();
  // RequestID may be empty, but method and route need at least one byte.
  if (!clean_text(RequestID, 0, 64) || !clean_text(Method, 1, 16) || !clean_text(Route, 1, 256)) return invalid();
  if (Status < 100 || Status > 999) return invalid();
  if (Bytes < 0 || Bytes > kMaxBytes) return invalid();
  if (DurationMicros < 0 || DurationMicros > kMaxDurationMicros) return invalid();
  if (!clean_text(ClientIP, 0, 64) || !clean_text(Path, 0, 2048) || !clean_text(Query, 0, 4096) ||
      !clean_text(Referer, 0, 2048) || !clean_text(UserAgent, 0, 1024) || !clean_text(SessionID, 0, 256))
    return invalid();
  return {};
}

std::string Encode(const Record& r) {
  std::string out = "{\"version\":" + std::to_string(r.Version);
  // timestamp, method and route always appear, even when empty. request_id and the sensitive texts
  // are omitted when empty.
  add_text(out, "timestamp", timestamp(r.Timestamp), false);
  add_text(out, "request_id", r.RequestID, true);
  add_text(out, "method", r.Method, false);
  add_text(out, "route", r.Route, false);
  add_int(out, "status", r.Status);
  add_int(out, "bytes", r.Bytes);
  add_int(out, "duration_micros", r.DurationMicros);
  add_text(out, "client_ip", r.ClientIP, true);
  add_text(out, "path", r.Path, true);
  add_text(out, "query", r.Query, true);
  add_text(out, "referer", r.Referer, true);
  add_text(out, "user_agent", r.UserAgent, true);
  add_text(out, "session_id", r.SessionID, true);
  out += '}';
  return out;
}

void ResponseCapture::write_header(int status) {
  // Later calls are dropped and not forwarded, so the inner writer also sees only the first
  // status.
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  inner_.write_header(status);
}

Result<std::size_t> ResponseCapture::write(std::string_view bytes) {
  // A body write before any header counts as status 200.
  if (!wrote_header_) write_header(200);
  auto n = inner_.write(bytes);
  // Only bytes the inner writer reports as written are counted; a failed write adds nothing.
  if (n) bytes_ += static_cast<std::int64_t>(*n);
  return n;
}

httpserver::Handler Middleware(Policy policy, std::shared_ptr<Sink> sink, httpserver::Handler next) {
  // The clock is resolved once, when the handler is built, not on each request.
  policy.Now = or_system(std::move(policy.Now));
  return [policy = std::move(policy), sink = std::move(sink), next = std::move(next)](
             httpserver::Request& req, httpserver::ResponseWriter& w) {
    Time start = policy.Now();
    ResponseCapture capture(w);
    // Catching every exception lets the request still be recorded before the fault is rethrown
    // unchanged at the end.
    std::exception_ptr fault;
    try {
      next(req, capture);
    } catch (...) {
      fault = std::current_exception();
    }
    Time end = policy.Now();

    Record r;
    // The record is stamped with the end time, not the start.
    r.Timestamp = end;
    r.Method = BoundText(req.method, 16);
    if (policy.Route) r.Route = BoundText(policy.Route(req), 256);
    // A missing route function, an empty route, or a route that BoundText reduces to nothing (such
    // as "\n") gives "unclassified".
    if (r.Route.empty()) r.Route = "unclassified";
    // A handler that threw before writing a status is recorded as 500. If it had already written
    // one, that status was passed to the inner writer and stands.
    r.Status = fault && !capture.wrote_header() ? 500 : capture.status();
    r.Bytes = capture.bytes();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    // A clock that steps backward would give a negative duration, so it is clamped to 0.
    r.DurationMicros = micros < 0 ? 0 : micros;
    const auto* meta = requestmeta::MetadataOf(req);
    if (meta) r.RequestID = BoundText(meta->RequestID, 64);
    const auto& s = policy.Sensitive;
    // The client IP is taken from the request metadata text as is, without BoundText.
    if (s.ClientIP && meta) r.ClientIP = meta->ClientIP.text();
    if (s.Path) r.Path = BoundText(req.path, 2048);
    if (s.Query) r.Query = BoundText(req.query, 4096);
    if (s.Referer) r.Referer = BoundText(req.headers.get("Referer"), 2048);
    if (s.UserAgent) r.UserAgent = BoundText(req.headers.get("User-Agent"), 1024);
    if (s.SessionID && policy.SessionID) r.SessionID = BoundText(policy.SessionID(req), 256);

    if (sink) {
      auto st = sink->WriteRecord(req, r);
      // A refused record does not fail the request; it is only reported, and only when OnSinkError
      // is set.
      if (!st && policy.OnSinkError) policy.OnSinkError(r, st.error().wrapped("requestlog: sink write failed"));
    }
    // The handler's exception resumes only after the record has been handed to the sink.
    if (fault) std::rethrow_exception(fault);
  };
}

}  // namespace vost::requestlog
