/*
 * Wraps a SQLite handle as a Connection that caches prepared statements by their SQL text, binds
 * parameters and maps result codes to ErrorKind. A Transaction rolls back unless committed, and a
 * Pool lends connections. Statements are borrowed through Use: its destructor resets a cached
 * statement or finalizes a fresh one. A busy flag keeps a statement that is still stepping from
 * being reused by a nested query. The pool counts open connections under a mutex and lends idle
 * ones first, opening new ones up to max_open. Connections that are no longer durable, or that
 * come back after close, are dropped.
 */
#include "platform/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include "platform/errorlog.hpp"

namespace vost::sqlite {

namespace {

// open enables extended result codes, so constraint failures arrive as these specific values.
// SQLITE_INTERRUPT is what the deadline's progress handler produces.
ErrorKind kind_of(int rc) {
  switch (rc) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ErrorKind::conflict;
    case SQLITE_INTERRUPT:
      return ErrorKind::timeout;
    default:
      return ErrorKind::other;
  }
}

}  // namespace

// ---- rows ----

Row::Kind Row::kind(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return Kind::integer;
    case SQLITE_FLOAT: return Kind::real;
    case SQLITE_TEXT: return Kind::text;
    case SQLITE_BLOB: return Kind::blob;
    default: return Kind::null;
  }
}

