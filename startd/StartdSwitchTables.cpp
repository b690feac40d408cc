#include "startd/StartdSwitchTables.h"

#include <vector>

#include "qvapi/config/QvCluster.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "startd/LocalMachine.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"

namespace {

// The machine's switch adapters, each with a reference the caller gives back (release()).
std::vector<QvSwitchAdapter*> switchAdapters() {
  std::vector<QvSwitchAdapter*> out;
  StartdMachine* m = localStartdMachine();
  if (m == nullptr) return out;
  m->readLock(__PRETTY_FUNCTION__);
  out = m->getSwitchAdapters();
  for (QvSwitchAdapter* a : out) a->get_ref(__PRETTY_FUNCTION__);
  m->unlock(__PRETTY_FUNCTION__);
  return out;
}

void release(std::vector<QvSwitchAdapter*>& adapters) {
  for (QvSwitchAdapter* a : adapters) a->rel_ref(__PRETTY_FUNCTION__);
  adapters.clear();
}

}  // namespace

bool startdLoadsSwitchTables(int sched) { return sched == SCHED_GANG || sched == SCHED_BACKFILL || sched == SCHED_API; }

bool cleansSwitchTablesAtRemoval(int sched, bool stopped, int preemptionSupport) {
  if (!startdLoadsSwitchTables(sched)) return false;
  return !stopped || preemptionSupport == PMPT_NO_ADAPTER;
}

int loadStepSwitchTables(StartdStep* step, string& why) {
  std::vector<QvSwitchAdapter*> adapters = switchAdapters();
  LoadSWT load("int StarterTable::addEntry(StartdStep*): Load Switch Table");
  Step::writeLock(step, __PRETTY_FUNCTION__);
  if (step->switchTableTexts().size() > 0) displaySwitchTable(*step);
  traverseSwitchTables(*step, adapters, load);
  Step::unlock(step, __PRETTY_FUNCTION__);
  release(adapters);
  const int rc = load.status();
  if (rc != 0) {
    why = load.error;
    dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", step->stepId().c_str(), why.c_str());
  } else if (load.loads > 0) {
    dprintfx(D_SWITCH | D_STARTD, "Step %s: %d switch tables loaded by the startd.\n", step->stepId().c_str(),
             load.loads);
  }
  return rc;
}

int cleanStepSwitchTables(StartdStep* step) {
  std::vector<QvSwitchAdapter*> adapters = switchAdapters();
  CleanSWT clean("void StarterTable::removeEntry(StartdStep*) StartdStep");
  Step::writeLock(step, __PRETTY_FUNCTION__);
  traverseSwitchTables(*step, adapters, clean);
  Step::unlock(step, __PRETTY_FUNCTION__);
  release(adapters);
  if (clean.result != 0)
    dprintfx(D_ALWAYS, "Cleaning the switch tables of step %s failed: %s\n", step->stepId().c_str(),
             clean.error.c_str());
  return clean.result;
}
