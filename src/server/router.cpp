/*
 * Parses "METHOD /path" patterns into typed segments, keeps them in registration order and matches
 * request paths against them. Handle compares each new pattern with every stored one by method and
 * segment by segment, and refuses pairs that are equivalent or merely overlap. Route keeps the
 * more specific of the patterns that match. It also decides redirects to the cleaned or
 * slash-ended path, and 404 or 405 with an Allow list. Serve turns that Outcome into a response or
 * a handler call.
 */
#include "server/router.hpp"

#include <algorithm>
#include <set>

namespace vost::server {

namespace {

// literal is fixed text, wild is {name}, multi is a trailing "/" or {name...}, and dollar is {$}.
enum class Kind { literal, wild, multi, dollar };

struct Segment {
  Kind kind;
  std::string text;  // literal text (unescaped) or wildcard name
};

// How the sets of requests two patterns match relate, seen from the first pattern.
enum class Rel { equivalent, disjoint, overlaps, more_general, more_specific };

Rel inverse(Rel r) {
  if (r == Rel::more_general) return Rel::more_specific;
  if (r == Rel::more_specific) return Rel::more_general;
  return r;
}

// Folds one more segment's relation into the result so far. Equivalent changes nothing and
// disjoint wins. More general on one segment with more specific on another gives overlaps, as for
// "/{a}/x" against "/y/{b}".
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::equivalent: return r2;
    case Rel::disjoint: return Rel::disjoint;
    case Rel::overlaps: return r2 == Rel::disjoint ? Rel::disjoint : Rel::overlaps;
    case Rel::more_general:
    case Rel::more_specific:
      if (r2 == Rel::equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::overlaps;
      return r2;
  }
  return Rel::disjoint;
}

Rel compare_segments(const Segment& a, const Segment& b) {
  if (a.kind == Kind::multi && b.kind == Kind::multi) return Rel::equivalent;
  if (a.kind == Kind::multi) return Rel::more_general;
  if (b.kind == Kind::multi) return Rel::more_specific;
  if (a.kind == Kind::wild && b.kind == Kind::wild) return Rel::equivalent;
  // A {name} needs a non-empty segment and {$} matches only an empty one, so the two never meet.
  if (a.kind == Kind::wild) return b.kind == Kind::dollar ? Rel::disjoint : Rel::more_general;
  if (b.kind == Kind::wild) return a.kind == Kind::dollar ? Rel::disjoint : Rel::more_specific;
  return (a.kind == b.kind && a.text == b.text) ? Rel::equivalent : Rel::disjoint;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" needs two hex digits after it, so "a%2" and "%zz" are refused.
bool valid_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0))
      return false;
  return true;
}

