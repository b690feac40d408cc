/*
 * Sorts the adapter stanzas a machine names into switch, plain and aggregate adapters, and sets up
 * the process's switch driver. The readers share one walk over the stanzas, and each keeps those
 * that match its test of network_type and aggregate_members, so a stanza lands in at most one
 * list. Member and multilink lists are checked against the switch stanzas that were accepted,
 * which are read again for each list. A bad keyword drops only its own adapter; the walk goes on
 * to the next stanza.
 */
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

// Appends as it goes, so out may be partly filled when this returns false; the caller then
// discards the whole stanza. An empty list passes and gives an adapter without windows.
bool windowIds(const std::vector<string>& words, std::vector<int>& out) {
  for (const string& w : words) {
    char* end = nullptr;
    long v = strtol(w.c_str(), &end, 10);
    // The end pointer catches both a word without digits ("many") and one with a tail ("12k"). The
    // upper bound keeps the cast to int from changing the value.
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
  // strtoull would accept a sign and turn "-4" into 18446744073709551612, so the first character
  // must already be a digit.
  if (*p < '0' || *p > '9') return false;
  // strtoull sets errno when the value is past 64 bits but does not reset it on success, so an old
  // error would otherwise refuse a good count.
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
  // Names are visited as listed, so one listed twice is visited twice, and one without a stanza is
  // skipped.
  for (const string& stanzaName : machine->listValue("adapter_stanzas")) {
    QvConfig* st = set->findStanza(stanzaName.c_str(), STANZA_ADAPTER);
    if (st == nullptr) continue;
    // The stanza is released right after this call, so take must copy what it needs and not keep
    // the pointer. A return inside take ends only that stanza's turn, and the release still runs.
    take(stanzaName, st);
    st->rel_ref(__PRETTY_FUNCTION__);
  }
  machine->rel_ref(__PRETTY_FUNCTION__);
}

// Owns the switch whose bare pointer the driver registration is given, so it must not be reset or
// replaced while that driver is installed.
std::unique_ptr<SwitchStandIn> g_standIn;

std::vector<SwitchStanza> readSwitchStanzas(ConfigSet* set, const string& machineName, bool logRefusals);

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Reads a list of the machine's switch adapter names (commas or blanks between them): false
// for an empty list, a character no adapter name has, a name that is no switch adapter of the
// machine, or a name given twice.
bool switchAdapterNames(ConfigSet* set, const string& machineName, const string& text, std::vector<string>& out) {
  // Names are collected here and swapped into out only at the end, so a refused list leaves out as
  // it was.
  std::vector<string> names;
  const char* p = text.c_str();
  while (*p != '\0') {
    while (isSeparator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !isSeparator(*p)) {
      if (!isNameChar(*p)) return false;
      ++p;
    }
    // Separators at the end of the text leave p at start, which would otherwise add an empty name.
    // "sn0 , sn1" gives two names, and ", ," gives none and is refused below.
    if (p > start) names.emplace_back(start, static_cast<int>(p - start));
  }
  if (names.empty()) return false;
  // Read without logging, since otherwise a bad switch stanza would be reported again for each
  // list checked. A stanza refused there is missing here, so a list that names its adapter is
  // refused too.
  const std::vector<SwitchStanza> switches = readSwitchStanzas(set, machineName, false);
  for (size_t i = 0; i < names.size(); i++) {
    bool known = false;
    for (const SwitchStanza& s : switches) known = known || s.adapter == names[i];
    if (!known) return false;
    // Compares with the earlier names only, which is enough to find a repeat: in "sn0 sn0" the
    // second matches the first.
    for (size_t j = 0; j < i; j++)
      if (names[j] == names[i]) return false;
  }
  out.swap(names);
  return true;
}

// Gives the list one fixed form whatever separators the stanza used: "sn0 , sn1" is stored as
// "sn0,sn1".
string joined(const std::vector<string>& names) {
  string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ",";
    out += names[i];
  }
  return out;
}

std::vector<SwitchStanza> readSwitchStanzas(ConfigSet* set, const string& machineName, bool logRefusals) {
  std::vector<SwitchStanza> out;
  forEachAdapterStanza(set, machineName, [&](const string& stanzaName, QvConfig* st) {
    // Both tests are needed: a stanza with the switch's network type that also lists members is
    // read as an aggregate, not as a switch.
    if (st->value("network_type") == kStandInSwitchNetwork && st->value("aggregate_members").length() == 0) {
      SwitchStanza s;
      s.stanza = stanzaName;
      s.adapter = st->value("adapter_name");
      if (s.adapter.length() == 0) s.adapter = stanzaName;
      // The keywords are checked in turn, so a stanza with both of them bad logs only
      // switch_windows.
      if (!windowIds(st->listValue("switch_windows"), s.windows)) {
        if (logRefusals)
          dprintfx(D_ALWAYS,
                   "Adapter stanza %s: switch_windows is not a list of window ids; the adapter is not taken.\n",
                   stanzaName.c_str());
      } else if (!blockCount(st->value("rcxt_blocks"), s.rcxtBlocks)) {
        if (logRefusals)
          dprintfx(D_ALWAYS, "Adapter stanza %s: rcxt_blocks is not a count of 0 or more; the adapter is not taken.\n",
                   stanzaName.c_str());
      } else {
        string netText = st->value("network_id");
        // Base 0 lets the prefix choose the base, so "77" and "0x4d" give the same id.
        s.networkId = netText.length() > 0 ? strtoull(netText.c_str(), nullptr, 0) : 0;
        s.logicalId = static_cast<int>(st->intValue("logical_id"));
        s.requiresAllTables = st->boolValue("switch_all_tables_required");
        out.push_back(std::move(s));
      }
    }
  });
  return out;
}

}  // namespace

