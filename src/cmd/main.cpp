#include <cstdio>
#include <iostream>

#include "cmd/commands.hpp"

int main(int argc, char** argv) {
  vost::cmd::Args args(argv + 1, argv + argc);
  auto result = vost::cmd::run(args);
  // What a command printed must have reached its reader: a full disk or a closed pipe is a
  // failure, not a quiet success.
  std::cout.flush();
  if (result && (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)))
    result = vost::fail("standard output could not be written", vost::ErrorKind::unavailable);
  if (!result) {
    std::cerr << "vost-console: " << result.error().message << "\n" << std::flush;
    return 1;
  }
  return 0;
}
