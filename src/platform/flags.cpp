/*
 * Registers typed flags as setter closures that write straight into caller-owned variables, then
 * parses argument lists whose flags take one or two dashes. Each registration stores the default
 * into the target immediately, so a flag that is never given keeps its default. parse looks each
 * name up, hands the value text to its closure and records successful names for given.
 * print_defaults lists the registry in name order.
 */
#include "platform/flags.hpp"

#include <algorithm>
#include <charconv>
#include <ostream>

namespace vost::flags {

FlagSet::FlagSet(std::string command) : command_(std::move(command)) {}

void FlagSet::text(std::string name, std::string* out, std::string default_value, std::string help) {
  *out = default_value;
  // The help text shows a quoted default, and nothing when the default is empty.
  flags_.push_back({name, std::move(help), default_value.empty() ? "" : "\"" + default_value + "\"", false,
                    [out](const std::string& v) -> Status {
                      *out = v;
                      return {};
                    }});
}

void FlagSet::integer(std::string name, std::int64_t* out, std::int64_t default_value, std::string help) {
  *out = default_value;
  // A zero default is left out of the help line.
  flags_.push_back({name, std::move(help), default_value ? std::to_string(default_value) : "", false,
                    [out](const std::string& v) -> Status {
                      std::int64_t x = 0;
                      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
                      // The whole value must parse: "12x" stops at 'x' and fails, as does an
                      // out-of-range number.
                      if (ec != std::errc() || p != v.data() + v.size() || v.empty())
                        return fail("parse error", ErrorKind::invalid);
                      *out = x;
                      return {};
                    }});
}

void FlagSet::boolean(std::string name, bool* out, std::string help) {
  *out = false;
  flags_.push_back({name, std::move(help), "", true, [out](const std::string& v) -> Status {
                      // A value reaches a boolean only through "-name=value"; "-v false" sets true
                      // and leaves "false" as the first positional argument.
                      if (v == "true" || v == "1" || v == "t" || v == "TRUE" || v == "True" || v == "T") *out = true;
                      else if (v == "false" || v == "0" || v == "f" || v == "FALSE" || v == "False" || v == "F")
                        *out = false;
                      else return fail("parse error", ErrorKind::invalid);
                      return {};
                    }});
}

void FlagSet::repeated(std::string name, std::vector<std::string>* out, std::string help) {
  // Registration empties the vector, and each occurrence appends in command-line order.
  out->clear();
  flags_.push_back({name, std::move(help), "", false, [out](const std::string& v) -> Status {
                      out->push_back(v);
                      return {};
                    }});
}

FlagSet::Flag* FlagSet::lookup(const std::string& name) {
  // Linear search: with duplicate names the first registration wins.
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::given(const std::string& name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

void FlagSet::print_defaults(std::ostream& out) const {
  out << "Usage of " << command_ << ":\n";
  // Sorts a copy, so the registration order lookup relies on is kept.
  auto sorted = flags_;
  std::sort(sorted.begin(), sorted.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  for (const auto& f : sorted) {
    out << "  -" << f.name << (f.is_bool ? "" : " value") << "\n    \t" << f.help;
    if (!f.default_text.empty()) out << " (default " << f.default_text << ")";
    out << "\n";
  }
}

Result<std::vector<std::string>> FlagSet::parse(std::span<const std::string> args, std::ostream& err) {
  auto failure = [&](std::string message) -> Result<std::vector<std::string>> {
    err << message << "\n";
    print_defaults(err);
    return fail(std::move(message), ErrorKind::invalid);
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' is positional and is returned with the
    // rest.
    if (a.size() < 2 || a[0] != '-') break;
    ++i;
    std::string body = a.substr(1);
    if (body[0] == '-') {
      // Unlike a positional stop, "--" was already passed by ++i and is not returned.
      if (body.size() == 1) break;  // "--" ends the flags
      body = body.substr(1);
    }
    // "---x" strips to "-x" and lands here, as do "-=x" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return failure("bad flag syntax: " + a);
    std::string name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* f = lookup(name);
    if (!f) {
      // help and h are handled here only when no flag of that name is registered; the list is
      // printed without a message line.
      if (name == "help" || name == "h") {
        print_defaults(err);
        return fail("flag: help requested", ErrorKind::invalid);
      }
      return failure("flag provided but not defined: -" + name);
    }
    if (f->is_bool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i >= args.size()) return failure("flag needs an argument: -" + name);
      // The next argument is taken as the value even when it begins with '-'.
      value = args[i++];
    }
    if (auto r = f->set(value); !r)
      return failure("invalid value \"" + value + "\" for flag -" + name + ": " + r.error().message);
    // A name is recorded once per occurrence, and values applied before a later failure are kept.
    given_.push_back(name);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace vost::flags
