#include "startd/LocalMachine.h"

#include <atomic>

#include "qvapi/config/Runpolicy.h"
#include "qvapi/log/dprintf.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"

namespace {

std::atomic<StartdMachine*> g_machine{nullptr};

}  // namespace

StartdMachine* localStartdMachine() { return g_machine.load(); }

void configureLocalMachine(Startd& startd, QvRunpolicy* policy) {
  StartdMachine* m = g_machine.load();
  if (m == nullptr) {
    // Every machine record the library makes from now on is the startd's kind.
    Machine::_allocFcn = &StartdMachine::createStartdMachine;
    m = new StartdMachine();
    m->get_ref(__PRETTY_FUNCTION__);
    StartdMachine::Hooks hooks;
    StarterTable* table = &startd.starterTable();
    Startd* s = &startd;
    hooks.globalState = [table] { return table->globalState(); };
    hooks.startersInUse = [table] { return table->startersInUse(); };
    hooks.logStarterTable = [table] { table->display_table(); };
    hooks.jobKeys = [table] { return table->jobKeys(); };
    hooks.forceUpdate = [s] { s->wakePoll(true); };
    m->setHooks(hooks);
    g_machine.store(m);
  }
  m->init(startd.machineName());
  // A re-read configuration brings a new run policy: the classes' usage, drained flags and
  // step ids carry over from the one in force.
  QvRunpolicy* old = m->currentRunpolicy();
  if (old != nullptr && policy != nullptr && old != policy) policy->mergeFrom(*old);
  m->setCurrentRunpolicy(policy);
  m->reset();
  m->initState();
}

void pollLocalMachine(bool reportDue) {
  StartdMachine* m = g_machine.load();
  if (m == nullptr) return;
  m->evaluateLoad();
  if (reportDue) {
    m->memoryRealVirtual();
    m->evaluateConfig();
  }
}

void releaseLocalMachine() {
  StartdMachine* m = g_machine.exchange(nullptr);
  if (m != nullptr) m->rel_ref(__PRETTY_FUNCTION__);
}
