/*
 * Takes a list of machine names from an administrator or cluster daemon, marks each known machine
 * down and tells the schedds which machines their steps lost. It works in two passes under one
 * hold of the queue lock: the first goes machine by machine and gathers the lost names per step,
 * the second queues one message per step. The references taken on the steps in the first pass keep
 * them alive until the second is done with them.
 */
#include "cm/core/CmCleanMachine.h"

#include <unistd.h>

#include <map>
#include <vector>

#include "cm/core/CmMachineDown.h"
#include "cm/core/cm.h"
#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"

namespace {

// The steps of the machine's machine-steps tree, in its order, one reference each.
std::vector<cmStep*> stepsOnMachine(cmMachine* m) {
  // The caller works on this copy and not on the tree itself, and must release each reference.
  std::vector<cmStep*> out;
  m->machine_steps_tree.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("CleanMachCommand");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

}  // namespace

// Runs however the command ended, so a refused or unreadable request wakes the negotiation thread
// as well.
CleanMachCommand::~CleanMachCommand() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

bool CleanMachCommand::mayClean() const {
  const Identity* id = identity();
  if (id == nullptr || !id->authenticated()) return false;
  if (id->uid() == 0 || id->uid() == geteuid()) return true;
  // Any other account needs a policy that lists its user name as administrator; an empty name
  // never gets that far.
  return id->policy() != nullptr && !id->userName().empty() && id->policy()->isAdministrator(id->userName().c_str());
}

void CleanMachCommand::do_command() {
  dprintfx(D_ALWAYS, "Got CleanMach command\n");
  stream_->decode();
  ElementPtr e = Element::route_decode(*stream_);
  status_ = e != nullptr;
  if (!status_) {
    dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
    return;
  }
  std::vector<string> names;
  auto* array = dynamic_cast<ArrayElement*>(e.get());
  const int got = array != nullptr ? array->to_values(names) : -1;
  e.reset();
  if (got < 0) {
    dprintfx(D_ALWAYS, "CleanMachCommand: the request is not a list of machine names\n");
    status_ = 0;
    return;
  }
  // Checked once the request has been read, but before any lock is taken or machine looked up.
  if (!mayClean()) {
    const Identity* id = identity();
    dprintfx(D_ALWAYS,
             "CleanMachCommand from %s refused: only an administrator or a cluster daemon may clean machines\n",
             id != nullptr && !id->userName().empty() ? id->userName().c_str() : "an unauthenticated peer");
    status_ = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", static_cast<int>(names.size()));
  cm* c = cm::thecm;
  if (c == nullptr) return;
  cm::QueuesHold hold(*c, "CleanMachCommand");
  std::vector<cmStep*> notify;  // one reference each
  std::map<cmStep*, std::vector<string>> lost;
  for (const string& name : names) {
    Machine* found = Machine::find_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m == nullptr) {
      if (found != nullptr) found->rel_ref("CleanMachCommand");
      dprintfx(D_ALWAYS, "Machine %s not found\n", name.c_str());
      continue;
    }
    m->lockMachine("virtual void CleanMachCommand::do_command()");
    std::vector<cmStep*> running = stepsOnMachine(m);
    dprintfx(D_FULLDEBUG, "CleanMachCommand: checking machine =%s with %d steps running\n", m->name().c_str(),
             static_cast<int>(running.size()));
    for (cmStep* s : running) {
      // A step is not reported for a machine whose startd was already down; only its reference is
      // given back.
      if (!m->hasFlag(cmMachine::STARTD_UP)) {
        s->rel_ref("CleanMachCommand");
        continue;
      }
      std::vector<string>& list = lost[s];
      list.push_back(m->name());
      if (s->schedd_machine != nullptr && s->schedd_machine->hasFlag(cmMachine::SCHEDD_UP))
        m->setFlag(cmMachine::VERIFY_ON_RETURN);
      // The first lost machine puts the step on the notify list with its reference; later ones
      // only add a name. For a step on A and B with both named, A keeps the reference, B releases
      // its own, and the one message carries A and B.
      if (list.size() == 1) {
        notify.push_back(s);  // keeps this reference
        dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().c_str(), s->nodeUsage);
      } else {
        s->rel_ref("CleanMachCommand");
      }
    }
    // Comes after the loop, which reads STARTD_UP as it stood before this command took the machine
    // down.
    cm_machine_down(m);
    m->unlockMachine("virtual void CleanMachCommand::do_command()");
    m->rel_ref("CleanMachCommand");
  }
  // Starts only when all names are done, so each list is complete. A step whose schedd is not up
  // gets no message, but its reference is still released.
  for (cmStep* s : notify) {
    cmMachine* schedd = s->schedd_machine;
    if (schedd != nullptr && schedd->hasFlag(cmMachine::SCHEDD_UP)) {
      cm_queue_machine_down(s, lost[s]);
      dprintfx(D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n", s->id().c_str(), schedd->name().c_str());
    }
    s->rel_ref("CleanMachCommand");
  }
}
