// QvSwitchTable: the switch table of one step on one adapter — which task talks through
// which window of which network — and its loading into the switch (LoadSWT), cleaning of
// the windows after the step (CleanSWT) and unloading (UnloadSWT).
//
// The switch itself sits behind SwitchTableDriver. No cluster of this build has a switch, so
// the default driver refuses every call; tests install a fake one.
//
// Thread safety: needs external locking (the starter's or startd's own lock).
#ifndef QV_MACHINE_QVSWITCHTABLE_H
#define QV_MACHINE_QVSWITCHTABLE_H

#include <cstdint>
#include <vector>

#include "lib/string.h"
#include "qvapi/element/Context.h"

class QvSwitchTable;

// What loads tables into the switch hardware. Each call returns 0 or -1 with error set.
// Thread safety: as the implementing class.
class SwitchTableDriver {
 public:
  virtual ~SwitchTableDriver() = default;
  virtual int load(const string& adapter, const QvSwitchTable& table, string& error) = 0;
  virtual int clean(const string& adapter, int window, string& error) = 0;
  virtual int unload(const string& adapter, const QvSwitchTable& table, string& error) = 0;
  // The adapter's status on the switch: which of windows are held by a loaded table, in
  // held. 0, or -1 with error set when the switch cannot tell (the default: no switch).
  virtual int status(const string& adapter, const std::vector<int>& windows, std::vector<int>& held, string& error);
  // The driver in use (never null): the refusing one unless a program or test installed
  // another (not owned; install before threads start).
  static SwitchTableDriver* current();
  static void install(SwitchTableDriver* d);
};

class QvSwitchTable : public Context {
 public:
  enum Protocol { MPI = 0, ZCOM = 1, MPI_ZCOM = 2 };
  struct Entry {
    int task = 0;
    int window = -1;
    uint64_t networkId = 0;
    int logicalId = 0;
  };

  QvSwitchTable() = default;
  // Copies are of the table's content (step, protocol, entries) only.
  QvSwitchTable(const QvSwitchTable& o) : Context(), stepId(o.stepId), protocol(o.protocol), entries(o.entries) {}
  QvSwitchTable& operator=(const QvSwitchTable& o) {
    stepId = o.stepId;
    protocol = o.protocol;
    entries = o.entries;
    return *this;
  }

  int sub_type() const override { return QV_QvSwitchTable; }
  const char* type_name() const override { return "QvSwitchTable"; }
  // "MPI", "ZCOM", "MPI_ZCOM"; -1 for another text (case ignored).
  static int protocolOf(const char* text);
  static const char* protocolName(int p);

  string stepId;
  int protocol = MPI;
  std::vector<Entry> entries;

  // The entries of the adapter with these ids (its part of a table that spans machines).
  QvSwitchTable partFor(uint64_t networkId, int logicalId) const;
  // Whether an entry names the logical id.
  bool hasLogicalId(int logicalId) const;
  // The text the table travels in: "<protocol> <task>:<window>:<network id>:<logical id> ...".
  string text() const;
  // Reads text(); false (out untouched) for a text that is not one.
  static bool parse(const string& text, QvSwitchTable& out);

  // Loads the table on adapter through the driver; a table with no entries is refused.
  int LoadSWT(const string& adapter, string& error) const;
  // Cleans every window of the table (all are tried; the first failure is reported).
  int CleanSWT(const string& adapter, string& error) const;
  int UnloadSWT(const string& adapter, string& error) const;
};

#endif