// Compares an escaped request segment with an unescaped literal without allocating.
bool segment_equals(std::string_view escaped, std::string_view literal) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < escaped.size(); ++i, ++j) {
    char c = escaped[i];
    // A valid escape is compared as its byte, so "a%62" equals the literal "ab"; an invalid one is
    // compared as written.
    if (c == '%' && i + 2 < escaped.size() && hex_value(escaped[i + 1]) >= 0 && hex_value(escaped[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(escaped[i + 1]) * 16 + hex_value(escaped[i + 2]));
      i += 2;
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

// Splits an escaped path after its leading "/"; "/a/b/" gives "a", "b", "".
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  // The caller guarantees the leading "/"; "/" alone gives one empty segment.
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// One registered route: its text for conflict messages and Outcome, its method, parsed segments
// and handler.
struct Router::Pattern {
  std::string text;
  std::string method;
  std::vector<Segment> segments;
  httpserver::Handler handler;

  bool ends_multi() const { return !segments.empty() && segments.back().kind == Kind::multi; }

  Rel compare_paths(const Pattern& other) const {
    const auto& s1 = segments;
    const auto& s2 = other.segments;
    // Without a trailing multi, patterns of different lengths can never match the same path.
    if (s1.size() != s2.size() && !ends_multi() && !other.ends_multi()) return Rel::disjoint;
    Rel rel = Rel::equivalent;
    std::size_t i = 0;
    for (; i < s1.size() && i < s2.size(); ++i) {
      rel = combine(rel, compare_segments(s1[i], s2[i]));
      if (rel == Rel::disjoint) return rel;
    }
    if (i == s1.size() && i == s2.size()) return rel;
    // Segments past the shorter pattern's multi all fall to that multi. "/a/" against "/a/b/c"
    // gives equivalent, then more general at the multi, then more general for the rest, so more
    // general overall.
    if (s1.size() < s2.size() && ends_multi()) return combine(rel, Rel::more_general);
    if (s2.size() < s1.size() && other.ends_multi()) return combine(rel, Rel::more_specific);
    return Rel::disjoint;
  }

  Rel compare_methods(const Pattern& other) const {
    if (method == other.method) return Rel::equivalent;
    // GET also serves HEAD, so "GET /x" is more general than "HEAD /x". Both can be registered,
    // and HEAD requests take the HEAD route.
    if (method == "GET" && other.method == "HEAD") return Rel::more_general;
    if (method == "HEAD" && other.method == "GET") return Rel::more_specific;
    return Rel::disjoint;
  }

  Rel compare(const Pattern& other) const { return combine(compare_methods(other), compare_paths(other)); }

  bool serves(std::string_view m) const { return method == m || (m == "HEAD" && method == "GET"); }

  // Matches the split request path; fills path values.
  bool match(const std::vector<std::string_view>& segs, std::vector<std::pair<std::string, std::string>>* values) const {
    std::size_t i = 0;
    for (const auto& seg : segments) {
      switch (seg.kind) {
        case Kind::literal:
          if (i >= segs.size() || !segment_equals(segs[i], seg.text)) return false;
          ++i;
          break;
        case Kind::wild:
          // A {name} never matches an empty segment, so "/{id}" does not match "/".
          if (i >= segs.size() || segs[i].empty()) return false;
          if (values) values->emplace_back(seg.text, UnescapePath(segs[i]));
          ++i;
          break;
        case Kind::dollar:
          // {$} matches only the empty last segment left by a trailing slash: "/{$}" matches "/",
          // which splits into one empty segment.
          if (i + 1 != segs.size() || !segs[i].empty()) return false;
          ++i;
          break;
        case Kind::multi: {
          // A multi needs at least one segment left, so "/a/" matches the path "/a/" (split "a",
          // "") but not "/a" (split "a").
          if (i >= segs.size()) return false;
          // An unnamed multi records nothing; a named one records the rest, joined again with "/"
          // and unescaped.
          if (values && !seg.text.empty()) {
            std::string rest;
            for (std::size_t k = i; k < segs.size(); ++k) {
              if (k > i) rest += '/';
              rest += segs[k];
            }
            values->emplace_back(seg.text, UnescapePath(rest));
          }
          return true;
        }
      }
    }
    return i == segs.size();
  }

  // The request path matches this pattern without anything left for a trailing wildcard.
  bool exact(std::string_view path) const {
    // A multi pattern is exact when the path ends in "/" and has one slash per segment. "/a/" has
    // two slashes for the segments "a" and multi; "/a/b/" has three, so it is not exact.
    if (!ends_multi()) return true;
    if (path.empty() || path.back() != '/') return false;
    return segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

Result<std::unique_ptr<Router::Pattern>> parse(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail("router: pattern \"" + std::string(text) + "\": " + std::string(why)); };
  // The method is everything before the first space and the path everything after it.
  auto space = text.find(' ');
  if (space == std::string_view::npos) return bad("missing method");
  auto p = std::make_unique<Router::Pattern>();
  p->text = std::string(text);
  p->method = std::string(text.substr(0, space));
  std::string_view path = text.substr(space + 1);
  if (!valid_method(p->method)) return bad("invalid method");
  if (!path.starts_with('/')) return bad("path must begin with /");
  std::set<std::string> names;
  auto parts = split(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.empty()) {
      if (!last) return bad("empty segment");
      // A trailing "/" becomes an unnamed multi, which is what lets a slash-ended pattern match
      // its subtree.
      p->segments.push_back({Kind::multi, ""});
      continue;
    }
    if (part.front() != '{') {
      if (part.find_first_of("{}") != std::string_view::npos) return bad("wildcard must be a whole segment");
      if (!valid_escapes(part)) return bad("invalid escape");
      p->segments.push_back({Kind::literal, UnescapePath(part)});
      continue;
    }
    if (part.back() != '}') return bad("wildcard must be a whole segment");
    auto name = part.substr(1, part.size() - 2);
    if (name == "$") {
      if (!last) return bad("{$} must be last");
      p->segments.push_back({Kind::dollar, ""});
      continue;
    }
    Kind kind = Kind::wild;
    if (name.ends_with("...")) {
      if (!last) return bad("{...} wildcard must be last");
      name.remove_suffix(3);
      kind = Kind::multi;
    }
    if (!valid_name(name)) return bad("invalid wildcard name");
    // Names are unique within one pattern, so each path value has one source; {$} and unnamed
    // multis take no name.
    if (!names.insert(std::string(name)).second) return bad("duplicate wildcard name");
    p->segments.push_back({kind, std::string(name)});
  }
  return p;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// The pattern is parsed before the handler is checked, so a bad pattern is reported first. Only
// pairs that are disjoint, more general or more specific are kept, whatever the registration
// order.
Status Router::Handle(std::string_view pattern, httpserver::Handler handler) {
  auto p = parse(pattern);
  if (!p) return fail(p.error());
  if (!handler) return fail("router: pattern \"" + std::string(pattern) + "\": missing handler");
  for (const auto& r : routes_) {
    Rel rel = (*p)->compare(*r);
    if (rel == Rel::equivalent || rel == Rel::overlaps)
      return fail("router: pattern \"" + std::string(pattern) + "\" conflicts with \"" + r->text + "\"");
  }
  (*p)->handler = std::move(handler);
  routes_.push_back(std::move(*p));
  return {};
}

Router::Outcome Router::Route(std::string_view method, std::string_view path) const {
  Outcome out;
  // Any "%" without two hex digits after it answers 400 before cleaning.
  if (!path.starts_with('/') || !valid_escapes(path)) {
    out.status = 400;
    return out;
  }
  std::string clean = CleanURLPath(path);
  // segs are views into clean, which must stay alive while they are used.
  auto segs = split(clean);

  auto find = [&](const std::vector<std::string_view>& s, std::string_view m) -> const Pattern* {
    const Pattern* best = nullptr;
    for (const auto& r : routes_) {
      if (!r->serves(m) || !r->match(s, nullptr)) continue;
      // A match replaces the best so far only when it is more specific, so among matches not
      // ordered that way the earliest registered one stays.
      if (!best || r->compare(*best) == Rel::more_specific) best = r.get();
    }
    return best;
  };

  const Pattern* found = find(segs, method);
  // With no match, or only a subtree match that is not exact, a path without a trailing slash is
  // tried with "/" added. "/login" then gives 301 to "/login/" when "GET /login/" exists.
  if ((!found || !found->exact(clean)) && !clean.ends_with('/')) {
    std::string slashed = clean + "/";
    const Pattern* with_slash = find(split(slashed), method);
    if (with_slash && with_slash->exact(slashed)) {
      out.status = 301;
      out.location = std::move(slashed);
      return out;
    }
  }
  // A path that cleaning changed is redirected to its clean form even when a route matched, so
  // "/a/./b" goes to "/a/b"; the pattern is still recorded.
  if (clean != path) {
    out.status = 301;
    out.location = clean;
    if (found) out.pattern = found->text;
    return out;
  }
  if (found) {
    out.pattern = found->text;
    found->match(segs, &out.values);
    out.handler = &found->handler;
    return out;
  }
  // No route serves this method. Every method whose pattern matches the path, or the path with "/"
  // added, goes into Allow in set order, as in "GET, HEAD, POST"; if none does, the answer is 404.
  std::set<std::string> allowed;
  auto collect = [&](const std::vector<std::string_view>& s) {
    for (const auto& r : routes_) {
      if (!r->match(s, nullptr)) continue;
      allowed.insert(r->method);
      if (r->method == "GET") allowed.insert("HEAD");
    }
  };
  collect(segs);
  if (!clean.ends_with('/')) collect(split(clean + "/"));
  if (allowed.empty()) {
    out.status = 404;
    return out;
  }
  out.status = 405;
  for (const auto& m : allowed) {
    if (!out.allow.empty()) out.allow += ", ";
    out.allow += m;
  }
  return out;
}

void Router::Serve(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  auto out = Route(request.method, request.path);
  switch (out.status) {
    case 0:
      request.pattern = std::move(out.pattern);
      request.path_values = std::move(out.values);
      (*out.handler)(request, w);
      return;
    case 301: {
      std::string location = out.location;
      // Route's location never holds the query, so it is added back here.
      if (!request.query.empty()) location += "?" + request.query;
      httpserver::redirect(w, location, 301);
      return;
    }
    case 405:
      w.headers().set("Allow", out.allow);
      httpserver::text_error(w, 405, "method not allowed");
      return;
    case 404:
      httpserver::text_error(w, 404, "page not found");
      return;
    default:
      httpserver::text_error(w, 400, "bad request");
      return;
  }
}

// Works on the escaped text, so "%2E%2E" is kept as a segment rather than taken as "..". A ".." at
// the root is dropped, so "/../x" gives "/x", and empty or "." segments vanish.
std::string CleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  // When everything is removed, as for "//" or "/a/..", the result is "/"; otherwise a trailing
  // slash on the input is kept.
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::vector<std::string> PathSegments(std::string_view escaped_path) {
  std::vector<std::string> out;
  if (!escaped_path.starts_with('/')) return out;
  std::string clean = CleanURLPath(escaped_path);
  for (auto seg : split(clean)) out.push_back(UnescapePath(seg));
  return out;
}

std::string UnescapePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a "%" followed by two more characters that are both hex is decoded; anything else is
    // copied byte by byte.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace vost::server
