#include <iostream>

#include "cmd/commands.hpp"

int main(int argc, char** argv) {
  vost::cmd::Args args(argv + 1, argv + argc);
  auto result = vost::cmd::run(args);
  if (!result) {
    std::cerr << "vost-console: " << result.error().message << "\n" << std::flush;
    return 1;
  }
  return 0;
}
