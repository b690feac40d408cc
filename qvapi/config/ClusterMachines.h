// The machines of the cluster as the administration file names them, for the administrator
// commands that act on every machine (qvacctmrg, qvctl -g).
//
// Thread safety: thread-safe (reads the configuration in force under its own lock).
#ifndef QV_CONFIG_CLUSTERMACHINES_H
#define QV_CONFIG_CLUSTERMACHINES_H

#include <vector>

#include "lib/string.h"

class ConfigSet;

// Fills names with the cluster's machines, each made a full host name (formFullHostname), in
// the administration file's key order, the "default" stanza left out: mode 0 every machine,
// mode 1 only the machines that run a schedd (schedd_host = true). second and third (either
// may be null) get the schedd machines and the machines without a schedd, whatever the mode.
// The lists are replaced, not appended to. 0 done (names may be empty), -1 no configuration.
// The form with a set reads that set instead of the one in force.
int getClusterMachineNames(std::vector<string>& names, std::vector<string>* second, std::vector<string>* third,
                           int mode);
int getClusterMachineNames(const ConfigSet& set, std::vector<string>& names, std::vector<string>* second,
                           std::vector<string>* third, int mode);

#endif
