/*
 * Routes the first argument to its command and passes the remaining arguments on. With no
 * arguments the server starts; an unknown word returns the usage error. "version" prints the
 * current build as one JSON line.
 */
#include <iostream>

#include "cmd/commands.hpp"
#include "version/version.hpp"

namespace vost::cmd {

Status version(const Args&) {
  std::cout << version::ToJSON(version::Current()) << "\n" << std::flush;
  return {};
}

Status run(const Args& args) {
  if (args.empty()) return server({});
  const std::string& command = args.front();
  Args rest(args.begin() + 1, args.end());
  if (command == "server") return server(rest);
  if (command == "version") return version(rest);
  if (command == "admin") return admin(rest);
  if (command == "candidate") return candidate(rest);
  if (command == "client") return client(rest);
  return fail("usage: vost-console <server|admin|candidate|client|version> [options]");
}

}  // namespace vost::cmd
