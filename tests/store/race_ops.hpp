/*
 * Sets up and runs the contended store transitions for the race tests, so threads of one process
 * and a second process make identical calls. prepare() creates n resources of one kind, named
 * "<kind>-<i>". contend() then makes one contender's single attempt on one of them and reduces the
 * result to "ok" or the refusal message. Both use the fixed clock kT0, so the two processes agree
 * on every timestamp.
 */
#pragma once
// Contended transitions shared by the race tests and their second process.
#include <string>

#include "platform/crypto.hpp"
#include "store/store.hpp"

namespace vost::testing::race {

// A fixed clock rather than the wall clock, so every contender's times fall inside the one-hour
// windows that prepare() sets.
inline const Time kT0 = from_unix_seconds(1'800'000'000);

inline std::string id(const std::string& kind, int i) { return kind + "-" + std::to_string(i); }

inline store::Audit audit(const std::string& kind, const std::string& id) {
  return store::Audit{id, "operator-1", "race." + kind, "race", "resource", "raced", kT0};
}

// The resources each contender then fights over; 32-byte nonces derive from the ID.
inline Status prepare(store::Store& s, const std::string& kind, int n) {
  using namespace std::chrono_literals;
  for (int i = 0; i < n; ++i) {
    std::string rid = id(kind, i);
    // Setup audits carry action "race.setup", so race_test's count of "race.<kind>" audits sees
    // only contend()'s writes.
    auto setup = [&](const std::string& what) { return audit("setup", "setup-" + what + "-" + rid); };
    Status st;
    if (kind == "start" || kind == "finish" || kind == "invalidate") {
      store::Operation op{rid, "operator-1", "activate", "target-a", "staging", "host-a", "web",
                          crypto::sha256_hex("artifact"), "", "pending", "", "{}", kT0, kT0 + 1h, kT0};
      st = s.CreateOperation(op, setup("create"));
      // For "finish" the operation is started here, so that the contenders race on finishing, not
      // on starting.
      if (st && kind == "finish") {
        auto started = s.StartOperation(rid, "operator-1", kT0, setup("start"));
        if (!started) st = fail(started.error());
      }
    } else if (kind == "revoke") {
      store::MachineCredential m{rid, "name-" + rid, {"targets:read"}, {}, kT0, kT0 + 1h, Time{}, Time{}};
      st = s.SaveMachineCredential(m, crypto::sha256_bytes("token-" + rid), setup("save"));
    } else if (kind == "import") {
      store::PendingHost h;
      h.ID = rid;
      h.Name = rid;
      h.Address = "10.0.0.1";
      h.Port = 22;
      h.OperatorID = "operator-1";
      h.DeployPublicKey = h.ObservePublicKey = "ssh-ed25519 AAAA";
      h.VostSHA256 = h.PolicySHA256 = h.BootstrapSHA256 = crypto::sha256_hex("x");
      h.VostVersion = h.VostCommit = h.VostGo = "v";
      h.Status = "pending";
      h.CreatedAt = h.UpdatedAt = kT0;
      h.ExpiresAt = kT0 + 1h;
      // The nonce digest is built exactly as contend() builds it, so every contender presents a
      // matching nonce and only the consumption itself is contested.
      st = s.SavePendingHost(h, crypto::sha256_bytes("nonce-" + rid), setup("save"));
    } else if (kind == "cursor") {
      // Cursors take no audit, so this kind leaves no audit rows.
      st = s.SetExportCursor(rid, 0, 0, kT0);
    } else {
      st = fail("unknown race kind " + kind);
    }
    if (!st) return st;
  }
  return {};
}

// One contender's attempt on resource i: "ok" or the refusal.
inline std::string contend(store::Store& s, const std::string& kind, int i, const std::string& tag) {
  using namespace std::chrono_literals;
  std::string rid = id(kind, i);
  // The audit ID includes the contender's tag, e.g. "audit-thread2-start-3", so no two contenders
  // write the same ID.
  store::Audit a = audit(kind, "audit-" + tag + "-" + rid);
  Status st;
  if (kind == "start") {
    // Starting is stamped at kT0 + 1s and the other transitions at kT0 + 2s, all before the kT0 +
    // 1h expiry set in prepare().
    auto r = s.StartOperation(rid, "operator-1", kT0 + 1s, a);
    if (!r) st = fail(r.error());
  } else if (kind == "finish") {
    st = s.FinishOperation(rid, "succeeded", "", kT0 + 2s, a);
  } else if (kind == "invalidate") {
    st = s.InvalidateOperation(rid, "raced", kT0 + 2s, a);
  } else if (kind == "revoke") {
    st = s.RevokeMachineCredential(rid, kT0 + 2s, a);
  } else if (kind == "import") {
    st = s.ImportHostReceipt(rid, crypto::sha256_bytes("nonce-" + rid), "ssh-ed25519 " + tag, crypto::sha256_hex(tag),
                             kT0 + 2s, a);
  } else if (kind == "cursor") {
    st = s.SetExportCursor(rid, 0, 100, kT0 + 2s);
  }
  // A refusal is returned as its message text, which race_test compares with the expected refusal
  // for the kind.
  return st ? std::string("ok") : st.error().message;
}

}  // namespace vost::testing::race
