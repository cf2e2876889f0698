// The recursive tree reply decoded as it streams: a repository of 200,000 files answers with
// tens of megabytes, of which only each entry's path and type are kept.
#include <boost/json/basic_parser_impl.hpp>
#include <optional>

#include "forge/decode.hpp"

namespace vost::forge {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

constexpr std::string_view kInvalid = "forge API response is invalid";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Events of the parser: {"tree": [{"path": …, "type": …}, …], "truncated": false, …}. Every
// other member, at any depth, is skipped without being kept.
struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Open containers: 1 inside the reply, 2 inside "tree", 3 inside one of its entries.
  int depth = 0;
  std::string key;      // the member key being read (at depth 1 or 3)
  std::string current;  // the string value being read, when it is kept
  bool keep = false;
  bool in_tree = false, tree_seen = false;
  std::optional<bool> truncated;
  bool truncated_seen = false;
  std::optional<std::string> path, type;
  std::vector<TreeEntry> entries;
  std::optional<Error> error;

  bool refuse(error_code& ec, std::string_view message = kInvalid, ErrorKind kind = ErrorKind::invalid) {
    if (!error) error = Error{std::string(message), kind};
    ec = bj::error::syntax;
    return false;
  }
  // A value starts at the current depth, before any container it opens is counted.
  bool value(error_code& ec, bool container) {
    if (depth == 0 && !container) return refuse(ec);
    if (depth == 2 && in_tree && !container) return refuse(ec);  // an entry that is not an object
    keep = depth == 3 && in_tree && (key == "path" || key == "type");
    return true;
  }
  bool open(error_code& ec, bool object) {
    if (!value(ec, true)) return false;
    if (depth == 0 && !object) return refuse(ec);
    if (depth == 1 && key == "tree") {
      if (object || tree_seen) return refuse(ec);
      in_tree = tree_seen = true;
    }
    if (depth == 1 && key == "truncated") return refuse(ec);
    if (depth == 2 && in_tree) {
      if (!object) return refuse(ec);
      path.reset();
      type.reset();
    }
    ++depth;
    return true;
  }
  bool close(error_code& ec) {
    --depth;
    if (depth == 2 && in_tree) {
      if (!path || !type) return refuse(ec);
      if (entries.size() == kMaxTreeEntries)
        return refuse(ec, "repository tree has too many entries", ErrorKind::too_large);
      entries.push_back({std::move(*path), std::move(*type)});
    } else if (depth == 1 && in_tree) {
      in_tree = false;
    }
    return true;
  }
  bool scalar(error_code& ec) {
    if (!value(ec, false)) return false;
    if (depth == 1 && key == "tree") return refuse(ec);
    if (depth == 1 && key == "truncated") {
      if (truncated_seen) return refuse(ec);
      truncated_seen = true;
    }
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return open(ec, true); }
  bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_array_begin(error_code& ec) { return open(ec, false); }
  bool on_array_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_key_part(bj::string_view s, std::size_t n, error_code&) {
    if (n == s.size()) key.clear();
    if (depth == 1 || depth == 3) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t n, error_code& ec) {
    on_key_part(s, n, ec);
    if (depth != 1 && depth != 3) key.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t n, error_code& ec) {
    if (n == s.size() && !scalar(ec)) return false;
    if (keep) {
      if (n == s.size()) current.clear();
      current.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(bj::string_view s, std::size_t n, error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (keep) (key == "path" ? path : type) = std::move(current);
    current.clear();
    keep = false;
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code& ec) { return other_scalar(ec); }
  bool on_uint64(std::uint64_t, bj::string_view, error_code& ec) { return other_scalar(ec); }
  bool on_double(double, bj::string_view, error_code& ec) { return other_scalar(ec); }
  bool on_bool(bool b, error_code& ec) {
    if (!scalar(ec)) return false;
    if (depth == 1 && key == "truncated") truncated = b;
    return clear_kept(ec);
  }
  bool on_null(error_code& ec) { return other_scalar(ec); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

  // A number or null: never a path or a type, never the truncation flag.
  bool other_scalar(error_code& ec) {
    if (!scalar(ec)) return false;
    return clear_kept(ec);
  }
  // A path or type of another JSON type leaves the entry without it.
  bool clear_kept(error_code&) {
    if (keep) (key == "path" ? path : type).reset();
    keep = false;
    return true;
  }
};

}  // namespace

struct TreeDecoder::Impl {
  bj::basic_parser<Handler> parser{bj::parse_options{}};
  std::uint64_t bytes = 0;
  std::optional<Error> failed;

  Status stop(Error e) {
    failed = e;
    return fail(std::move(e));
  }
  // The parser's complaint, or the handler's own.
  Status refused(std::string_view rest) {
    if (auto& e = parser.handler().error) return stop(*e);
    if (parser.done() && !blank(rest)) return stop(Error{"forge API response contains trailing data", ErrorKind::invalid});
    return stop(Error{std::string(kInvalid), ErrorKind::invalid});
  }
};

TreeDecoder::TreeDecoder() : impl_(std::make_unique<Impl>()) {}
TreeDecoder::~TreeDecoder() = default;

Status TreeDecoder::write(std::string_view piece) {
  Impl& s = *impl_;
  if (s.failed) return fail(*s.failed);
  s.bytes += piece.size();
  if (s.bytes > kMaxTreeReplyBytes) return s.stop(Error{"repository tree reply is too large", ErrorKind::too_large});
  if (s.parser.done()) return blank(piece) ? Status{} : s.refused(piece);
  error_code ec;
  const std::size_t used = s.parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec) return s.refused(piece.substr(std::min(used, piece.size())));
  if (used < piece.size() && !blank(piece.substr(used))) return s.refused(piece.substr(used));
  return {};
}

Result<std::vector<TreeEntry>> TreeDecoder::finish() {
  Impl& s = *impl_;
  if (s.failed) return fail(*s.failed);
  if (!s.parser.done()) {
    error_code ec;
    s.parser.write_some(false, nullptr, 0, ec);
    if (ec || !s.parser.done()) return fail(s.refused({}).error());
  }
  Handler& h = s.parser.handler();
  if (!h.tree_seen || h.truncated != false) return fail(s.stop(Error{std::string(kInvalid), ErrorKind::invalid}).error());
  s.failed = Error{"forge tree decoder is finished", ErrorKind::invalid};
  return std::move(h.entries);
}

Result<std::vector<TreeEntry>> DecodeTree(std::string_view reply) {
  TreeDecoder d;
  if (auto st = d.write(reply); !st) return fail(st.error());
  return d.finish();
}

}  // namespace vost::forge
