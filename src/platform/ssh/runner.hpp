#pragma once
// Runs one command on a managed host over its own SSH connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "platform/error.hpp"
#include "platform/ssh/endpoint.hpp"

namespace vost::sshclient {

// A source of command input, read until it reports 0 bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(char* dst, std::size_t n) = 0;
};

// One record per runner call, handed over on every path.
struct TransportTiming {
  std::string Target;     // the endpoint text
  std::string Operation;  // the first command word
  std::int64_t ConnectionMilliseconds = 0;
  std::int64_t AuthenticationMilliseconds = 0;
  std::int64_t TransferMilliseconds = 0;
  std::int64_t ExecutionMilliseconds = 0;
  std::int64_t TotalMilliseconds = 0;
};

// When a call must have ended; the runner gives up at this instant wherever it is.
using Deadline = std::chrono::steady_clock::time_point;
// A deadline d from now.
inline Deadline deadline_in(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// {"target","operation","connection_ms","authentication_ms","transfer_ms","execution_ms","total_ms"}
std::string timing_json(const TransportTiming& timing);

class SSHRunner {
 public:
  virtual ~SSHRunner() = default;
  // Runs the words, joined by single spaces, with input as stdin when given, and gives
  // the command's stdout. A stop request ends the call with "SSH operation cancelled" (kind
  // cancelled), the deadline with "SSH operation timed out" (kind timeout); both close the
  // connection, which ends the remote command.
  virtual Result<std::string> Run(std::stop_token stop, Deadline deadline, const Endpoint& endpoint,
                                  std::span<const std::string> words, Reader* input) = 0;
};

inline constexpr std::size_t max_command_output = 1024 * 1024;

class NativeSSHRunner final : public SSHRunner {
 public:
  // Opens the TCP connection by the deadline and gives its socket, which the runner then owns.
  using Dialer =
      std::function<Result<int>(std::stop_token stop, Deadline deadline, const std::string& host, int port)>;

  // Absent: dial_tcp with a 10-second connect time-out, shorter when the deadline is nearer.
  Dialer DialContext;
  // Absent: no timing record leaves the runner.
  std::function<void(const TransportTiming&)> Timing;

  Result<std::string> Run(std::stop_token stop, Deadline deadline, const Endpoint& endpoint,
                          std::span<const std::string> words, Reader* input) override;
};

// Connects to host:port (names resolved, every address tried) within the time-out;
// a stop request abandons the attempt.
Result<int> dial_tcp(std::stop_token stop, const std::string& host, int port,
                     std::chrono::milliseconds timeout);

}  // namespace vost::sshclient
