// NativeSSHRunner: libssh on a socket we dial ourselves. The libssh session lives on one
// worker thread; the calling thread only waits, and on a stop request, a handshake past its
// time-out or the call's deadline it shuts the socket down, which ends every blocking libssh
// call.
//
// libssh closes the descriptor it is given whenever it sees the connection fail, and at the
// latest when the session is freed. It therefore gets a duplicate of its own that the runner
// never touches again; the runner keeps the original, only shuts it down, and closes it once
// libssh is done, so no number is ever closed twice.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/ssh/known_hosts.hpp"
#include "platform/ssh/runner.hpp"

namespace vost::sshclient {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto connect_limit = 10s;
constexpr auto handshake_limit = 10s;
constexpr std::size_t input_chunk = 64 * 1024;
constexpr const char* host_key_algorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";

std::int64_t ms_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Keeps the first 1 MiB; the rest is dropped yet counted as written.
struct BoundedBuffer {
  std::string data;
  std::size_t write(const void* p, std::size_t n) {
    std::size_t room = max_command_output - data.size();
    data.append(static_cast<const char*>(p), std::min(n, room));
    return n;
  }
};

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void libssh_init() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// What the worker thread does and finds; the caller reads the results after joining.
struct Exchange {
  ssh_session session = nullptr;
  ssh_key identity = nullptr;
  const KnownHosts* known = nullptr;
  std::string host;
  int port = 0;
  std::string command;
  Reader* input = nullptr;

  enum class Failure { none, handshake, session, command };
  Failure failure = Failure::none;
  std::string command_error;
  BoundedBuffer out, err;
  std::optional<int> exit_status;
  std::string exit_signal;
  steady::time_point handshake_end{}, exec_start{}, exec_end{};
  std::optional<steady::time_point> first_read, last_read;

  // Set by the caller when it gives up, so the worker's loops end even if libssh has
  // already dropped the socket from its polling.
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  bool handshaken = false;
  bool finished = false;
  bool abandoned = false;

  void mark(bool Exchange::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* x = static_cast<Exchange*>(user);
  return static_cast<int>((is_stderr ? x->err : x->out).write(data, len));
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<Exchange*>(user)->exit_status = status;
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  static_cast<Exchange*>(user)->exit_signal = signal ? signal : "unknown";
}

bool verify_host_key(Exchange& x) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(x.session, &raw) != SSH_OK) return false;
  Key server(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server.get(), &b64) != SSH_OK) return false;
  auto blob = encoding::decode_base64(b64);
  ssh_string_free_char(b64);
  return blob && x.known->check(x.host, x.port, *blob) == KnownHosts::Verdict::trusted;
}

void run_command(Exchange& x, ssh_channel channel) {
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &x;
  callbacks.channel_data_function = on_data;
  callbacks.channel_exit_status_function = on_exit_status;
  callbacks.channel_exit_signal_function = on_exit_signal;
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(channel, &callbacks);

  x.exec_start = steady::now();
  if (ssh_channel_request_exec(channel, x.command.c_str()) != SSH_OK) {
    x.failure = Exchange::Failure::command;
    x.command_error = "command was refused";
    x.exec_end = steady::now();
    ssh_remove_channel_callbacks(channel, &callbacks);
    return;
  }

  std::string input_error;
  if (x.input) {
    std::string buffer(input_chunk, '\0');
    for (;;) {
      auto n = x.input->read(buffer.data(), buffer.size());
      auto now = steady::now();
      x.last_read = now;
      if (!n) {
        input_error = "read input: " + n.error().message;
        break;
      }
      if (*n == 0 || x.stopping) break;
      if (!x.first_read) x.first_read = now;
      std::size_t off = 0;
      while (off < *n) {
        int w = ssh_channel_write(channel, buffer.data() + off, static_cast<uint32_t>(*n - off));
        if (w == SSH_ERROR) break;
        off += static_cast<std::size_t>(w);
      }
      if (off < *n) {
        input_error = "remote command did not accept all input";
        break;
      }
    }
  }
  ssh_channel_send_eof(channel);

  // Output and the exit status arrive through the callbacks until the remote side closes.
  // The poll wakes now and then so that a caller who gave up is noticed in any case.
  ssh_event event = ssh_event_new();
  if (event && ssh_event_add_session(event, x.session) == SSH_OK) {
    while (!x.stopping && ssh_is_connected(x.session) && !ssh_channel_is_closed(channel) &&
           !(ssh_channel_is_eof(channel) && (x.exit_status || !x.exit_signal.empty()))) {
      if (ssh_event_dopoll(event, 250) == SSH_ERROR) break;
    }
    ssh_event_remove_session(event, x.session);
  }
  if (event) ssh_event_free(event);
  x.exec_end = steady::now();
  ssh_remove_channel_callbacks(channel, &callbacks);

  if (!x.exit_signal.empty()) {
    x.command_error = "remote command ended by signal " + x.exit_signal;
  } else if (!x.exit_status) {
    x.command_error = "remote command ended without an exit status";
  } else if (*x.exit_status != 0) {
    x.command_error = "exit status " + std::to_string(*x.exit_status);
  } else {
    x.command_error = input_error;
  }
  if (!x.command_error.empty()) x.failure = Exchange::Failure::command;
}

