// The switch adapters a machine's adapter stanzas name, for the startd (its machine record)
// and the starter (the step's tables) alike, and the switch driver both install.
//
// An adapter stanza named in the machine stanza's adapter_stanzas whose network_type is the
// stand-in switch's ("qvswitch") is a switch adapter of the machine, named by adapter_name
// (else the stanza name). Its other keywords: switch_windows (the window ids), logical_id,
// network_id (decimal or 0x hexadecimal), switch_all_tables_required and rcxt_blocks (the
// adapter's rCxt blocks, a non-negative count; 0 when absent). Another network type is not a
// switch adapter of this build.
//
// A stanza with aggregate_members is an aggregate adapter of the machine (network_type
// "aggregate" when the stanza gives none): the keyword names its member switch adapters by
// adapter name. A plain adapter stanza may carry multilink_list, the switch adapters the
// multilink adapter joins. Both lists separate names by commas or blanks; each name must be a
// switch adapter the machine's stanzas give, and none may come twice. A list that is empty or
// breaks those rules is logged and its adapter not taken.
//
// Thread safety: main thread, at start-up and at each configuration.
#ifndef QV_PLATFORM_SWITCHSTANZAS_H
#define QV_PLATFORM_SWITCHSTANZAS_H

#include <cstdint>
#include <vector>

#include "lib/string.h"

class ConfigSet;
class QvSwitchAdapter;

inline constexpr const char* kStandInSwitchNetwork = "qvswitch";

// One switch stanza as read.
struct SwitchStanza {
  string stanza;
  string adapter;
  std::vector<int> windows;
  int logicalId = 0;
  uint64_t networkId = 0;
  bool requiresAllTables = false;
  uint64_t rcxtBlocks = 0;
};

// The machine's switch stanzas in set; a stanza whose switch_windows is not a list of ids, or
// whose rcxt_blocks is not a non-negative count, is logged and left out.
std::vector<SwitchStanza> switchStanzas(ConfigSet* set, const string& machine);

// An adapter stanza of another network type, for the machine's plain (non-switch) adapter
// of adapter_name (else the stanza name): its network_type, interface_name,
// interface_address and multilink list (the names joined by ","; empty without one). A stanza
// without a network_type is no adapter of the machine.
struct PlainAdapterStanza {
  string stanza;
  string adapter;
  string networkType;
  string interfaceName;
  string interfaceAddress;
  string multilinkList;
};

// The machine's plain adapter stanzas in set, in the order the machine stanza names them.
std::vector<PlainAdapterStanza> plainAdapterStanzas(ConfigSet* set, const string& machine);

// An aggregate adapter stanza: the aggregate of adapter_name (else the stanza name), its
// network type and its members' adapter names, in the stanza's order.
struct AggregateStanza {
  string stanza;
  string adapter;
  string networkType;
  std::vector<string> members;
};

// The machine's aggregate adapter stanzas in set, in the order the machine stanza names them.
std::vector<AggregateStanza> aggregateStanzas(ConfigSet* set, const string& machine);

// New switch adapters for the machine's stanzas (one reference each, the caller's).
std::vector<QvSwitchAdapter*> switchAdaptersOf(ConfigSet* set, const string& machine);

// With dir set, the stand-in switch on that directory becomes the process's switch driver
// (once; a later directory is logged and not taken). Without it, the driver that refuses
// every call stays.
void installSwitchDriver(const string& dir);

#endif
