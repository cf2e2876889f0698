/*
 * Builds one onboarding world for each test: a 0700 root inside a temp directory, and one database
 * file opened by both the account store and the console store. A Service is wired to that root, to
 * the agent binary and to the console store. Its clock reads an atomic seconds counter that tests
 * advance by hand, so expiry windows pass without waiting. create and import fill in the fixed
 * operator and default host values, and file builds paths of a host's files under the root.
 */
#pragma once
// An onboarding service on a private root and a fresh database, with the agent simulator as
// its local agent and a hand-driven clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "onboarding/host_side.hpp"
#include "onboarding/onboarding.hpp"
#include "onboarding/receipt.hpp"
#include "platform/timefmt.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "web/authsqlite/store.hpp"
#include "support/paths.hpp"

namespace vost::testing {

inline const std::string kAgentSim = VOST_BINARY_DIR + "/tools/agent-sim/vost-agent-sim";
inline constexpr const char* kOperator = "operator-0123456789";

// The error text of a failed result, or "ok".
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  // lstat reports a symlink's own mode. Only the permission bits are kept, setuid, setgid and
  // sticky included, and a missing path gives 0.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class OnboardingWorld {
 public:
  OnboardingWorld() {
    root = dir.file("onboarding");
    ::mkdir(root.c_str(), 0700);
    ::chmod(root.c_str(), 0700);
    std::string db = dir.file("console.db");
    accounts = authsqlite::Open(db).value();
    console = store::Open(db).value();
    service.Root = root;
    service.VostBinary = kAgentSim;
    service.Store = console.get();
    // The clock captures this, so the service must not be called after the world is gone.
    service.Now = [this] { return now(); };
  }
  ~OnboardingWorld() {
    // The console store is closed before the account store, and a store that is null is skipped.
    if (console) console->Close();
    if (accounts) accounts->Close();
  }

  Time now() const { return from_unix_seconds(seconds.load()); }

  Result<onboarding::Bundle> create(const std::string& id = "web-1", const std::string& address = "127.0.0.1",
                                    int port = 2222) const {
    return service.Create({}, {id, "Web " + id, address, kOperator, port});
  }

  Status import(const onboarding::Receipt& r, const std::string& host_id = "web-1") const {
    return service.ImportReceipt({}, kOperator, host_id, onboarding::EncodeReceipt(r));
  }

  std::string file(const std::string& host_id, const std::string& name) const { return root + "/" + host_id + "/" + name; }

  TempDir dir;
  std::string root;
  std::unique_ptr<authsqlite::Store> accounts;
  std::unique_ptr<store::Store> console;
  std::atomic<std::int64_t> seconds{1'800'000'000};
  onboarding::Service service;
};

}  // namespace vost::testing
