#pragma once
// The target detail page, "/app/targets/{target}/", behind requireSession: the target's host
// observed afresh, the promotion risk judged from that and the staged candidates, verified
// builds ready to bind, past operations explained, and the approval dialog the browser
// script drives.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/replies.hpp"
#include "inventory/inventory.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "store/records.hpp"
#include "ui/target_view.hpp"

namespace vost::server {

struct App;

// A failed store read empties only its own section; an unobservable host still gives the
// page with "unavailable" and no rollback.
void targetPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

// The page's rules, for tests.

// The last path element of a release, shortened for display: "None recorded" when empty;
// six characters or fewer whole; "sha256-" names of 20 or more cut to 19 and "…"; other
// names over 40 cut to 39 and "…". Characters are UTF-8 code points, never split.
std::string releaseSummary(std::string_view release);

// Not what runs now (same artifact and configuration), and one the coordinator would let
// follow the latest succeeded activation (null: none).
bool candidateIsReady(const store::Candidate& candidate, std::string_view active_digest,
                      std::string_view active_configuration, const store::Operation* latest_activation);

// Fills the observed host state, the ready candidate and the risk. snapshot is null when the
// host could not be observed; candidates failed to load leave candidates and risk alone.
void reviewTarget(ui::ServiceDetailView& view, const host::Snapshot* snapshot,
                  const Result<std::vector<store::Candidate>>& candidates,
                  const store::Operation* latest_activation);

// The verified builds of the target among the most recent build jobs whose artifact is in the
// content-addressed store, with its size from the file system (nothing is read or hashed).
std::vector<ui::VerifiedBuildView> verifiedBuilds(const App& app, const inventory::Target& target,
                                                  std::string_view request_id);

// What a past operation did to production, in plain words. snapshot as above.
ui::OperationView explainOperation(const store::Operation& operation, const host::Snapshot* snapshot);

}  // namespace vost::server
