/*
 * Implements the shared HTTP value types: header lookup and editing by ASCII case-insensitive name
 * over an ordered vector, and an in-memory body. Helpers read a bounded body or write short error
 * and redirect responses through a ResponseWriter.
 */
#include "platform/http/http.hpp"

#include <algorithm>
#include <cstring>

#include "platform/httpstatus.hpp"

namespace vost::httpserver {

namespace {
// ASCII only: bytes outside A-Z, including UTF-8, compare unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view Headers::get(std::string_view name) const {
  for (auto& f : fields_)
    if (iequals(f.name, name)) return f.value;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](auto& f) { return iequals(f.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& f : fields_)
    if (iequals(f.name, name)) out.push_back(f.value);
  return out;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](auto& f) { return iequals(f.name, name); }));
}

void Headers::set(std::string_view name, std::string_view value) {
  // The first match keeps its position and its name's casing and takes the new value, and later
  // duplicates are removed.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto& f) { return iequals(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back({std::string(name), std::string(value)});
    return;
  }
  it->value.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](auto& f) { return iequals(f.name, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](auto& f) { return iequals(f.name, name); }),
      fields_.end());
}

Result<std::size_t> StringBody::read(char* dst, std::size_t n) {
  // offset_ never exceeds data_.size(), so the subtraction cannot wrap; at the end k is 0, which
  // signals end of body.
  std::size_t k = std::min(n, data_.size() - offset_);
  if (k > 0) std::memcpy(dst, data_.data() + offset_, k);
  offset_ += k;
  return k;
}

// body_ always points at a reader, so body() works before set_body, and set_body(nullptr) returns
// to the empty body.
Request::Request() : body_(&empty_) {}

void Request::set_body(BodyReader* body) { body_ = body ? body : &empty_; }

std::string_view Request::path_value(std::string_view name) const {
  for (auto& [k, v] : path_values)
    if (k == name) return v;
  return {};
}

Result<std::string> read_body(Request& request, std::size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    // Each read is capped by what remains of the limit: with limit 20000 the reads ask for 16384
    // and then 3616 bytes, so no more than limit is consumed.
    auto n = request.body().read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

void text_error(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.headers();
  // A length declared for some other body would not match this message, so it is removed.
  h.erase("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body(message);
  body += '\n';
  (void)w.write(body);
}

void redirect(ResponseWriter& w, std::string_view location, int status) {
  w.headers().set("Location", location);
  // No body is written, only the status and the Location header.
  w.write_header(status);
}

std::string_view status_text(int status) { return httpstatus::reason(status); }

}  // namespace vost::httpserver
