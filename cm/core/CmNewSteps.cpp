// New steps against what the configured scheduler can run, and the Not Run order that turns
// a step that cannot run back to its schedd.
#include <algorithm>
#include <vector>

#include "cm/core/CmStepOrders.h"
#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Destinations.h"

namespace {

// Guards the sink for its whole use: send_not_run calls the sink with this mutex held, so
// TEST_setNotRunSink cannot swap it during a call.
Mutex g_not_run_sink_mu;
NotRunSink g_not_run_sink GUARDED_BY(g_not_run_sink_mu);

// One limitation in its two wordings: log goes as it stands into the daemon's log line, message is
// a format whose %s takes dprintf_command() and becomes part of the step's message.
struct Reason {
  int number;  // in catalogue set 30
  const char* log;
  const char* message;
};

// The one reason raised for the BACKFILL and GANG kinds; those below are raised for the other
// kinds that are checked.
const Reason kWallClock = {2, "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n",
                           "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n"};
const Reason kTasksPerNode = {3, "The default scheduler does not support multiple tasks per node.\n",
                              "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n"};
const Reason kAdapters = {4, "The default scheduler does not support multiple adapter requirements.\n",
                          "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n"};
const Reason kInteractive = {5, "The default scheduler does not support interactive jobsteps.\n",
                             "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n"};
const Reason kGeometry = {21, "The default scheduler does not support task geometry function.\n",
                          "%s: 2544-871 The default scheduler does not support task geometry function.\n"};
const Reason kBlocking = {22, "The default scheduler does not support the blocking function.\n",
                          "%s: 2544-872 The default scheduler does not support the blocking function.\n"};
const Reason kSameNode = {26, "The default scheduler does not support the restart on same node option.\n",
                          "%s: 2544-876 The default scheduler does not support the restart on same node option.\n"};
const Reason kInstances = {28, "The default scheduler does not support adapter requests for more than one instance.\n",
                           "%s: 2544-878 The default scheduler does not support adapter requests for more than one "
                           "instance.\n"};

// The reasons the scheduler of kind cannot run step.
std::vector<const Reason*> reasonsAgainst(cmStep* s, int kind) {
  std::vector<const Reason*> out;
  // These two kinds are asked only for a wall clock limit, where a hard limit of -1 counts as not
  // specified. They return here, so none of the limits below applies to them.
  if (kind == Scheduler::BACKFILL || kind == Scheduler::GANG) {
    if (s->stepVars().wallClockLimit.hard() == -1) out.push_back(&kWallClock);
    return out;
  }
  // More than one node entry already counts as many tasks; the tasks themselves are looked at only
  // when there is exactly one.
  bool manyTasks = s->nodes.count() > 1;
  if (!manyTasks && s->nodes.count() == 1) {
    Node* n = s->nodes.at(0);
    // A task's instances are counted over the node's machines: per machine is the node's
    // tasks per machine when given, else the instances spread over its most machines.
    const int machines = n->maxInstances > 0 ? n->maxInstances : 1;
    for (int i = 0; i < n->tasks.count() && !manyTasks; i++) {
      Task* t = n->tasks.at(i);
      // The division rounds up, so one crowded machine is enough. With initiatorCount 0 and
      // maxInstances 4, 5 instances give (5 + 3) / 4 = 2 and are refused, while 4 give (4 + 3) / 4
      // = 1 and pass. The master task is left out of the test.
      const int perMachine = n->initiatorCount > 0 ? n->initiatorCount : (t->numInstances + machines - 1) / machines;
      if (t->kind != Task::MASTER && perMachine > 1) manyTasks = true;
    }
  }
  if (manyTasks) out.push_back(&kTasksPerNode);
  if (s->adapterReqs.count() > 1) out.push_back(&kAdapters);
  if (s->taskGeometry.length() > 0) out.push_back(&kGeometry);
  if (s->job() != nullptr && s->job()->type == Job::INTERACTIVE) out.push_back(&kInteractive);
  if (s->stepVars().blocking != StepVars::UNSPECIFIED) out.push_back(&kBlocking);
  // Instances matter only for a single requirement; two or more have already been reported through
  // kAdapters.
  if (s->adapterReqs.count() == 1) {
    AdapterReq* a = s->adapterReqs.at(0);
    if (a->usage == AdapterReq::US && a->instances > 1) out.push_back(&kInstances);
  }
  if (s->stepVars().flags & StepVars::RESTART_SAME_NODES) out.push_back(&kSameNode);
  return out;
}

}  // namespace

// An empty sink brings back the real sending through queueSchedd.
void TEST_setNotRunSink(NotRunSink sink) {
  MutexLock g(g_not_run_sink_mu);
  g_not_run_sink = std::move(sink);
}

// The order is built from step->message, so the caller must fill that in first. A sink takes the
// order before the schedd machine is looked at, and therefore also sees steps that have none.
void cm::send_not_run(cmStep* step) {
  {
    MutexLock g(g_not_run_sink_mu);
    if (g_not_run_sink) {
      g_not_run_sink(step->id(), step->message);
      return;
    }
  }
  if (step->schedd_machine == nullptr) {
    dprintfx(D_ALWAYS, "JobNotRunCommand: step %s has no schedd machine; the order is not sent\n", step->id().c_str());
    return;
  }
  queueSchedd(step->schedd_machine, new JobNotRunCommand(step->id(), step->message));
}

// Runs newly arrived steps through reasonsAgainst. A step with reasons is sent back and becomes
// STATE_NOTRUN; one without stays as it is, and is also listed for immediate scheduling if it asks
// for that. The reference findStep gives must be returned on every way out of the loop body.
void cm::check_new_steps(const std::vector<string>& ids) {
  // Without a scheduler the steps are held to the limits of the default one.
  const int kind = scheduler_ != nullptr ? scheduler_->kind() : Scheduler::HOLD_AND_DEFER;
  if (kind == Scheduler::API) return;  // the external scheduler decides itself
  for (const string& id : ids) {
    cmStep* s = findStep(id);
    if (s == nullptr) continue;
    // Only idle or held steps are still open to this check; a step that has moved on to another
    // state is left alone.
    if (s->state() != STATE_IDLE && s->state() != STATE_HOLD) {
      s->rel_ref(QV_FUNC_NAME);
      continue;
    }
    dprintfx(D_FULLDEBUG, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n", id.c_str());
    string reasons;
    string messages;
    // All reasons are gathered, not just the first, so the submitter can learn of every limitation
    // from one order.
    for (const Reason* r : reasonsAgainst(s, kind)) {
      reasons += r->log;
      string text;
      dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, r->number, r->message, dprintf_command());
      messages += text;
    }
    if (reasons.length() > 0) {
      dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n", id.c_str(),
               reasons.c_str());
      // Must come before send_not_run, which copies nothing but the id and this message into the
      // order.
      s->message = messages;
      send_not_run(s);
      dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
               s->schedd_machine != nullptr ? s->schedd_machine->name().c_str() : "?", id.c_str());
      change_state(s, STATE_NOTRUN);
    } else if (s->flags & Step::IMMEDIATE) {
      // The negotiation thread tests this list under the same lock, and an entry in it ends the
      // minimum-delay wait. The search keeps a step that is checked twice from being listed twice.
      ExclusiveHold hold(immediate_lock);
      auto& v = immediate_steps_list;
      if (std::find(v.begin(), v.end(), s) == v.end()) {
        v.push_back(s);
        dprintfx(D_FULLDEBUG, "Added Step %s to immediate_steps_list\n", id.c_str());
      }
    }
    s->rel_ref(QV_FUNC_NAME);
  }
}
