/*
 * Turns any store result into a comparable string through err(), and builds times, digests and
 * valid records so each test breaks only the field it means to. StoreTest opens the account store
 * on a temp database file first, then the console store on the same path, and keeps both open for
 * the whole test. enroll() registers a worker through a saved enrollment that is then consumed, so
 * the worker is the row that path creates. digest_of gives the hex digests records carry,
 * secret_of the raw digests used for tokens and nonces.
 */
#pragma once
// A console store on a fresh database file made by the account store, and record factories.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::testing {

// Returns "ok" on success and the error message otherwise, so success and each refusal can be
// checked with one EXPECT_EQ on strings.
template <class R>
std::string err(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

inline Time at(std::int64_t unix) { return from_unix_seconds(unix); }
inline std::string digest_of(const std::string& seed) { return crypto::sha256_hex(seed); }
inline std::string secret_of(const std::string& seed) { return crypto::sha256_bytes(seed); }

inline store::Audit audit(const std::string& id, Time at, const std::string& action = "test.action") {
  return store::Audit{id, "operator-1", action, "test", "resource", "summary", at};
}

// The artifact digest comes from seed, so two candidates built from the same seed share a Digest;
// the configuration digest starts empty.
inline store::Candidate candidate(const std::string& id, const std::string& target, const std::string& seed, Time t) {
  return store::Candidate{id,      target,         "host-a", "web", "web-pkg", "1.0.0", "web.tar", digest_of(seed), "",
                          "/srv/c", "{\"m\":1}", false,    t};
}

// A pending activation for target-a in staging with an empty configuration digest, which
// BindExecutingOperation can fill later; UpdatedAt starts equal to created.
inline store::Operation operation(const std::string& id, Time created, Time expires) {
  return store::Operation{id,        "operator-1", "activate", "target-a", "staging", "host-a", "web",
                          digest_of("artifact"), "", "pending", "", "{\"payload\":true}", created, expires, created};
}

// Scoped to reading targets and granted target-a; both trailing times start unset.
inline store::MachineCredential machine_credential(const std::string& id, Time created, Time expires) {
  return store::MachineCredential{id, "name-" + id, {"targets:read"}, {"target-a"}, created, expires, Time{}, Time{}};
}

inline store::PendingHost pending_host(const std::string& id, Time created, Time expires) {
  store::PendingHost h;
  h.ID = id;
  h.Name = "host " + id;
  h.Address = "10.0.0.1";
  h.Port = 22;
  h.OperatorID = "operator-1";
  h.DeployPublicKey = "ssh-ed25519 AAAA deploy";
  h.ObservePublicKey = "ssh-ed25519 AAAA observe";
  h.VostSHA256 = digest_of("vost");
  h.VostVersion = "1.2.3";
  h.VostCommit = "abc123";
  h.VostGo = "go1.22";
  h.PolicySHA256 = digest_of("policy");
  h.BootstrapSHA256 = digest_of("bootstrap");
  h.Status = "pending";
  h.CreatedAt = h.UpdatedAt = created;
  h.ExpiresAt = expires;
  return h;
}

// Commit and tree are 40 lower-case hex characters; SourceDigest depends on id so each job's
// source can be told apart in CAS references.
inline store::BuildJob build_job(const std::string& id, Time t, store::Labels required = {}) {
  store::BuildJob j;
  j.ID = id;
  j.IdempotencyKey = "key-" + id;
  j.Project = "project";
  j.Repository = "org/repo";
  j.Ref = "refs/heads/main";
  j.Commit = std::string(40, 'a');
  j.Tree = std::string(40, 'b');
  j.SourceDigest = digest_of("source-" + id);
  j.ProfileDigest = digest_of("profile");
  j.PlanDigest = digest_of("plan");
  j.Status = "queued";
  j.SourceSize = 1024;
  j.Plan = "{\"steps\":[]}";
  j.RequiredLabels = std::move(required);
  j.CreatedAt = j.UpdatedAt = t;
  return j;
}

inline store::Worker worker(const std::string& id, store::Labels labels, Time t) {
  return store::Worker{id, "name-" + id, "active", std::move(labels), t, Time{}, Time{}};
}

// A fresh database: the account store makes the file, then the console store opens it.
class StoreTest : public ::testing::Test {
 protected:
  // The account store must open first: it makes the file the console store then opens. A failed
  // ASSERT here stops the test before its body runs.
  void SetUp() override {
    path_ = dir_.file("console.db");
    auto a = authsqlite::Open(path_);
    ASSERT_TRUE(a) << a.error().message;
    accounts_ = std::move(*a);
    auto s = store::Open(path_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  // Registers an active worker through its enrollment.
  void enroll(const store::Worker& w, Time t) {
    // Name and labels are copied from the worker because consumption refuses a worker whose
    // identity differs from the enrollment. The token is secret_of("enroll-" + id) and the
    // worker's credential secret_of("cred-" + id), which tests use to look workers up.
    store::WorkerEnrollment e{"enroll-" + w.ID, w.Name, "pending", w.Labels, t, t + std::chrono::hours(1), Time{}};
    ASSERT_TRUE(store_->SaveWorkerEnrollment(e, secret_of("enroll-" + w.ID), audit("audit-enroll-" + w.ID, t)));
    auto r = store_->ConsumeWorkerEnrollment(e.ID, secret_of("enroll-" + w.ID), w, secret_of("cred-" + w.ID), t,
                                             audit("audit-register-" + w.ID, t));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Declared first, so it is destroyed after both stores.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<authsqlite::Store> accounts_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace vost::testing
