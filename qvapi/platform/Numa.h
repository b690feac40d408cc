// The machine's NUMA nodes, as the startd reports them for RSET_MCM_AFFINITY and the starter
// takes a step's resource sets from them: each node directory "node<N>" under the configured
// NUMA_NODE_DIR with its "cpulist" ("0-3,8-11") becomes one multi-chip module with id N and
// those CPUs. A node without CPUs (memory only)
// or with an unreadable list is left out; so is a node number above McmManager::kMaxMcmId or
// a CPU at CpuManager::kMaxCpus or above.
//
// Thread safety: thread-safe (no shared state).
#ifndef QV_PLATFORM_NUMA_H
#define QV_PLATFORM_NUMA_H

#include <map>
#include <vector>

#include "lib/string.h"

struct NumaNode {
  int id = 0;
  std::vector<int> cpus;  // ascending
  bool operator==(const NumaNode& o) const { return id == o.id && cpus == o.cpus; }
};

// The nodes found under dir, by ascending id (none when dir cannot be read).
std::vector<NumaNode> readNumaNodes(const string& dir);

// The CPUs of a list text ("0-3,8,10-11"): ascending, no repeats; false for a text that is not
// such a list (nothing is kept then).
bool parseCpuList(const string& text, std::vector<int>& cpus);

// The resource-set support number of a setting name (case ignored): RSET_MCM_AFFINITY 0,
// RSET_CONSUMABLE_CPUS 1, RSET_USER_DEFINED 2; anything else RSET_NONE 3.
int rsetSupportOf(const string& setting);

// The machine's RSET_SUPPORT: of its stanza when it sets one, else of the configuration file.
string configuredRSetSupport(const string& machine);

// The resource-set request number of a step's rset text (case ignored): "rset_mcm_affinity" 0,
// "rset_consumable_cpus" 1, any other name 2 (a set the administrator made), "" 3 (none).
int rsetRequestOf(const string& rset);

#endif
