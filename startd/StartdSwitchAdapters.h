// The switch adapters of the startd's machine, as its adapter stanzas give them, and the
// switch driver the startd loads and cleans tables through.
//
// An adapter stanza named in the machine stanza's adapter_stanzas whose network_type is the
// stand-in switch's ("qvswitch") is a switch adapter of this machine, named by adapter_name
// (else the stanza name). Its other keywords: switch_windows (the window ids), logical_id,
// network_id (decimal or 0x hexadecimal) and switch_all_tables_required. Another network type
// is not a switch adapter of this build.
//
// Thread safety: main thread, at start-up and at each configuration.
#ifndef QV_STARTD_STARTDSWITCHADAPTERS_H
#define QV_STARTD_STARTDSWITCHADAPTERS_H

#include "lib/string.h"

class ConfigSet;
class StartdMachine;

inline constexpr const char* kStandInSwitchNetwork = "qvswitch";

// Takes up the machine's switch adapters from set: a new stanza adds an adapter, a known one
// has its windows and ids updated (windows in use and failed windows stay as they are).
// Adapters whose stanza went stay listed. Returns how many switch adapters the stanzas name.
int takeSwitchAdapters(StartdMachine* m, ConfigSet* set);

// With SWITCH_STANDIN_DIR set, the stand-in switch on that directory becomes the process's
// switch driver (once; a later directory is logged and not taken). Without it, the driver
// that refuses every call stays.
void installSwitchDriver(const string& dir);

#endif
