/*
 * Lists a configuration set's machine stanzas as full host names, sorted by their schedd_host
 * value. The form without a set holds a reference to the current one while the other form reads
 * it.
 */
#include "qvapi/config/ClusterMachines.h"

#include "qvapi/base/funclabel.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"

int getClusterMachineNames(const ConfigSet& set, std::vector<string>& names, std::vector<string>* second,
                           std::vector<string>* third, int mode) {
  names.clear();
  if (second != nullptr) second->clear();
  if (third != nullptr) third->clear();
  for (const string& name : set.select_tree(STANZA_MACHINE)) {
    if (name == "default") continue;
    // The stanza comes with a reference, so it is released as soon as the value is read.
    QvConfig* stanza = set.findStanza(name.c_str(), STANZA_MACHINE);
    const bool schedd = stanza != nullptr && stanza->boolValue("schedd_host");
    if (stanza != nullptr) stanza->rel_ref(QV_FUNC_NAME);
    const string full = formFullHostname(name.c_str());
    if (mode == 0 || schedd) names.push_back(full);
    // Mode filters names only; each machine goes to one side list, or nowhere if that list is
    // null.
    std::vector<string>* side = schedd ? second : third;
    if (side != nullptr) side->push_back(full);
  }
  return 0;
}

int getClusterMachineNames(std::vector<string>& names, std::vector<string>* second, std::vector<string>* third,
                           int mode) {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) {
    names.clear();
    if (second != nullptr) second->clear();
    if (third != nullptr) third->clear();
    return -1;
  }
  int rc = getClusterMachineNames(*set, names, second, third, mode);
  set->rel_ref(QV_FUNC_NAME);
  return rc;
}
