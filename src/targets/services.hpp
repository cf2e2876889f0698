#pragma once
// The overview rows, built fresh from the inventory and the hosts on every call; the page and
// the live status stream share them.
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "inventory/inventory.hpp"
#include "platform/clock.hpp"
#include "targets/observer.hpp"
#include "ui/app_view.hpp"

namespace vost::store {
class Store;
}

namespace vost::targets {

// One row per target in inventory order, observed one after another. A target whose host
// is not in the inventory has no row; a target that cannot be observed keeps
// "unavailable", empty release fields and Consistent false. The policy is left empty when
// it cannot be read.
std::vector<ui::ServiceView> Services(std::stop_token stop, const inventory::Inventory& inventory,
                                      store::Store* store, const Observer& observer);

// The row with its JSON keys, in table order.
boost::json::object ServiceJSON(const ui::ServiceView& row);
// {"observed_at": RFC 3339 with nanoseconds, "services": [...]} as one compact line.
std::string StatusJSON(Time observed_at, const std::vector<ui::ServiceView>& rows);

}  // namespace vost::targets
