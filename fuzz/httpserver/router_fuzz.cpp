// Routing of arbitrary methods and paths: no crash, and every answer is consistent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/router.hpp"

using namespace vost;

namespace {
// The route table is built once; each pattern must register or the run aborts, so one bad pattern
// fails every input.
const server::Router& table() {
  static const server::Router r = [] {
    server::Router r;
    auto noop = [](httpserver::Request&, httpserver::ResponseWriter&) {};
    for (const char* p : {"GET /{$}", "GET /healthz", "GET /app/", "GET /app/targets/{target}/",
                          "POST /app/targets/{target}/configuration/", "GET /api/operations/{operation}",
                          "POST /api/operations/finish", "HEAD /api/v1/workers/attempts/{attempt}/blobs/{digest}",
                          "GET /api/v1/workers/attempts/{attempt}/git/{endpoint...}", "POST /logout/"})
      if (!r.Handle(p, noop)) std::abort();
    return r;
  }();
  return r;
}
}  // namespace

// Splits the input into a method and a path, routes it, then checks each answer against the rules
// for its status.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto space = in.find(' ');
  // Text before the first space is the method; with no space the whole input is a GET path, so
  // "/app" routes as GET /app.
  std::string_view method = space == std::string_view::npos ? "GET" : in.substr(0, space);
  std::string_view path = space == std::string_view::npos ? in : in.substr(space + 1);
  auto out = table().Route(method, path);
  // Status 0 means a handler matched; 301 must point at an already clean path, 405 must list
  // allowed methods, and any status besides 400 and 404 aborts.
  switch (out.status) {
    case 0:
      if (out.pattern.empty() || !out.handler) std::abort();
      break;
    case 301:
      if (server::CleanURLPath(out.location) != out.location) std::abort();
      break;
    case 405:
      if (out.allow.empty()) std::abort();
      break;
    case 400:
    case 404:
      break;
    default:
      std::abort();
  }
  // The segments the security layer classifies are the ones the route matched: one per "/".
  if (out.status == 0 &&
      server::PathSegments(path).size() != static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')))
    std::abort();
  // Unescaping never grows text.
  if (server::UnescapePath(path).size() > path.size()) std::abort();
  return 0;
}
