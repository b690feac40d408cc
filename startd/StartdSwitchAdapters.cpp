#include "startd/StartdSwitchAdapters.h"

#include <vector>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAggregateAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "startd/StartdMachine.h"

int takeSwitchAdapters(StartdMachine* m, ConfigSet* set) {
  if (m == nullptr || set == nullptr) return 0;
  int taken = 0;
  for (const SwitchStanza& s : switchStanzas(set, m->name())) {
    m->writeLock(__PRETTY_FUNCTION__);
    QvAdapter* known = m->get_adapter(s.adapter);
    auto* a = dynamic_cast<QvSwitchAdapter*>(known);
    if (known == nullptr) {
      a = new QvSwitchAdapter(s.adapter, kStandInSwitchNetwork);
      m->addAdapter(a);
    }
    if (a != nullptr) {
      a->windowIds().setWindows(s.windows);
      a->setLogicalId(s.logicalId);
      a->setNetworkId(s.networkId);
      a->setRequiresAllTables(s.requiresAllTables);
      a->setRcxtBlocks(s.rcxtBlocks);
      taken++;
    }
    m->unlock(__PRETTY_FUNCTION__);
    if (a == nullptr)
      dprintfx(D_ALWAYS, "Adapter %s is already an adapter of another kind; the switch stanza %s is not taken.\n",
               s.adapter.c_str(), s.stanza.c_str());
    else
      dprintfx(D_STARTD, "Switch adapter %s: %d windows, logical id %d.\n", s.adapter.c_str(),
               static_cast<int>(s.windows.size()), a->logicalId());
  }
  return taken;
}

int takePlainAdapters(StartdMachine* m, ConfigSet* set) {
  if (m == nullptr || set == nullptr) return 0;
  int taken = 0;
  for (const PlainAdapterStanza& s : plainAdapterStanzas(set, m->name())) {
    m->writeLock(__PRETTY_FUNCTION__);
    QvAdapter* a = m->get_adapter(s.adapter);
    if (a == nullptr) {
      a = new QvAdapter(s.adapter, s.networkType);
      m->addAdapter(a);
    } else if (a->sub_type() != QV_ADAPTER_NON_SWITCH) {
      a = nullptr;
    } else {
      a->setNetworkType(s.networkType);
    }
    if (a != nullptr) {
      a->setInterface(s.interfaceName, s.interfaceAddress);
      a->setMultilinkList(s.multilinkList);
      taken++;
    }
    m->unlock(__PRETTY_FUNCTION__);
    if (a == nullptr)
      dprintfx(D_ALWAYS, "Adapter %s is already an adapter of another kind; the adapter stanza %s is not taken.\n",
               s.adapter.c_str(), s.stanza.c_str());
    else
      dprintfx(D_STARTD, "Adapter %s: network type %s.\n", s.adapter.c_str(), s.networkType.c_str());
  }
  return taken;
}

int takeAggregateAdapters(StartdMachine* m, ConfigSet* set) {
  if (m == nullptr || set == nullptr) return 0;
  int taken = 0;
  for (const AggregateStanza& s : aggregateStanzas(set, m->name())) {
    m->writeLock(__PRETTY_FUNCTION__);
    QvAdapter* known = m->get_adapter(s.adapter);
    auto* a = dynamic_cast<QvAggregateAdapter*>(known);
    if (known == nullptr) {
      a = new QvAggregateAdapter(s.adapter, s.networkType);
      m->addAdapter(a);
    }
    int members = 0;
    if (a != nullptr) {
      a->setNetworkType(s.networkType);
      // The members are the machine's own switch adapters, taken from their stanzas first.
      a->clearMembers();
      for (const string& name : s.members) {
        QvAdapter* member = m->get_adapter(name);
        if (member != nullptr && a->accepts(member)) {
          a->manage(member);
          members++;
        }
      }
      taken++;
    }
    m->unlock(__PRETTY_FUNCTION__);
    if (a == nullptr)
      dprintfx(D_ALWAYS, "Adapter %s is already an adapter of another kind; the aggregate stanza %s is not taken.\n",
               s.adapter.c_str(), s.stanza.c_str());
    else
      dprintfx(D_STARTD, "Aggregate adapter %s: %d member switch adapters.\n", s.adapter.c_str(), members);
  }
  return taken;
}
