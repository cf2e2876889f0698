/*
 * Runs one child with posix_spawn and supervises it in a single poll loop. The loop ends when the
 * child exits, the deadline passes, a stop is requested or an output bound is hit. run first
 * checks the command and creates the stdout and stderr pipes, an optional stdin socket pair, and
 * an eventfd that the stop token wakes. It then spawns the child into a new process group with
 * default signal handling. From then on a Child guard owns the pid, so every return path kills the
 * group and reaps. The loop drains output and feeds input, watching a pidfd for the exit or,
 * without one, checking for it at least every 20 ms.
 */
#include "platform/process/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/files.hpp"

namespace vost::process {
namespace {

using files::Fd;
using SteadyClock = std::chrono::steady_clock;

Error sys_error(std::string_view what, int err) {
  return Error{"process: " + std::string(what) + ": " + std::strerror(err), ErrorKind::other};
}

Status check(const Command& c) {
  // Strings reach the child as C strings, so an embedded NUL would cut them short.
  auto clean = [](const std::string& s) { return s.find('\0') == std::string::npos; };
  if (c.argv.empty() || !c.argv[0].starts_with('/'))
    return fail("process: executable path must be absolute", ErrorKind::invalid);
  for (const auto& a : c.argv)
    if (!clean(a)) return fail("process: argument contains NUL", ErrorKind::invalid);
  for (const auto& e : c.env)
    if (!clean(e) || e.find('=') == std::string::npos || e.starts_with('='))
      return fail("process: environment entry must be NAME=value", ErrorKind::invalid);
  if (!clean(c.dir)) return fail("process: working directory contains NUL", ErrorKind::invalid);
  if (c.timeout <= std::chrono::milliseconds::zero()) return fail("process: deadline must be positive", ErrorKind::invalid);
  return {};
}

// A started child: until reaped, its whole process group is killed and the child waited
// for when this goes out of scope, so no path leaves a zombie or a runaway group behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    // kill_and_reap sets pid_ to -1, so a child that has already been reaped is left alone here.
    if (pid_ > 0) (void)kill_and_reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The group still exists while the child is unreaped (its ID cannot be reused), so the
  // signal reaches only what this child started.
  int kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Retries only when a signal interrupts the wait; the status returned is the direct child's.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  // True when the child has exited, without reaping it.
  bool exited() const {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, which keeps its group ID reserved for the later kill.
    // With WNOHANG and no exit yet, waitid still returns 0 but leaves si_pid at the zero it was
    // initialized to, hence the pid comparison.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

 private:
  pid_t pid_;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of other programs this process starts. The child still gets its
  // ends through dup2, whose new descriptors lack that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_error("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(sys_error("fcntl", errno));
  return {};
}

// Reads what fd has now into out. Returns false at end of file; an output past its bound is
// too_large.
Result<bool> drain(Fd& fd, std::string& out, std::size_t max) {
  char buf[16384];
  // Reads until the descriptor would block, so one readiness event takes everything available now.
  // The descriptor must be non-blocking for EAGAIN to end the loop.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      // The bound is checked before appending. With the limit at 1 << 20 (1,048,576) and 1,040,000
      // bytes held, a 16,384-byte read totals 1,056,384 and fails.
      if (out.size() + static_cast<std::size_t>(n) > max) return fail("process: output exceeds limit", ErrorKind::too_large);
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      // Closing at end of file makes later polls enter this descriptor as -1, which poll skips.
      fd.reset();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return fail(sys_error("read", errno));
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The pointers point into items, which must outlive the result. The trailing null ends the array,
// as argv and envp require.
std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Outcome> run(const Command& c) {
  if (auto st = check(c); !st) return fail(st.error());
  if (c.stop.stop_requested()) return fail("process: cancelled", ErrorKind::cancelled);
  // The deadline starts before any setup, so descriptor and spawn work count against the timeout.
  const auto deadline = SteadyClock::now() + c.timeout;

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  // Standard input is a socket so that writing to a child that stopped reading fails with
  // EPIPE instead of raising SIGPIPE in this process.
  Fd in_parent, in_child;
  if (c.stdin_bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(sys_error("socketpair", errno));
    in_parent.reset(sv[0]);
    in_child.reset(sv[1]);
  }
  // The stop callback writes to this eventfd, so a stop request ends a poll that could otherwise
  // wait up to a minute.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(sys_error("eventfd", errno));

  SpawnSetup setup;
  auto* fa = &setup.actions;
  // Descriptor 0 is either the socket's child end or /dev/null, so the child never reads this
  // process's own standard input.
  int rc = c.stdin_bytes ? ::posix_spawn_file_actions_adddup2(fa, in_child.get(), 0)
                         : ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, out_pipe->write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, err_pipe->write.get(), 2);
  if (rc == 0 && !c.dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(fa, c.dir.c_str());
  // Closes every descriptor from 3 up in the child, after the dup2 actions have placed the pipes
  // on 0, 1 and 2.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETPGROUP with group 0 makes the child lead a group named by its own pid, which kill(-pid)
  // later targets. The empty mask and default handlers for all signals undo whatever this process
  // blocked or ignored.
  if (rc == 0) rc = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc != 0) return fail(sys_error("spawn setup", rc));

  auto argv = pointers(c.argv);
  auto envp = pointers(c.env);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno, and that number is passed to
  // sys_error.
  rc = ::posix_spawn(&pid, c.argv[0].c_str(), fa, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    Error e = sys_error("cannot start " + c.argv[0], rc);
    if (rc == ENOENT) e.kind = ErrorKind::not_found;
    return fail(std::move(e));
  }
  Child child(pid);
  // The parent must drop its copies of the write ends and the child's input end, or the pipes
  // could never report end of file.
  out_pipe->write.reset();
  err_pipe->write.reset();
  in_child.reset();
  Fd out = std::move(out_pipe->read), err = std::move(err_pipe->read);
  for (int fd : {out.get(), err.get(), in_parent.get()})
    if (fd >= 0)
      if (auto st = set_nonblocking(fd); !st) return fail(st.error());
  // Without pidfds the exit is checked between short waits.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // If a stop was already requested, the callback runs right here at construction.
  std::stop_callback on_stop(c.stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  Outcome result;
  std::string_view pending = c.stdin_bytes ? std::string_view(*c.stdin_bytes) : std::string_view();
  // Empty input closes the socket at once, so the child sees end of file on its first read.
  if (in_parent && pending.empty()) in_parent.reset();
  for (;;) {
    if (c.stop.stop_requested()) return fail("process: cancelled", ErrorKind::cancelled);
    // Rounding up keeps a remainder below one millisecond from reading as zero; for example, 0.4
    // ms left becomes 1.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return fail("process: deadline exceeded", ErrorKind::timeout);
    pollfd fds[5];
    nfds_t n = 0;
    auto add = [&](const Fd& fd, short events) {
      // Closed descriptors are entered as -1, which poll ignores, so the five indexes keep their
      // slots on every pass.
      fds[n] = {fd ? fd.get() : -1, events, 0};
      return n++;
    };
    nfds_t i_out = add(out, POLLIN), i_err = add(err, POLLIN), i_in = add(in_parent, POLLOUT);
    nfds_t i_pid = add(pidfd, POLLIN), i_wake = add(wake, POLLIN);
    // With a pidfd, the exit itself wakes poll, so a long wait is fine. Without one, the 20 ms cap
    // bounds how late an exit is noticed.
    int wait_ms = pidfd ? static_cast<int>(std::min<long long>(left, 60000)) : static_cast<int>(std::min<long long>(left, 20));
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) return fail(sys_error("poll", errno));
    // With a pidfd, a timeout or an interrupted wait means nothing happened, and the top of the
    // loop rechecks stop and deadline. A readable wake descriptor needs no handling for the same
    // reason.
    if (ready <= 0 && pidfd) continue;
    (void)i_wake;
    if (fds[i_out].revents)
      if (auto r = drain(out, result.out, c.max_stdout); !r) return fail(r.error());
    if (fds[i_err].revents)
      if (auto r = drain(err, result.err, c.max_stderr); !r) return fail(r.error());
    if (fds[i_in].revents) {
      // With MSG_DONTWAIT a full socket gives EAGAIN. With MSG_NOSIGNAL a reader that has gone
      // away gives EPIPE instead of a signal.
      ssize_t w = ::send(in_parent.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      // A child that stops reading its input is its own business: the rest is dropped.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_parent.reset();
    }
    // A pidfd turns readable once the process has exited.
    bool exited = pidfd ? (fds[i_pid].revents & POLLIN) != 0 : child.exited();
    if (!exited) continue;
    // The child is gone: take what it left in the pipes, without waiting for descendants
    // that may still hold them.
    if (out)
      if (auto r = drain(out, result.out, c.max_stdout); !r) return fail(r.error());
    if (err)
      if (auto r = drain(err, result.err, c.max_stderr); !r) return fail(r.error());
    // Killing the group here also ends any descendants still holding the pipes.
    int status = child.kill_and_reap();
    // exit_code stays -1 when a signal ended the child.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }
}

}  // namespace vost::process
