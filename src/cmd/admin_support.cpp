/*
 * Helpers the admin sub-commands share: printLine writes one compact JSON object per line and
 * flushes, and parseAndOpen parses the config flag plus command-specific flags before opening the
 * resources.
 */
#include "cmd/admin_support.hpp"

#include <iostream>
#include <string>

#include "platform/json.hpp"

namespace vost::cmd {

void printLine(const boost::json::object& line) { std::cout << json::encode(line) << "\n" << std::flush; }

Result<std::unique_ptr<Resources>> parseAndOpen(const Args& args, std::string_view command, std::string_view arg_error,
                                                const std::function<void(flags::FlagSet&)>& flags) {
  std::string config_path;
  flags::FlagSet fs{std::string(command)};
  fs.text("config", &config_path, std::string(config::kDefaultPath), "strict Console configuration");
  if (flags) flags(fs);
  auto rest = fs.parse(args, std::cerr);
  // A failed parse means a flag error; a non-empty rest means stray positional arguments.
  if (!rest || !rest->empty()) return fail(std::string(arg_error), ErrorKind::invalid);
  return openResources(config_path);
}

}  // namespace vost::cmd