void exchange(Exchange& x) {
  bool ok = ssh_connect(x.session) == SSH_OK && verify_host_key(x) &&
            ssh_userauth_publickey(x.session, nullptr, x.identity) == SSH_AUTH_SUCCESS;
  x.handshake_end = steady::now();
  if (!ok) {
    x.failure = Exchange::Failure::handshake;
    return;
  }
  x.mark(&Exchange::handshaken);
  ssh_channel channel = ssh_channel_new(x.session);
  if (!channel || ssh_channel_open_session(channel) != SSH_OK) {
    if (channel) ssh_channel_free(channel);
    x.failure = Exchange::Failure::session;
    return;
  }
  run_command(x, channel);
  ssh_channel_free(channel);
}

// The descriptor is set last: once libssh has accepted it, libssh closes it. libssh takes
// it over at the start of ssh_connect, before which only applying the options can fail; a
// fixed SSH folder keeps that from depending on the account's home directory. (Were libssh
// ever to fail before, its copy would be left open rather than risk closing a number that
// another thread has been given since.)
bool set_options(ssh_session s, int fd, const Address& address, int port) {
  long timeout = std::chrono::duration_cast<std::chrono::seconds>(handshake_limit).count();
  bool no = false;  // libssh reads this option as a bool
  socket_t sock = fd;
  return ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HOST, address.host.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_USER, address.user.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/dev/null") == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, host_key_algorithms) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_FD, &sock) == SSH_OK;
}

