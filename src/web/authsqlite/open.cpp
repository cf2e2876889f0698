// Opening the account store: the database file is created private and kept private.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/files.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::authsqlite {

namespace {

Status create_private(const std::string& path) {
  // O_EXCL fails if the file appeared after examine looked, and O_NOFOLLOW refuses a symlink, so a
  // successful open always means this call created the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(files::errno_error("open", path, errno));
  files::Fd owned(fd);
  // The umask may have narrowed the mode further; the file is exactly 0600 either way.
  if (::fchmod(fd, 0600) != 0) return fail(files::errno_error("chmod", path, errno));
  return {};
}

// Resets the mode through a descriptor opened without following links, so the file whose
// mode changes is the one that was examined.
Status secure_mode(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting if a FIFO sits at the path; S_ISREG then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(files::errno_error("open", path, errno));
  files::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(files::errno_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (::fchmod(fd, 0600) != 0) return fail(files::errno_error("chmod", path, errno));
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> Open(std::string_view raw_path) {
  std::string path = files::absolute(raw_path);
  auto info = files::examine(path);
  if (!info) {
    // Only a missing file is created; any other examine failure stops the open.
    if (!info.error().is(ErrorKind::not_found)) return fail(info.error());
    if (auto s = create_private(path); !s) return fail("authsqlite: create private database", s.error());
  } else if (info->symlink || !info->regular) {
    return fail("authsqlite: database must be a regular file, not a symlink");
  } else if (auto s = secure_mode(path); !s) {
    return fail("authsqlite: secure database mode", s.error());
  }

  // The database is opened only after its mode is settled, through a pool of four connections.
  auto pool = sqlite::Pool::open(path, 4);
  if (!pool) return fail("authsqlite: open", pool.error());
  auto store = std::make_unique<Store>(std::move(*pool));
  // Before the store is returned, one connection must answer a trivial query and run the
  // migrations within 15 seconds; on failure the pool is closed before the error is returned.
  Status ready = [&]() -> Status {
    auto lease = store->conn();
    if (!lease) return fail(lease.error());
    sqlite::Connection& c = **lease;
    c.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    if (auto s = c.run("SELECT 1"); !s) return fail(s.error());
    return store->migrate(c);
  }();
  if (!ready) {
    store->Close();
    return fail("authsqlite: open", ready.error());
  }
  return store;
}

Result<sqlite::Lease> Store::conn() { return pool_->acquire(); }

Status Store::Ping(std::stop_token stop, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // The same deadline bounds both waiting for a connection and running the query, so bound covers
  // the whole ping; the stop token can end the wait early.
  auto lease = pool_->acquire(deadline, stop);
  if (!lease) return fail("authsqlite: ping", lease.error());
  (*lease)->set_deadline(deadline);
  if (auto r = (*lease)->run("SELECT 1"); !r) return fail("authsqlite: ping", r.error());
  return {};
}

void Store::Close() { pool_->close(); }

}  // namespace vost::authsqlite