std::vector<SwitchStanza> switchStanzas(ConfigSet* set, const string& machineName) {
  return readSwitchStanzas(set, machineName, true);
}

std::vector<PlainAdapterStanza> plainAdapterStanzas(ConfigSet* set, const string& machineName) {
  std::vector<PlainAdapterStanza> out;
  forEachAdapterStanza(set, machineName, [&](const string& stanzaName, QvConfig* st) {
    PlainAdapterStanza p;
    p.networkType = st->value("network_type");
    // Tested before the network type, so an aggregate that gives a type such as "ethernet" does
    // not also appear as a plain adapter.
    if (st->value("aggregate_members").length() > 0) return;  // an aggregate's stanza
    if (p.networkType.length() > 0 && !(p.networkType == kStandInSwitchNetwork)) {
      p.stanza = stanzaName;
      p.adapter = st->value("adapter_name");
      if (p.adapter.length() == 0) p.adapter = stanzaName;
      p.interfaceName = st->value("interface_name");
      p.interfaceAddress = st->value("interface_address");
      const string multilink = st->value("multilink_list");
      if (multilink.length() > 0) {
        std::vector<string> names;
        // Only a list with some text is checked, so an adapter without the keyword is kept with an
        // empty list, while one bad name keeps the whole adapter out.
        if (!switchAdapterNames(set, machineName, multilink, names)) {
          dprintfx(D_ALWAYS,
                   "Adapter stanza %s: multilink_list \"%s\" is not a list of the machine's switch adapters; the "
                   "adapter is not taken.\n",
                   stanzaName.c_str(), multilink.c_str());
          return;
        }
        p.multilinkList = joined(names);
      }
      out.push_back(std::move(p));
    }
  });
  return out;
}

std::vector<AggregateStanza> aggregateStanzas(ConfigSet* set, const string& machineName) {
  std::vector<AggregateStanza> out;
  forEachAdapterStanza(set, machineName, [&](const string& stanzaName, QvConfig* st) {
    const string members = st->value("aggregate_members");
    if (members.length() == 0) return;
    AggregateStanza a;
    // The names go straight into the stanza's members in the order written, so "sn1,sn0" keeps sn1
    // first. The network type plays no part in whether the stanza is taken.
    if (!switchAdapterNames(set, machineName, members, a.members)) {
      dprintfx(D_ALWAYS,
               "Adapter stanza %s: aggregate_members \"%s\" is not a list of the machine's switch adapters; the "
               "adapter is not taken.\n",
               stanzaName.c_str(), members.c_str());
      return;
    }
    a.stanza = stanzaName;
    a.adapter = st->value("adapter_name");
    if (a.adapter.length() == 0) a.adapter = stanzaName;
    a.networkType = st->value("network_type");
    if (a.networkType.length() == 0) a.networkType = "aggregate";
    out.push_back(std::move(a));
  });
  return out;
}

std::vector<QvSwitchAdapter*> switchAdaptersOf(ConfigSet* set, const string& machine) {
  std::vector<QvSwitchAdapter*> out;
  // Refused stanzas are already logged and left out here, so the result can be shorter than the
  // machine's list of adapter stanzas.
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
  // An empty directory leaves things as they are, including a switch installed by an earlier call.
  if (dir.length() == 0) return;
  // Repeating the same directory does nothing and logs nothing. Making a new switch here would
  // destroy the one whose pointer was handed to the driver registration.
  if (g_standIn != nullptr) {
    if (!(g_standIn->directory() == dir))
      dprintfx(D_ALWAYS, "SWITCH_STANDIN_DIR changed to %s; the switch on %s stays until the process restarts.\n",
               dir.c_str(), g_standIn->directory().c_str());
    return;
  }
  // Stored in the global before it is installed, so the pointer passed on stays valid after this
  // function returns.
  g_standIn = std::make_unique<SwitchStandIn>(dir);
  SwitchTableDriver::install(g_standIn.get());
  dprintfx(D_FULLDEBUG, "Switch tables go to the stand-in switch on %s.\n", dir.c_str());
}
