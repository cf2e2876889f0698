// The process the kill test ends with SIGKILL: it runs Execute for one approved operation
// against a local agent simulator, as the server's background task would.
//   operations_kill_helper DATABASE STATE CLIENT-DIR HOST TARGET SERVICE OPERATION
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "eventstream/log.hpp"
#include "operations/coordinator.hpp"
#include "operations/local_agent.hpp"
#include "store/store.hpp"

using namespace vost;

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  // The agents this process starts share its group, so the test can wait for all of them.
  ::setpgid(0, 0);
  std::string database = argv[1], state = argv[2], client = argv[3];
  auto store = store::Open(database);
  if (!store) return std::fprintf(stderr, "%s\n", store.error().message.c_str()), 1;

  inventory::SSH ssh{"vost-deploy@127.0.0.1", 22, client + "/known_hosts", client + "/identity"};
  inventory::Inventory inv;
  inv.hosts.push_back(inventory::Host{argv[4], "Local host", ssh, ssh});
  inventory::Target target;
  target.id = argv[5];
  target.host_id = argv[4];
  target.service = argv[6];
  target.environment = "staging";
  inv.targets.push_back(target);

  host::Client hosts;
  hosts.Runner = std::make_shared<testing::LocalAgentRunner>(testing::AgentSimPath(), state);
  operations::Coordinator c;
  c.Store = store->get();
  c.Inventory = &inv;
  c.Hosts = std::make_shared<operations::ClientHosts>(hosts);
  c.Events = std::make_shared<eventstream::Log>(eventstream::Log::ForDatabase(database));
  auto r = c.Execute({}, argv[7]);
  (*store)->Close();
  if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
  return 0;
}
