#pragma once
// The error log: one JSON line per internal failure on standard error, beside the access log.
//   errorlog::Report("overview observation failed", err, request_id);
//   {"time":"2026-12-14T10:00:00.123Z","level":"error","request_id":"…","msg":"…","error":"…"}
// Failures nobody can return to a caller go here rather than being dropped.
#include <functional>
#include <string_view>

#include "platform/error.hpp"

namespace vost::errorlog {

// Writes line plus a line feed to standard error in one write, serialised with every other
// line written through here (the access log uses it too), so lines never interleave.
void WriteLine(std::string_view line);

// Reports an internal failure; request_id is omitted when empty.
void Report(std::string_view what, const Error& error, std::string_view request_id = {});

// Replaces where lines go (tests); an empty function restores standard error.
using LineSink = std::function<void(std::string_view line)>;
void SetSink(LineSink sink);

}  // namespace vost::errorlog
