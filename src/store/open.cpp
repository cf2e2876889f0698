// Opening the console store on the file the account store made.
#include <chrono>

#include "platform/files.hpp"
#include "store/internal.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

namespace vost::store {

Result<std::unique_ptr<Store>> Open(std::string_view raw_path) {
  std::string path = files::absolute(raw_path);
  // The console store never creates the file: the account store makes it private first.
  auto info = files::examine(path);
  if (!info || info->symlink || !info->regular || (info->perm & 077) != 0)
    return fail("console store requires the existing private auth database");
  auto pool = sqlite::Pool::open(path, 4);
  if (!pool) return fail("console store: open", pool.error());
  auto store = std::make_unique<Store>(std::move(*pool));
  Status migrated = [&]() -> Status {
    auto lease = store->conn();
    if (!lease) return fail("console migrate", lease.error());
    (*lease)->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    return detail::migrate(**lease);
  }();
  if (!migrated) {
    store->Close();
    return fail(migrated.error());
  }
  return store;
}

Result<sqlite::Lease> Store::conn() { return pool_->acquire(); }

void Store::Close() { pool_->close(); }

}  // namespace vost::store
