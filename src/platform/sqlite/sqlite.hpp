#pragma once
// Thin SQLite layer shared by the stores: a bounded connection pool, bound parameters only,
// and transactions that roll back unless they are committed.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vost::sqlite {

// Bytes bound as a BLOB rather than TEXT.
struct Blob {
  std::string_view bytes;
};

// One bound parameter. Integers (and flags, as 0 or 1), text, blobs and NULL.
class Value {
 public:
  enum class Type { null, integer, text, blob };

  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <std::integral T>
  Value(T v) : type_(Type::integer), integer_(static_cast<std::int64_t>(v)) {}
  Value(std::string_view text) : type_(Type::text), bytes_(text) {}
  Value(const std::string& text) : type_(Type::text), bytes_(text) {}
  Value(const char* text) : type_(Type::text), bytes_(text) {}
  Value(Blob b) : type_(Type::blob), bytes_(b.bytes) {}

  Type type() const { return type_; }
  std::int64_t integer() const { return integer_; }
  std::string_view bytes() const { return bytes_; }

 private:
  Type type_ = Type::null;
  std::int64_t integer_ = 0;
  std::string_view bytes_;
};

using Params = std::initializer_list<Value>;

// The current row of a running statement; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  enum class Kind { null, integer, real, text, blob };
  // The storage class of the value as it is in the file, not as a column declares it.
  Kind kind(int col) const;
  bool null(int col) const;
  std::int64_t integer(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  // NULL reads as nothing.
  std::optional<std::int64_t> optional_integer(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

class Connection;

// An open transaction; rolled back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection* c) : conn_(c) {}
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  void rollback();

 private:
  Connection* conn_;
};

// One database connection with its own statement cache. Used by one thread at a time.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens path (never creating it, never through a final symbolic link) and applies the
  // connection settings: busy timeout 5000 ms, foreign keys, WAL, synchronous FULL.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);

  // Runs fixed SQL text without parameters (schema statements).
  Status exec(std::string_view sql);
  // Runs one statement to completion; returns the number of rows it changed.
  Result<std::int64_t> run(std::string_view sql, Params params = {});
  // As run(), outside a transaction, committed without waiting for the disk (synchronous
  // NORMAL for this one commit): still atomic, and it survives a crash of the process, but a
  // power loss may undo it. Only for state that is safe to lose, such as a position that is
  // replayed from where the last durable commit left it.
  Result<std::int64_t> run_unsynced(std::string_view sql, Params params = {});
  // Calls on_row for every row.
  Status each(std::string_view sql, Params params, const std::function<Status(const Row&)>& on_row);
  // Calls on_row for the first row only; returns whether there was one.
  Result<bool> first(std::string_view sql, Params params, const std::function<void(const Row&)>& on_row);

  // BEGIN IMMEDIATE: the write lock is taken up front, so a transaction never fails
  // half-way because another writer got there first; it waits for the busy timeout instead.
  Result<Transaction> begin();

  // Runs body in a transaction and commits when it succeeds; every failure rolls back.
  template <class F>
  auto transaction(F&& body) -> std::invoke_result_t<F&> {
    auto tx = begin();
    if (!tx) return std::unexpected(tx.error());
    auto out = body();
    if (!out) return out;
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return out;
  }

  // Interrupts statements that run past the deadline (ErrorKind::timeout).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  bool in_transaction() const;
  // False once the connection could not return to synchronous FULL: the pool closes it.
  bool durable() const { return durable_; }
  sqlite3* handle() const { return db_; }

 private:
  friend class Transaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  class Use;
  Result<Use> prepare(std::string_view sql, Params params);
  Error error(int rc) const;
  static int progress(void* self);

  sqlite3* db_;
  std::unordered_map<std::string, Cached> cache_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool durable_ = true;
};

class Pool;

// A connection borrowed from a pool; returned on destruction.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// At most max_open connections on one file; callers beyond that wait for a free one, never
// past their deadline.
class Pool {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // How long acquire() without a deadline waits for a free connection.
  static constexpr std::chrono::seconds kDefaultWait{10};

  // Opens the first connection at once, so a file that cannot be opened fails here.
  static Result<std::unique_ptr<Pool>> open(std::string path, std::size_t max_open = 4);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection until the deadline (ErrorKind::timeout) or until stop fires
  // (ErrorKind::cancelled). A closed pool fails with ErrorKind::unavailable.
  Result<Lease> acquire(Deadline deadline, std::stop_token stop = {});
  // As above with a deadline kDefaultWait from now.
  Result<Lease> acquire();
  // Closes idle connections now and borrowed ones as they come back; later acquires fail.
  void close();

 private:
  friend class Lease;
  Pool(std::string path, std::size_t max_open) : path_(std::move(path)), max_open_(max_open) {}
  void give_back(std::unique_ptr<Connection> c);

  std::string path_;
  std::size_t max_open_;
  std::mutex mu_;
  std::condition_variable_any freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace vost::sqlite