std::chrono::milliseconds left_until(steady::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

std::string timing_json(const TransportTiming& t) {
  boost::json::object o;
  o["target"] = t.Target;
  o["operation"] = t.Operation;
  o["connection_ms"] = t.ConnectionMilliseconds;
  o["authentication_ms"] = t.AuthenticationMilliseconds;
  o["transfer_ms"] = t.TransferMilliseconds;
  o["execution_ms"] = t.ExecutionMilliseconds;
  o["total_ms"] = t.TotalMilliseconds;
  return json::encode(o);
}

Result<std::string> NativeSSHRunner::Run(std::stop_token stop, Deadline deadline, const Endpoint& endpoint,
                                         std::span<const std::string> words, Reader* input) {
  auto start = steady::now();
  TransportTiming timing;
  timing.Target = endpoint.target;
  if (!words.empty()) timing.Operation = words.front();
  auto done = [&](Result<std::string> r) {
    timing.TotalMilliseconds = ms_between(start, steady::now());
    if (Timing) Timing(timing);
    return r;
  };

  auto address = check_endpoint(endpoint);
  if (!address) return done(fail(address.error()));
  bool words_ok = !words.empty() && words.size() <= 8;
  for (const auto& w : words) words_ok = words_ok && is_command_word(w);
  if (!words_ok) return done(fail("SSH request is invalid", ErrorKind::invalid));
  int port = static_cast<int>(endpoint.port);  // in range once checked

  Key identity;
  {
    auto bytes = files::read_bounded(endpoint.identity, max_identity_bytes);
    if (!bytes || bytes->empty()) return done(fail("SSH identity is unavailable"));
    ssh_key raw = nullptr;
    bool parsed = bytes->find('\0') == std::string::npos &&
                  ssh_pki_import_privkey_base64(bytes->c_str(), nullptr, nullptr, nullptr, &raw) == SSH_OK;
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!parsed) return done(fail("SSH identity is invalid"));
    identity.reset(raw);
  }

  auto known_bytes = files::read_bounded(endpoint.known_hosts, max_known_hosts_bytes);
  if (!known_bytes) return done(fail("SSH known-hosts policy is invalid"));
  auto known = KnownHosts::parse(*known_bytes);
  if (!known) return done(fail("SSH known-hosts policy is invalid"));

  if (steady::now() >= deadline) return done(fail("SSH operation timed out", ErrorKind::timeout));
  auto dial_start = steady::now();
  auto dialed = DialContext ? DialContext(stop, deadline, address->host, port)
                            : dial_tcp(stop, address->host, port, std::min<std::chrono::milliseconds>(
                                                                      connect_limit, left_until(deadline)));
  timing.ConnectionMilliseconds = ms_between(dial_start, steady::now());
  if (!dialed || *dialed < 0) return done(fail("SSH host is unavailable"));
  files::Fd socket(*dialed);
  files::Fd lent(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!lent) return done(fail("SSH host is unavailable"));

  libssh_init();
  std::unique_ptr<std::remove_pointer_t<ssh_session>, void (*)(ssh_session)> session(ssh_new(), ssh_free);
  if (!session || !set_options(session.get(), lent.get(), *address, port))
    return done(fail("SSH authentication or host verification failed"));
  (void)lent.release();  // libssh's from here on

  Exchange x;
  x.session = session.get();
  x.identity = identity.get();
  x.known = &*known;
  x.host = address->host;
  x.port = port;
  for (const auto& w : words) {
    if (!x.command.empty()) x.command += ' ';
    x.command += w;
  }
  x.input = input;

  auto handshake_start = steady::now();
  auto handshake_deadline = std::min(handshake_start + handshake_limit, deadline);
  enum class Ending { finished, cancelled, handshake_expired, timed_out } ending = Ending::finished;
  std::thread worker([&x] {
    exchange(x);
    x.mark(&Exchange::finished);
  });
  {
    std::stop_callback on_stop(stop, [&x] { x.mark(&Exchange::abandoned); });
    std::unique_lock lock(x.mutex);
    for (;;) {
      if (x.finished) break;
      if (x.abandoned) {
        ending = Ending::cancelled;
        break;
      }
      auto limit = x.handshaken ? deadline : handshake_deadline;
      if (steady::now() >= limit) {
        ending = !x.handshaken && handshake_deadline < deadline ? Ending::handshake_expired : Ending::timed_out;
        break;
      }
      // Waits in bounded steps: a far deadline must not overflow the clock arithmetic.
      x.changed.wait_until(lock, std::min(limit, steady::now() + std::chrono::hours(1)));
    }
    if (!x.finished) {
      // Closing the connection ends whatever libssh is blocked in; the worker then reports.
      x.stopping = true;
      ::shutdown(socket.get(), SHUT_RDWR);
      x.changed.wait(lock, [&] { return x.finished; });
    }
  }
  worker.join();
  ssh_disconnect(session.get());
  session.reset();  // closes libssh's copy if the connection had not already done so
  socket.reset();

  auto handshake_end = x.handshake_end != steady::time_point{} ? x.handshake_end : steady::now();
  timing.AuthenticationMilliseconds = ms_between(handshake_start, handshake_end);
  if (x.exec_start != steady::time_point{}) {
    auto end = x.exec_end != steady::time_point{} ? x.exec_end : steady::now();
    timing.ExecutionMilliseconds = ms_between(x.exec_start, end);
    if (x.first_read && x.last_read) timing.TransferMilliseconds = ms_between(*x.first_read, *x.last_read);
  }

  if (ending == Ending::cancelled) return done(fail("SSH operation cancelled", ErrorKind::cancelled));
  if (ending == Ending::timed_out) return done(fail("SSH operation timed out", ErrorKind::timeout));
  if (ending == Ending::handshake_expired || x.failure == Exchange::Failure::handshake)
    return done(fail("SSH authentication or host verification failed"));
  if (x.failure == Exchange::Failure::session) return done(fail("SSH session is unavailable"));
  if (x.failure == Exchange::Failure::command)
    return done(fail("SSH operation failed: " + x.command_error + ": " + trim(x.err.data)));
  return done(std::move(x.out.data));
}

}  // namespace vost::sshclient
