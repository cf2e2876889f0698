#pragma once
// Runs a local executable to completion: argv without a shell, only the environment the
// caller gives, optional standard input, bounded standard output and error, a deadline and
// a stop token. The child leads its own process group; on a deadline, a stop, an output
// bound or after it exits, whatever is left of that group is killed, and the child is always
// reaped before run() returns. The child inherits no descriptor but 0, 1 and 2.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace vost::process {

struct Command {
  std::vector<std::string> argv;  // argv[0] is the executable's absolute path; no PATH search
  std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
  std::optional<std::string> stdin_bytes;  // absent: /dev/null
  std::string dir;                          // working directory; empty: the caller's
  std::chrono::milliseconds timeout{5000};
  std::size_t max_stdout = 1 << 20;
  std::size_t max_stderr = 64 << 10;
  std::stop_token stop;
};

struct Outcome {
  int exit_code = -1;  // set when the child exited
  int signal = 0;      // set when a signal ended it
  std::string out, err;
  bool success() const { return signal == 0 && exit_code == 0; }
};

// The child's own failure (a non-zero exit or a signal) is an Outcome, not an error.
// Errors: invalid (bad command), not_found or other (cannot start), timeout, cancelled,
// too_large (an output over its bound).
Result<Outcome> run(const Command& command);

}  // namespace vost::process
