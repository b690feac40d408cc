// The switch, plain and aggregate adapters of the startd's machine, as its adapter stanzas
// give them, and the switch driver the startd loads and cleans tables through.
//
// The stanzas are read as qvapi/platform/SwitchStanzas.h says.
//
// Thread safety: main thread, at start-up and at each configuration.
#ifndef QV_STARTD_STARTDSWITCHADAPTERS_H
#define QV_STARTD_STARTDSWITCHADAPTERS_H

#include "lib/string.h"
#include "qvapi/platform/SwitchStanzas.h"

class ConfigSet;
class StartdMachine;

// Takes up the machine's switch adapters from set: a new stanza adds an adapter, a known one
// has its windows and ids updated (windows in use and failed windows stay as they are).
// Adapters whose stanza went stay listed. Returns how many switch adapters the stanzas name.
int takeSwitchAdapters(StartdMachine* m, ConfigSet* set);

// Takes up the machine's other adapters (plain adapters, for IP only) from set the same way: a
// new stanza adds an adapter, a known one has its network type and interface updated. A name
// that is already a switch adapter's is logged and left alone. Returns how many the stanzas
// name.
int takePlainAdapters(StartdMachine* m, ConfigSet* set);

// Takes up the machine's aggregate adapters from set, after the switch adapters: a new stanza
// adds an aggregate, a known one has its network type updated; either way its members become
// the machine's switch adapters the stanza names, in its order. A name that is already another
// kind of adapter's is logged and left alone. Returns how many the stanzas name.
int takeAggregateAdapters(StartdMachine* m, ConfigSet* set);

#endif
