// The switch tables of a step: what the negotiator booked on each machine's switch adapters
// (one QvWindowUsage per adapter usage, kept in the machine's Status), the tables the schedd
// builds from them (one per protocol, every machine's windows in task order, kept in the Step)
// and the walk that loads, cleans or unloads them on the adapters of one machine.
//
// Task numbering: each machine of the step's status list, in order, runs tasksPerMachine
// tasks (the largest initiator count of the step's nodes, at least one); machine i's first
// task is i times that, as the parallel starter numbers them. A usage's windows are given to
// its tasks in order, the same number to each.
//
// Thread safety: needs external locking (the step's lock; the adapters are the machine's).
#ifndef QV_MACHINE_STEPSWITCHTABLES_H
#define QV_MACHINE_STEPSWITCHTABLES_H

#include <cstdint>
#include <vector>

#include "lib/string.h"
#include "qvapi/machine/QvSwitchTable.h"

class QvSwitchAdapter;
class Status;
class Step;

// One adapter usage of a step on a machine: the adapter, the protocol, the adapter's network
// and logical ids, the tasks it serves and the windows it was given.
struct QvWindowUsage {
  string adapter;
  string protocol;
  uint64_t networkId = 0;
  int logicalId = 0;
  int tasks = 0;
  std::vector<int> windows;

  // "<adapter> <protocol> <network id> <logical id> <tasks> <window>,<window>,...".
  string text() const;
  // Reads text(); false (out untouched) for a text that is not one.
  static bool parse(const string& text, QvWindowUsage& out);
};

// The usages recorded on a machine's status; texts that do not parse are logged and left out.
std::vector<QvWindowUsage> windowUsagesOf(const Status& st);
void addWindowUsage(Status& st, const QvWindowUsage& u);

// Tasks per machine of the step (see the numbering above).
int switchTasksPerMachine(const Step& step);

// Builds the step's tables from the usages of its machines (replacing those it had). Usages
// of a protocol this build does not know are logged and left out. Returns the table count.
int buildSwitchTable(Step& step);
// The step's tables (texts that do not parse are logged and left out).
std::vector<QvSwitchTable> switchTablesOf(const Step& step);
// Logs every table of the step, one line per entry (D_SWITCH); nothing for a step without.
void displaySwitchTable(const Step& step);

// What the walk calls for each (adapter, table) pair: non-zero goes on, 0 stops the walk.
class StepSwitchTableFunctor {
 public:
  explicit StepSwitchTableFunctor(const char* label) : label(label) {}
  virtual ~StepSwitchTableFunctor() = default;
  virtual int operator()(QvSwitchAdapter& adapter, Step& step, const QvSwitchTable& table) = 0;

  string label;
  string error;  // the adapter's text of the last failure
};

// Calls f for every table of the step and every adapter of adapters whose network id is the
// table's key (its first entry's, 0 without entries) and whose logical id the table names;
// stops when f answers 0. Returns 0 when stopped, else 1.
int traverseSwitchTables(Step& step, const std::vector<QvSwitchAdapter*>& adapters, StepSwitchTableFunctor& f);

// Loads each table on its adapters. A failure on an adapter that requires all tables stops
// the walk; status() is then the failed load's result. Otherwise status() is 0 when every
// protocol met was loaded on at least one adapter, else the failed load's result.
class LoadSWT : public StepSwitchTableFunctor {
 public:
  using StepSwitchTableFunctor::StepSwitchTableFunctor;
  int operator()(QvSwitchAdapter& adapter, Step& step, const QvSwitchTable& table) override;
  int status() const;

  std::vector<int> protocols;
  std::vector<int> loaded;
  int stopKind = 1;
  int lastResult = 0;
  int lastFailure = 0;
  int loads = 0;  // tables loaded (adapter, table pairs)
};

// Cleans each table's windows on its adapters; result is -1 once any clean failed, else 0.
class CleanSWT : public StepSwitchTableFunctor {
 public:
  using StepSwitchTableFunctor::StepSwitchTableFunctor;
  int operator()(QvSwitchAdapter& adapter, Step& step, const QvSwitchTable& table) override;
  int result = 0;
};

// Unloads each table from its adapters; result is -1 once any unload failed, else 0.
class UnloadSWT : public StepSwitchTableFunctor {
 public:
  using StepSwitchTableFunctor::StepSwitchTableFunctor;
  int operator()(QvSwitchAdapter& adapter, Step& step, const QvSwitchTable& table) override;
  int result = 0;
};

#endif
