#pragma once
// What the admin sub-commands share: their one output line, the "config"-plus-flags parse
// that opens the resources, and lists printed as null when empty.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "cmd/commands.hpp"
#include "cmd/resources.hpp"
#include "platform/flags.hpp"

namespace vost::cmd {

// One line of compact JSON on standard output.
void printLine(const boost::json::object& line);

// Declares "config" and whatever flags adds, parses, and opens the resources. A flag error or
// any positional argument fails with arg_error (invalid) before anything is opened.
Result<std::unique_ptr<Resources>> parseAndOpen(const Args& args, std::string_view command, std::string_view arg_error,
                                                const std::function<void(flags::FlagSet&)>& flags = {});

// The records as a JSON array, or null when there are none.
template <class T, class ToJSON>
boost::json::value arrayOrNull(const std::vector<T>& records, ToJSON to_json) {
  if (records.empty()) return nullptr;
  boost::json::array a;
  for (const auto& r : records) a.push_back(to_json(r));
  return a;
}

}  // namespace vost::cmd