bool Row::null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Row::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Row::text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // A NULL column gives a null pointer and becomes an empty string.
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string Row::blob(int col) const {
  auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // A zero-length blob also gives a null pointer, so both it and NULL return an empty string;
  // null() tells them apart.
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::int64_t> Row::optional_integer(int col) const {
  if (null(col)) return std::nullopt;
  return integer(col);
}

// ---- a prepared statement in use ----

// Borrows a cached statement (or owns a fresh one when the cached one is already running)
// and resets it on destruction, so no statement outlives the call that ran it.
class Connection::Use {
 public:
  Use(sqlite3_stmt* s, Cached* cached) : stmt_(s), cached_(cached) {}
  // The moved-from Use holds no statement, so only one destructor resets or finalizes it.
  Use(Use&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_) {}
  Use& operator=(Use&&) = delete;
  ~Use() {
    if (!stmt_) return;
    if (cached_) {
      // Resetting and clearing the bindings leaves the cached statement clean for the next caller
      // with the same SQL.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->busy = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  Cached* cached_;
};

// ---- connections ----

Connection::~Connection() {
  // Cached statements are finalized before the handle is closed.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // The handle can be non-null even on failure, and then it holds the detailed message. It is
    // closed either way.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail("open " + path + ": " + msg);
  }
  std::unique_ptr<Connection> c(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5000 ms for another connection's lock before a statement reports busy.
  sqlite3_busy_timeout(db, 5000);
  // journal_mode answers with a row; exec discards it. The mode persists in the file.
  if (auto s = c->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"); !s)
    return fail(s.error());
  return c;
}

Error Connection::error(int rc) const {
  // The connection's message describes only its most recent error, so it is used only when that
  // error is rc.
  std::string msg = sqlite3_extended_errcode(db_) == rc ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error{std::move(msg), kind_of(rc)};
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, and it runs each semicolon-separated statement in
  // turn.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(Error{std::move(msg), kind_of(sqlite3_extended_errcode(db_))});
  }
  return {};
}

Result<Connection::Use> Connection::prepare(std::string_view sql, Params params) {
  sqlite3_stmt* stmt = nullptr;
  Cached* cached = nullptr;
  auto it = cache_.find(std::string(sql));
  // A statement that is still being stepped cannot be shared, as with a query issued from an each
  // callback with the same SQL. A second copy is prepared instead and finalized after use.
  if (it != cache_.end() && !it->second.busy) {
    stmt = it->second.stmt;
    cached = &it->second;
  } else {
    // Only the copy that goes into the cache is prepared as persistent.
    unsigned flags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(error(rc));
    // Text holding only white space or comments prepares to no statement.
    if (!stmt) return fail("sqlite: empty statement");
    if (it == cache_.end()) cached = &cache_.emplace(std::string(sql), Cached{stmt, false}).first->second;
  }
  if (cached) cached->busy = true;
  // Built before binding, so any failure below still resets the statement and clears busy.
  Use use(stmt, cached);
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
    return fail("sqlite: parameter count does not match the statement");
  // SQLite numbers parameters from 1.
  int i = 1;
  for (const Value& v : params) {
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::null:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case Value::Type::integer:
        rc = sqlite3_bind_int64(stmt, i, v.integer());
        break;
      case Value::Type::text:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value need not outlive the step.
        rc = sqlite3_bind_text64(stmt, i, v.bytes().data(), v.bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Type::blob:
        // An empty blob must still bind as a zero-length BLOB rather than NULL.
        rc = v.bytes().empty() ? sqlite3_bind_zeroblob(stmt, i, 0)
                               : sqlite3_bind_blob64(stmt, i, v.bytes().data(), v.bytes().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return fail(error(rc));
    ++i;
  }
  return use;
}

Result<std::int64_t> Connection::run(std::string_view sql, Params params) {
  auto use = prepare(sql, params);
  if (!use) return fail(use.error());
  for (;;) {
    int rc = sqlite3_step(use->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(error(rc));
  }
  // Reports the rows changed by the most recent insert, update or delete on this connection.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Status Connection::each(std::string_view sql, Params params, const std::function<Status(const Row&)>& on_row) {
  auto use = prepare(sql, params);
  if (!use) return fail(use.error());
  for (;;) {
    int rc = sqlite3_step(use->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail(error(rc));
    // A failing callback stops the iteration and its status is returned. The Use then resets the
    // statement.
    if (auto s = on_row(Row(use->get())); !s) return s;
  }
}

Result<bool> Connection::first(std::string_view sql, Params params, const std::function<void(const Row&)>& on_row) {
  auto use = prepare(sql, params);
  if (!use) return fail(use.error());
  int rc = sqlite3_step(use->get());
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return fail(error(rc));
  on_row(Row(use->get()));
  // Finish the statement so that a write with RETURNING is complete before anything else.
  while ((rc = sqlite3_step(use->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(error(rc));
  return true;
}

Result<Transaction> Connection::begin() {
  // IMMEDIATE takes the write lock at the start, so later writes in the transaction do not have to
  // upgrade a read lock.
  if (auto s = run("BEGIN IMMEDIATE"); !s) return fail(s.error());
  return Transaction(this);
}

Result<std::int64_t> Connection::run_unsynced(std::string_view sql, Params params) {
  // Inside a transaction the setting would cover every statement before it too.
  if (in_transaction()) return fail("sqlite: an unsynced statement inside a transaction", ErrorKind::invalid);
  if (auto s = exec("PRAGMA synchronous = NORMAL"); !s) return fail(s.error());
  auto changed = run(sql, params);
  if (auto s = exec("PRAGMA synchronous = FULL"); !s) {
    // A connection that could not return to FULL is marked not durable, and give_back discards it
    // instead of lending it again.
    durable_ = false;
    errorlog::Report("sqlite: connection left without synchronous commits is closed", s.error());
  }
  return changed;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

int Connection::progress(void* self) {
  auto* c = static_cast<Connection*>(self);
  // Called every 1000 virtual machine steps while a deadline is set. Returning 1 interrupts the
  // running statement, which then reports SQLITE_INTERRUPT and so a timeout.
  return c->deadline_ && std::chrono::steady_clock::now() > *c->deadline_ ? 1 : 0;
}

void Connection::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
  if (deadline)
    sqlite3_progress_handler(db_, 1000, &Connection::progress, this);
  else
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

// ---- transactions ----

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  // conn_ is cleared on commit and on rollback. A second commit is then an error, and a later
  // rollback does nothing.
  if (!conn_) return fail("sqlite: transaction already finished");
  auto r = conn_->run("COMMIT");
  if (!r) {
    // After a failed COMMIT the transaction may still be open. Rolling back and clearing conn_
    // leaves the connection usable.
    rollback();
    return fail(r.error());
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  // A failed statement may already have ended the transaction.
  if (conn_->in_transaction()) (void)conn_->run("ROLLBACK");
  conn_ = nullptr;
}

// ---- pool ----

Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

Result<std::unique_ptr<Pool>> Pool::open(std::string path, std::size_t max_open) {
  // A limit of zero could never lend anything, so it becomes one.
  if (max_open == 0) max_open = 1;
  std::unique_ptr<Pool> p(new Pool(std::move(path), max_open));
  // The first connection opens now, so a bad path fails here and not at the first acquire.
  auto c = Connection::open(p->path_);
  if (!c) return fail(c.error());
  p->idle_.push_back(std::move(*c));
  p->open_ = 1;
  return p;
}

Pool::~Pool() { close(); }

Result<Lease> Pool::acquire() { return acquire(std::chrono::steady_clock::now() + kDefaultWait); }

Result<Lease> Pool::acquire(Deadline deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Wakes when the pool closes, a connection comes back or a slot to open one is free. ready is
  // false when the deadline passes or a stop arrives while none of these holds.
  bool ready = freed_.wait_until(lock, stop, deadline, [&] { return closed_ || !idle_.empty() || open_ < max_open_; });
  if (closed_) return fail("sqlite: database is closed", ErrorKind::unavailable);
  if (!ready) {
    if (stop.stop_requested()) return fail("sqlite: wait for a connection cancelled", ErrorKind::cancelled);
    return fail("sqlite: no connection free before the deadline", ErrorKind::timeout);
  }
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  // The slot is reserved before unlocking, so concurrent callers cannot open more than max_open.
  // The slow open then runs without the lock.
  ++open_;
  lock.unlock();
  auto c = Connection::open(path_);
  if (!c) {
    lock.lock();
    // Releases the reserved slot and wakes one waiter, which may now try to open.
    --open_;
    freed_.notify_one();
    return fail(c.error());
  }
  return Lease(this, std::move(*c));
}

void Pool::give_back(std::unique_ptr<Connection> c) {
  // A transaction left open by a failure path must not leak into the next borrower.
  if (c->in_transaction()) (void)c->run("ROLLBACK");
  c->set_deadline(std::nullopt);
  std::lock_guard lock(mu_);
  // Connections that come back after close, or are no longer durable, are destroyed and their slot
  // released.
  if (closed_ || !c->durable()) {
    c.reset();
    --open_;
  } else {
    idle_.push_back(std::move(c));
  }
  freed_.notify_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Only idle connections leave the count here. Leased ones stay counted until give_back sees
    // closed_ and destroys them.
    open_ -= idle_.size();
    // The idle connections are destroyed when doomed leaves scope, after the lock is released.
    doomed.swap(idle_);
  }
  // Every waiter wakes, sees closed_ and fails with unavailable.
  freed_.notify_all();
}

}  // namespace vost::sqlite
