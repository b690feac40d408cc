#include "qvapi/platform/SwitchStanzas.h"

#include <errno.h>
#include <stdlib.h>

#include <memory>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/platform/SwitchStandIn.h"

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

// An absent count is 0; a present one must be a whole decimal number of 0 or more.
bool blockCount(const string& text, uint64_t& out) {
  out = 0;
  if (text.length() == 0) return true;
  const char* p = text.c_str();
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(p, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = static_cast<uint64_t>(v);
  return true;
}

// Calls take(stanza name, stanza) for each adapter stanza the machine stanza names, in order.
template <typename Take>
void forEachAdapterStanza(ConfigSet* set, const string& machineName, Take take) {
  if (set == nullptr) return;
  QvConfig* machine = set->findStanza(machineName.c_str(), STANZA_MACHINE);
  if (machine == nullptr) return;
  for (const string& stanzaName : machine->listValue("adapter_stanzas")) {
    QvConfig* st = set->findStanza(stanzaName.c_str(), STANZA_ADAPTER);
    if (st == nullptr) continue;
    take(stanzaName, st);
    st->rel_ref(__PRETTY_FUNCTION__);
  }
  machine->rel_ref(__PRETTY_FUNCTION__);
}

std::unique_ptr<SwitchStandIn> g_standIn;

}  // namespace

std::vector<SwitchStanza> switchStanzas(ConfigSet* set, const string& machineName) {
  std::vector<SwitchStanza> out;
  forEachAdapterStanza(set, machineName, [&](const string& stanzaName, QvConfig* st) {
    if (st->value("network_type") == kStandInSwitchNetwork) {
      SwitchStanza s;
      s.stanza = stanzaName;
      s.adapter = st->value("adapter_name");
      if (s.adapter.length() == 0) s.adapter = stanzaName;
      if (!windowIds(st->listValue("switch_windows"), s.windows)) {
        dprintfx(D_ALWAYS, "Adapter stanza %s: switch_windows is not a list of window ids; the adapter is not taken.\n",
                 stanzaName.c_str());
      } else if (!blockCount(st->value("rcxt_blocks"), s.rcxtBlocks)) {
        dprintfx(D_ALWAYS, "Adapter stanza %s: rcxt_blocks is not a count of 0 or more; the adapter is not taken.\n",
                 stanzaName.c_str());
      } else {
        string netText = st->value("network_id");
        s.networkId = netText.length() > 0 ? strtoull(netText.c_str(), nullptr, 0) : 0;
        s.logicalId = static_cast<int>(st->intValue("logical_id"));
        s.requiresAllTables = st->boolValue("switch_all_tables_required");
        out.push_back(std::move(s));
      }
    }
  });
  return out;
}

std::vector<PlainAdapterStanza> plainAdapterStanzas(ConfigSet* set, const string& machineName) {
  std::vector<PlainAdapterStanza> out;
  forEachAdapterStanza(set, machineName, [&](const string& stanzaName, QvConfig* st) {
    PlainAdapterStanza p;
    p.networkType = st->value("network_type");
    if (p.networkType.length() > 0 && !(p.networkType == kStandInSwitchNetwork)) {
      p.stanza = stanzaName;
      p.adapter = st->value("adapter_name");
      if (p.adapter.length() == 0) p.adapter = stanzaName;
      p.interfaceName = st->value("interface_name");
      p.interfaceAddress = st->value("interface_address");
      out.push_back(std::move(p));
    }
  });
  return out;
}

std::vector<QvSwitchAdapter*> switchAdaptersOf(ConfigSet* set, const string& machine) {
  std::vector<QvSwitchAdapter*> out;
  for (const SwitchStanza& s : switchStanzas(set, machine)) {
    auto* a = new QvSwitchAdapter(s.adapter, kStandInSwitchNetwork);
    a->get_ref(__PRETTY_FUNCTION__);
    a->windowIds().setWindows(s.windows);
    a->setLogicalId(s.logicalId);
    a->setNetworkId(s.networkId);
    a->setRequiresAllTables(s.requiresAllTables);
    a->setRcxtBlocks(s.rcxtBlocks);
    out.push_back(a);
  }
  return out;
}

void installSwitchDriver(const string& dir) {
  if (dir.length() == 0) return;
  if (g_standIn != nullptr) {
    if (!(g_standIn->directory() == dir))
      dprintfx(D_ALWAYS, "SWITCH_STANDIN_DIR changed to %s; the switch on %s stays until the process restarts.\n",
               dir.c_str(), g_standIn->directory().c_str());
    return;
  }
  g_standIn = std::make_unique<SwitchStandIn>(dir);
  SwitchTableDriver::install(g_standIn.get());
  dprintfx(D_FULLDEBUG, "Switch tables go to the stand-in switch on %s.\n", dir.c_str());
}
