#pragma once
// Single-dash command-line flags: "-name value", "-name=value", repeatable flags.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace vost::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string command);

  void text(std::string name, std::string* out, std::string default_value, std::string help);
  void integer(std::string name, std::int64_t* out, std::int64_t default_value, std::string help);
  void boolean(std::string name, bool* out, std::string help);  // "-name" or "-name=true|false"
  void repeated(std::string name, std::vector<std::string>* out, std::string help);

  // Parses flags up to the first positional argument or "--" and returns the rest.
  // Problems (unknown flag, missing value, bad value, -h/-help) are written to err
  // with the flag list, and returned as the error.
  Result<std::vector<std::string>> parse(std::span<const std::string> args, std::ostream& err);
  void print_defaults(std::ostream& out) const;

  // True when the flag was given on the command line.
  bool given(const std::string& name) const;

 private:
  struct Flag {
    std::string name, help, default_text;
    bool is_bool = false;
    std::function<Status(const std::string&)> set;
  };
  Flag* lookup(const std::string& name);
  std::string command_;
  std::vector<Flag> flags_;
  std::vector<std::string> given_;
};

}  // namespace vost::flags
