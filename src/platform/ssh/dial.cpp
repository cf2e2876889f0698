/*
 * Opens a TCP connection to host:port, trying each resolved address in turn under one deadline
 * shared by them all. Each attempt is a non-blocking connect that waits in poll on both the socket
 * and an eventfd that a stop request writes to, so cancelling ends the wait at once. The first
 * address that connects is made blocking again and handed back as a descriptor.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/files.hpp"
#include "platform/ssh/runner.hpp"

namespace vost::sshclient {

Result<int> dial_tcp(std::stop_token stop, const std::string& host, int port,
                     std::chrono::milliseconds timeout) {
  using steady = std::chrono::steady_clock;
  auto deadline = steady::now() + timeout;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return fail(std::string("resolve ") + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

  // A stop request wakes the poll below through this descriptor.
  files::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(files::errno_error("eventfd", "dial", errno));
  // If stop was already requested, std::stop_callback runs this during construction, so the
  // eventfd is readable before the first poll; the write result is ignored because one pending
  // count is enough to wake poll.
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  Error last{"no address for " + host};
  for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
    if (stop.stop_requested()) return fail("dial cancelled", ErrorKind::cancelled);
    files::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = files::errno_error("socket", host, errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = files::errno_error("connect", host, errno);
        continue;
      }
      for (;;) {
        // Rounded up so that a remainder such as 0.3 ms becomes a 1 ms wait rather than 0, which
        // would make poll return at once; because the deadline is shared, a timeout ends the whole
        // dial instead of moving on to the next address.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return fail("connect " + host + ": timed out", ErrorKind::timeout);
        pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
        int n = ::poll(p, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(files::errno_error("poll", host, errno));
        // Checked before n, so a stop that arrives together with connect completion still cancels.
        if (p[1].revents) return fail("dial cancelled", ErrorKind::cancelled);
        if (n > 0) break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Completion only means the attempt ended; SO_ERROR tells success from refusal, and a failed
      // query counts as its own errno.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = files::errno_error("connect", host, err);
        continue;
      }
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return fail(files::errno_error("fcntl", host, errno));
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // release hands ownership of the descriptor to the caller.
    return fd.release();
  }
  return fail(std::move(last));
}

}  // namespace vost::sshclient
