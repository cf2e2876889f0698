#include "platform/timefmt.hpp"

#include <cstdio>
#include <limits>

namespace vost::timefmt {
namespace {

using namespace std::chrono;

// Unix seconds of 0001-01-01T00:00:00Z.
constexpr std::int64_t kZeroUnixSeconds = -62135596800;

std::string date_time(Time t) {
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string rfc3339(Time t) {
  if (t == Time{}) return std::string(kZeroTime);
  return date_time(t) + "Z";
}

std::string rfc3339_nano(Time t) {
  if (t == Time{}) return std::string(kZeroTime);
  auto secs = floor<seconds>(t);
  auto ns = (t - secs).count();
  std::string out = date_time(t);
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<Time> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\": not RFC 3339", ErrorKind::invalid); };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Whole seconds first: years 0000 to 9999 fit an int64 of seconds but not of nanoseconds.
  std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 +
                      mi * 60 + se - offset;
  if (secs == kZeroUnixSeconds && nanos == 0) return Time{};
  constexpr std::int64_t lo = Time::min().time_since_epoch().count() / 1000000000;
  constexpr std::int64_t hi = Time::max().time_since_epoch().count() / 1000000000 - 1;
  if (secs < lo || secs > hi)
    return fail("parsing time \"" + std::string(s) + "\": out of range", ErrorKind::invalid);
  return Time(seconds(secs)) + nanoseconds(nanos);
}

std::string duration(std::chrono::nanoseconds d) {
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::string out;
  auto frac = [](std::uint64_t value, int prec) {
    // value split into whole and a fraction of prec digits with trailing zeros trimmed
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string s = std::to_string(value / scale);
    std::uint64_t f = value % scale;
    if (f != 0) {
      std::string fs = std::to_string(f);
      fs.insert(0, static_cast<std::size_t>(prec) - fs.size(), '0');
      while (fs.back() == '0') fs.pop_back();
      s += "." + fs;
    }
    return s;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = frac(u, 3) + "\u00b5s";
    else out = frac(u, 6) + "ms";
  } else {
    std::uint64_t secs_ns = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    out = frac(secs_ns, 9) + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  auto bad = [&] { return fail("time: invalid duration \"" + std::string(text) + "\"", ErrorKind::invalid); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t whole_len = i;
    std::size_t frac_len = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t st = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      frac_len = i - st;
    }
    if (whole_len == 0 && frac_len == 0) return bad();
    long double num = std::stold("0" + std::string(s.substr(0, i)));
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return bad();
    total += num * scale;
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return bad();
  auto ns = static_cast<std::int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace vost::timefmt
