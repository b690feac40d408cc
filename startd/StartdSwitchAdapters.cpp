#include "startd/StartdSwitchAdapters.h"

#include <stdlib.h>

#include <memory>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/platform/SwitchStandIn.h"
#include "startd/StartdMachine.h"

namespace {

bool windowIds(const std::vector<string>& words, std::vector<int>& out) {
  for (const string& w : words) {
    char* end = nullptr;
    long v = strtol(w.c_str(), &end, 10);
    if (end == w.c_str() || *end != '\0' || v < 0 || v > 2147483647L) return false;
    out.push_back(static_cast<int>(v));
  }
  return static_cast<int>(out.size()) <= QvAdapter::kMaxWindowIds;
}

std::unique_ptr<SwitchStandIn> g_standIn;

}  // namespace

int takeSwitchAdapters(StartdMachine* m, ConfigSet* set) {
  if (m == nullptr || set == nullptr) return 0;
  QvConfig* machine = set->findStanza(m->name().c_str(), STANZA_MACHINE);
  if (machine == nullptr) return 0;
  int taken = 0;
  for (const string& stanzaName : machine->listValue("adapter_stanzas")) {
    QvConfig* st = set->findStanza(stanzaName.c_str(), STANZA_ADAPTER);
    if (st == nullptr) continue;
    if (st->value("network_type") == kStandInSwitchNetwork) {
      string name = st->value("adapter_name");
      if (name.length() == 0) name = stanzaName;
      std::vector<int> windows;
      if (!windowIds(st->listValue("switch_windows"), windows)) {
        dprintfx(D_ALWAYS, "Adapter stanza %s: switch_windows is not a list of window ids; the adapter is not taken.\n",
                 stanzaName.c_str());
      } else {
        string netText = st->value("network_id");
        uint64_t network = netText.length() > 0 ? strtoull(netText.c_str(), nullptr, 0) : 0;
        m->writeLock(__PRETTY_FUNCTION__);
        QvAdapter* known = m->get_adapter(name);
        auto* a = dynamic_cast<QvSwitchAdapter*>(known);
        if (known == nullptr) {
          a = new QvSwitchAdapter(name, kStandInSwitchNetwork);
          m->addAdapter(a);
        }
        if (a != nullptr) {
          a->windowIds().setWindows(windows);
          a->setLogicalId(static_cast<int>(st->intValue("logical_id")));
          a->setNetworkId(network);
          a->setRequiresAllTables(st->boolValue("switch_all_tables_required"));
          taken++;
        }
        m->unlock(__PRETTY_FUNCTION__);
        if (a == nullptr)
          dprintfx(D_ALWAYS, "Adapter %s is already an adapter of another kind; the switch stanza %s is not taken.\n",
                   name.c_str(), stanzaName.c_str());
        else
          dprintfx(D_STARTD, "Switch adapter %s: %d windows, logical id %d.\n", name.c_str(),
                   static_cast<int>(windows.size()), a->logicalId());
      }
    }
    st->rel_ref(__PRETTY_FUNCTION__);
  }
  machine->rel_ref(__PRETTY_FUNCTION__);
  return taken;
}

void installSwitchDriver(const string& dir) {
  if (dir.length() == 0) return;
  if (g_standIn != nullptr) {
    if (!(g_standIn->directory() == dir))
      dprintfx(D_ALWAYS, "SWITCH_STANDIN_DIR changed to %s; the switch on %s stays until the startd restarts.\n",
               dir.c_str(), g_standIn->directory().c_str());
    return;
  }
  g_standIn = std::make_unique<SwitchStandIn>(dir);
  SwitchTableDriver::install(g_standIn.get());
  dprintfx(D_STARTD, "Switch tables go to the stand-in switch on %s.\n", dir.c_str());
}
