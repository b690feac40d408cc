/*
 * Explains why a job step is not running by replaying scheduling tests against machine records
 * held in process-wide lists. Several checks walk hostlist_machines and return kPassed at the
 * first machine that would do, so their report appears after the whole list has failed. The
 * requirement check and the task-limit sums walk cluster_all_machines instead. Lists, scheduler
 * flags and qvq_cluster are only read here, so they have to be filled before a check runs. The
 * predicates print nothing and answer for a single machine, and some checks are built on them.
 */
#include "commands/lib/AdmissionChecks.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/lib/CommandFrame.h"
#include "commands/lib/LongListing.h"
#include "commands/lib/StandardListing.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/timetext.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvMachineExpr.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"

namespace {

// Selects the wording of a report, not the machines examined: the checks that ask this walk
// hostlist_machines in both cases.
bool hasHostList() { return !qvq_host_list.empty(); }

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// The banner is printed even for a null step; the status text needs the record, so it is left out
// then.
void statusLine(const QVQ_STEP* step) {
  Print_QVQDS_SimpleBanner(step);
  if (step == nullptr) return;
  const string status = GetStepStatus(step->state, step->flags, 1, nullptr, nullptr, step->preempt_text);
  dprintfx(kMsgMask, 14, 176, "The status of job step is : %1$s\n", status.c_str());
}

void undecidedLine() {
  dprintfx(kMsgMask, 14, 178,
           "The qvq command is unable to determine the reason why this job step is in this state.\n");
}

// One line of a report's list, three blanks in.
void listLine(const string& line) {
  PrintBlankSpaces(3);
  dprintfx(kMsgMask, 15, 6, "%1$s\n", line.c_str());
}

// Whether the startd state makes a machine unavailable: Down, Suspend, Flush, either Drain
// reading, or Busy while a busy machine is taken for preemption.
bool stateIsUnavailable(const string& state) {
  // A plain "Drain" is not matched, so the caller has to turn it into "Drained" or "Draining"
  // first, as MachineAvailabilityCheck does.
  if (state == "Down" || state == "Suspend" || state == "Flush" || state == "Drained" || state == "Draining") {
    return true;
  }
  // Under the gang scheduler, or with qvq_preemption_value other than 1, a Busy machine is not
  // ruled out here and goes on to the class tests.
  return state == "Busy" && scheduler_is_gang == 0 && qvq_preemption_value == 1;
}

bool ganOrBackfill() { return scheduler_is_gang != 0 || scheduler_is_backfill != 0; }

// Shared body of the serial, parallel and PVM3 checks. One machine that satisfies the expression,
// or on which its evaluation fails, is enough to pass. With no machines or no expression there is
// nothing to judge, so the answer is kUndecided.
int requirementCheck(const QVQ_STEP* step) {
  if (step == nullptr || cluster_all_machines.empty()) return kUndecided;
  ExprHolder expr(CreateStepRequirementExpr(step));
  if (expr.get() == nullptr) return kUndecided;
  for (QVQ_MACH_INFO* m : cluster_all_machines) {
    // Down machines cannot satisfy the step. If the one machine that fits is Down and the others
    // do not fit, the step is reported as having unmet requirements.
    if (m == nullptr || m->machine == nullptr || m->machine->startdState() == "Down") continue;
    QvMachineExpr ctx(m->machine);
    if (EvaluatesTrueOrFails(expr.get(), &ctx)) return kPassed;
  }
  Print_QVQDS_SimpleBanner(step);
  dprintfx(kMsgMask, 14, 193,
           "The requirements specified in the job command file can not be met by any host in the specified (or "
           "defaulted to) list of Qorvane hosts.\n");
  return kExplained;
}

// The max_total_tasks of a stanza found by name, else of the "default" stanza of its type.
bool stanzaLimit(const char* name, int type, int64_t* limit) {
  // The default is consulted when no stanza of that name exists, not when the named one has a
  // negative limit. A class stanza with -1 therefore stays unlimited even if "default" says 10.
  QvConfigRef stanza(qvq_find_stanza(name, type), "MaxTotalTasksChecks");
  if (!stanza) stanza = QvConfigRef(qvq_find_stanza("default", type), "MaxTotalTasksChecks");
  if (!stanza) return false;
  *limit = stanza->intValue("max_total_tasks");
  return true;
}

// The member pointer picks which record list is summed, so one loop serves classes, groups and
// users. Machines without a record for the name add nothing.
int sumCounts(const char* name, std::shared_ptr<QvqActiveRecords> QVQ_MACH_INFO::*list) {
  int total = 0;
  for (QVQ_MACH_INFO* m : cluster_all_machines) {
    if (m == nullptr) continue;
    const QVQ_MACH_ACTIVE_RECORD* r = find_qvq_mach_active_record(name, (m->*list).get());
    if (r != nullptr) total += r->count;
  }
  return total;
}

// Whether an active step holds its machine exclusively (node_usage 2 or not_shared).
bool holdsMachine(const QVQ_MACH_ACTIVE_JOBSTEP& a) {
  return a.step != nullptr && (a.step->flags & (QVQ_NODE_USAGE_2 | QVQ_NOT_SHARED)) != 0;
}

// Names are compared exactly, case included. A null rule or class name gives false, which the
// preemption predicates read as "this step cannot be preempted".
bool ruleNames(const PreemptRule* rule, const char* className) {
  if (rule == nullptr || className == nullptr) return false;
  for (const string& n : rule->names) {
    if (n == className) return true;
  }
  return false;
}

const PreemptRule* preemptRule(const char* className) {
  return qvq_cluster != nullptr ? qvq_cluster->getPreemptclass(className) : nullptr;
}

// Keeps a negative reading from being subtracted from the other kinds of memory when
// ImageSizeRequirementIsOK adds them up.
int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

// ---- diagnoses ------------------------------------------------------------------------------

void ShowNonWaitingDiag(const QVQ_STEP* step) {
  statusLine(step);
  dprintfx(kMsgMask, 14, 177,
           "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
           "this job step has not been started.\n");
}

void ShowErrorDiag(const QVQ_STEP* step) {
  statusLine(step);
  undecidedLine();
}

void ShowDeferredDiag(const QVQ_STEP* step) {
  statusLine(step);
  const int64_t now = qv_time();
  if (step != nullptr && step->hold_until > 0 && step->hold_until > now) {
    char buf[QV_TIME_TEXT_MAX];
    dprintfx(kMsgMask, 14, 180, "The job is being held until %1$s\n",
             NLS_Time_r(buf, static_cast<time_t>(step->hold_until)));
    return;
  }
  undecidedLine();
}

// ---- checks ---------------------------------------------------------------------------------

int NegotiatorFlagCheck(const QVQ_STEP* step) {
  if (step == nullptr || step->step == nullptr) return kPassed;
  const Step* s = step->step;
  const unsigned flags = static_cast<unsigned>(s->negotiatorFlags);
  // Either a reason bit or a non-empty preemption wait list is enough to go on. The status line is
  // printed next, so both later exits return kExplained.
  if ((flags & kNegotiatorReasonBits) == 0 && s->preemptWaitList.empty()) return kPassed;
  statusLine(step);
  char* why = GetNegotiatorMessage(step->step);
  // A message consisting of a lone newline counts as no reason. The result is kept in a flag
  // because the text is freed before the decision is used.
  const bool hasReason = strcmp(why, "\n") != 0;
  if (hasReason) dprintfx(kMsgMask, "%s", why);
  free(why);
  if (hasReason) {
    // The dependency expression is added when the dependency bit is set and the step carries a
    // non-empty expression; it follows the reason text rather than replacing it.
    if ((flags & kNegotiatorDependencyBit) != 0 && step->dependency != nullptr && *step->dependency != '\0') {
      dprintfx(kMsgMask, 14, 184, "The following dependency expression is associated with this job step: %1$s\n",
               step->dependency);
    }
    return kExplained;
  }
  // Reached when there was no reason text, so a step that has both a reason and a wait list shows
  // the reason alone.
  if (!s->preemptWaitList.empty()) {
    dprintfx(kMsgMask, 14, 624,
             "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n");
    for (const string& id : s->preemptWaitList) dprintfx(kMsgMask, "\t%s\n", id.c_str());
  }
  return kExplained;
}

int SerialStepRequirementCheck(const QVQ_STEP* step) { return requirementCheck(step); }
int ParallelStepRequirementCheck(const QVQ_STEP* step) { return requirementCheck(step); }
int PVM3StepRequirementCheck(const QVQ_STEP* step) { return requirementCheck(step); }

int MaxTotalTasksChecks(const QVQ_STEP* step) {
  // Tested before the step itself: without the gang or backfill scheduler these limits do not
  // apply, and even a null step passes.
  if (!ganOrBackfill()) return kPassed;
  if (step == nullptr || step->job == nullptr) return kUndecided;
  const char* cls = step->class_name;
  const char* group = step->group;
  const char* owner = step->job->owner;
  if (cls == nullptr || group == nullptr || owner == nullptr) return kUndecided;
  int64_t classLimit = -1, groupLimit = -1, userLimit = -1;
  // Each of the three names needs a stanza, its own or the default of its type. If one lookup
  // finds neither, the comparison would be incomplete and the check stays undecided.
  if (!stanzaLimit(cls, STANZA_CLASS, &classLimit) || !stanzaLimit(group, STANZA_GROUP, &groupLimit) ||
      !stanzaLimit(owner, STANZA_USER, &userLimit)) {
    return kUndecided;
  }
  // A negative limit means unlimited. When all three are negative, the sums over the machines are
  // not needed.
  if (classLimit < 0 && groupLimit < 0 && userLimit < 0) return kPassed;
  const int m = MinRequiredInitiators(step);
  struct Limit {
    int64_t limit;
    const char* name;
    int inUse;
    int number;
    const char* exceeded;
    const char* figures;
  } const limits[] = {
      {classLimit, cls, sumCounts(cls, &QVQ_MACH_INFO::active_classes), 542,
       "This job step can not be started since the max_total_tasks limit of class \"%1$s\" will be exceeded.\n",
       "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this class in use: "
       "%4$d.\n"},
      {groupLimit, group, sumCounts(group, &QVQ_MACH_INFO::active_groups), 544,
       "This job step can not be started since the max_total_tasks limit of group \"%1$s\" will be exceeded.\n",
       "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this group in use: "
       "%4$d.\n"},
      {userLimit, owner, sumCounts(owner, &QVQ_MACH_INFO::active_users), 546,
       "This job step can not be started since the max_total_tasks limit of user \"%1$s\" will be exceeded.\n",
       "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this user in use: "
       "%4$d.\n"},
  };
  // Class, group and user are tried in that order, and the first exceeded limit is the one
  // reported, even if a later one is exceeded too.
  for (const Limit& l : limits) {
    // Reaching the limit exactly is allowed. With a limit of 10 and 7 in use, a step needing 3
    // passes since 10 >= 10, while one needing 4 is reported since 10 < 11. The sum is made in 64
    // bits so that it cannot overflow an int.
    if (l.limit < 0 || l.limit >= static_cast<int64_t>(l.inUse) + m) continue;
    Print_QVQDS_SimpleBanner(step);
    dprintfx(kMsgMask, 14, l.number, l.exceeded, l.name);
    // The figures message directly follows its headline in the catalogue, as with 542 and 543 for
    // the class, so the numbers in the table have to stay paired.
    dprintfx(kMsgMask, 14, l.number + 1, l.figures, l.name, static_cast<int>(l.limit), m, l.inUse);
    return kExplained;
  }
  return kPassed;
}

int StartExprCheck(const QVQ_STEP* step) {
  if (step == nullptr || hostlist_machines.empty()) return kUndecided;
  for (QVQ_MACH_INFO* m : hostlist_machines) {
    if (m == nullptr || m->machine == nullptr) continue;
    // One machine that is Down or has no START expression ends the check as passed, because START
    // cannot then be the reason on all machines. The report below thus means that every machine
    // with a record was up and had an expression that came out false.
    if (m->machine->startdState() == "Down" || m->config == nullptr || m->config->start_expr().empty()) {
      return kPassed;
    }
    ExprHolder expr(ScanUnderNullPrinter(m->config->start_expr().c_str()));
    if (expr.get() == nullptr) return kPassed;  // a START that cannot be read blames no machine
    ContextExpr stepCtx(step->step);
    QvMachineExpr machCtx(m->machine);
    // The expression is evaluated against both the step and the machine, and a failed evaluation
    // counts like a true one, so START is blamed only for a definite false.
    if (EvaluatesTrueOrFails(expr.get(), &stepCtx, &machCtx)) return kPassed;
  }
  Print_QVQDS_Banner(step, 0);
  NewLine();
  if (hasHostList()) {
    dprintfx(kMsgMask, 14, 563,
             "This job step can not be started since the START expression(s) of all the machine(s) in the host list "
             "evaluate(s) to FALSE.\n");
  } else {
    dprintfx(kMsgMask, 14, 564,
             "This job step can not be started since the START expressions of all the machines in the cluster "
             "evaluate to FALSE.\n");
  }
  return kExplained;
}

int EvalStartClassExpr(const char* className, const QVQ_MACH_INFO* mach) {
  if (!ganOrBackfill() || className == nullptr || mach == nullptr) return -1;
  const StartRule* rule = qvq_cluster != nullptr ? qvq_cluster->getStartclass(className) : nullptr;
  // A class without a START_CLASS rule is unrestricted, hence 1 rather than -1, which stands for a
  // question that does not apply.
  if (rule == nullptr) return 1;
  // Names and counts are parallel lists, and the loop stops at the end of the shorter one. Every
  // entry has to hold, so the first one whose count is reached settles the answer.
  for (size_t i = 0; i < rule->names.size() && i < rule->counts.size(); i++) {
    int inUse = 0;
    // The word "allclasses", in either case, stands for the sum over all class records on the
    // machine instead of one class.
    if (strcasecmp(rule->names[i].c_str(), "allclasses") == 0) {
      if (mach->active_classes == nullptr) continue;
      for (const QVQ_MACH_ACTIVE_RECORD& r : *mach->active_classes) inUse += r.count;
    } else {
      const QVQ_MACH_ACTIVE_RECORD* r = find_qvq_mach_active_record(rule->names[i].c_str(), mach->active_classes.get());
      if (r == nullptr) continue;
      inUse = r->count;
    }
    // The count is the number in use at which starting stops. With a count of 2, one initiator in
    // use lets the loop go on to the next entry, and two give 0.
    if (inUse >= rule->counts[i]) return 0;
  }
  return 1;
}

int StartClassCheck(const QVQ_STEP* step) {
  if (!ganOrBackfill()) return kPassed;
  if (step == nullptr || step->class_name == nullptr) return kUndecided;
  if (qvq_cluster == nullptr || qvq_cluster->getStartclass(step->class_name) == nullptr) return kPassed;
  for (QVQ_MACH_INFO* m : hostlist_machines) {
    // Anything but 0 passes, so a null machine entry, answered with -1, also ends the check
    // without blaming the rule.
    if (EvalStartClassExpr(step->class_name, m) != 0) return kPassed;
  }
  Print_QVQDS_SimpleBanner(step);
  if (hasHostList()) {
    dprintfx(kMsgMask, 14, 548,
             "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to "
             "FALSE for all machines in the specified host list.\n",
             step->class_name);
  } else {
    dprintfx(kMsgMask, 14, 549,
             "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to "
             "FALSE for all machines in the cluster.\n",
             step->class_name);
  }
  return kExplained;
}

int ClassGroupUserCheck(const QVQ_STEP* step) {
  if (step == nullptr || step->class_name == nullptr || *step->class_name == '\0') return kUndecided;
  const int m = MinRequiredInitiators(step);
  int total = 0, available = 0;
  // Initiators are added up over the machines, so no single machine has to hold the whole step.
  // Machines that do not have the class contribute nothing.
  for (QVQ_MACH_INFO* mach : hostlist_machines) {
    if (mach == nullptr) continue;
    const QVQ_MACH_CLASS* c = find_qvq_mach_class(step->class_name, mach->classes.get());
    if (c == nullptr) continue;
    total += c->configured_initiators;
    available += c->available_initiators;
  }
  // Both sums must reach the minimum. For a step needing 4, machines with 2, 1 and 1 configured
  // give 4, but with 1, 1 and 0 available they give 2, so the second report is printed.
  if (total >= m && available >= m) return kPassed;
  Print_QVQDS_SimpleBanner(step);
  dprintfx(kMsgMask, 14, 579, "The class of this job step is \"%1$s\".\n", step->class_name);
  // The configured shortage is reported first and alone: initiators becoming free cannot cure it,
  // while a shortage of available ones may pass.
  if (total < m) {
    if (hasHostList()) {
      dprintfx(kMsgMask, 14, 552,
               "Total number of configured initiators of this class on machines in specified host list: %1$d\n", total);
    } else {
      dprintfx(kMsgMask, 14, 553,
               "Total number of configured initiators of this class on all machines in the cluster: %1$d\n", total);
    }
    dprintfx(kMsgMask, 14, 554, "Minimum number of initiators of this class required by job step: %1$d\n", m);
    dprintfx(kMsgMask, 14, 555,
             "The number of configured initiators of this class is not sufficient for this job step.\n");
    return kExplained;
  }
  if (hasHostList()) {
    dprintfx(kMsgMask, 14, 556,
             "Total number of available initiators of this class on machines in specified host list: %1$d\n",
             available);
  } else {
    dprintfx(kMsgMask, 14, 557,
             "Total number of available initiators of this class on all machines in the cluster: %1$d\n", available);
  }
  dprintfx(kMsgMask, 14, 554, "Minimum number of initiators of this class required by job step: %1$d\n", m);
  dprintfx(kMsgMask, 14, 559,
           "The number of available initiators of this class is not sufficient for this job step.\n");
  return kExplained;
}

int ExecDirectoryCheck(const QVQ_STEP* step) {
  if (step == nullptr || step->step == nullptr || hostlist_machines.empty()) return kUndecided;
  const int64_t size = step->step->execSize();
  for (QVQ_MACH_INFO* m : hostlist_machines) {
    // A single machine with at least the executable's size is enough, equality included. Entries
    // without a machine record do not qualify but do not stop the search either.
    if (m != nullptr && m->machine != nullptr && m->machine->disk() >= size) return kPassed;
  }
  Print_QVQDS_SimpleBanner(step);
  string kb;
  kb.sprintf("%lld KB", static_cast<long long>(size));
  dprintfx(kMsgMask, 14, 582, "The size of the executable of this job step: %1$s.\n", kb.c_str());
  if (hasHostList()) {
    dprintfx(kMsgMask, 14, 583,
             "No machine in the specified host list has enough disk space in the Qorvane \"execute\" directory to "
             "support this job step.\n");
  } else {
    dprintfx(kMsgMask, 14, 584,
             "No machine in the Qorvane cluster has enough disk space in the \"execute\" directory to support this "
             "job step.\n");
  }
  return kExplained;
}

int ImageSizeRequirementIsOK(const QvMachine* machine, const QVQ_STEP* step) {
  if (machine == nullptr || step == nullptr) return -1;
  const int64_t paging = nonNegative(machine->swapSpace());
  // The terms are brought to KB, the unit in which ImageSizeCheck prints image_size. Real memory
  // of 512 becomes 524288, and with 1000 of paging space the sum is 525288. The large-page product
  // is divided by 1024 for the same reason.
  const int64_t memory = nonNegative(machine->realMemory()) * 1024;
  const int64_t largePages = nonNegative(machine->largePageSize()) * nonNegative(machine->largePageFree()) / 1024;
  int64_t available;
  // Under this setting a large_page of 2 may use large pages alone, 1 may use them on top of
  // paging space and real memory, and other values leave them out.
  if (qvq_vm_image_algorithm == "free_paging_space_plus_free_real_memory") {
    if (step->large_page == 2) {
      available = largePages;
    } else if (step->large_page == 1) {
      available = paging + memory + largePages;
    } else {
      available = paging + memory;
    }
  } else {
    // Under any other setting only paging space counts. A step with large_page 2 gets 0 here, so
    // it fits only if its image size is not above zero.
    available = step->large_page == 2 ? 0 : paging;
  }
  return available >= step->image_size ? 1 : 0;
}

int ImageSizeCheck(const QVQ_STEP* step) {
  if (step == nullptr || hostlist_machines.empty()) return kUndecided;
  for (QVQ_MACH_INFO* m : hostlist_machines) {
    const int ok = ImageSizeRequirementIsOK(m != nullptr ? m->machine : nullptr, step);
    // A missing machine record makes the whole answer undecided, since that machine might have
    // fitted. This applies only if no earlier machine in the list has passed.
    if (ok < 0) return kUndecided;
    if (ok == 1) return kPassed;
  }
  Print_QVQDS_SimpleBanner(step);
  string kb;
  kb.sprintf("%lld KB", static_cast<long long>(step->image_size));
  dprintfx(kMsgMask, 14, 593, "The effective value of \"image_size\" of this job step: %1$s.\n", kb.c_str());
  if (hasHostList()) {
    dprintfx(kMsgMask, 14, 594,
             "No machine in the specified host list can meet the image_size requirement of this job step.\n");
  } else {
    dprintfx(kMsgMask, 14, 595,
             "No machine in the Qorvane cluster can meet the image_size requirement of this job step.\n");
  }
  return kExplained;
}

int MachineAvailabilityCheck(const QVQ_STEP* step) {
  if (step == nullptr || hostlist_machines.empty()) return kUndecided;
  const char* cls = orEmpty(step->class_name);
  // Reasons are collected rather than printed at once, because a later machine may still be able
  // to take the step and the check must then stay silent.
  std::vector<string> reasons;
  for (QVQ_MACH_INFO* m : hostlist_machines) {
    if (m == nullptr || m->machine == nullptr) return kUndecided;
    const char* name = m->machine->name().c_str();
    string state = m->machine->startdState();
    // Drain is split by whether steps are still running: with one running it reads "Draining",
    // with none "Drained". This has to come before stateIsUnavailable, which knows just these two
    // words.
    if (state == "Drain") state = m->machine->startdRunning() > 0 ? "Draining" : "Drained";
    string line;
    if (stateIsUnavailable(state)) {
      dprintfToBuf(line, kMsgMask, 14, 309, "%1$s : The state of the startd daemon on this machine is %2$s.", name,
                   state.c_str());
    } else {
      // The tests run from lasting to passing causes: class not configured, class drained, no free
      // initiator. Each assumes the ones before it succeeded, and the first to fail supplies the
      // machine's single line.
      const QVQ_MACH_CLASS* c = find_qvq_mach_class(cls, m->classes.get());
      if (c == nullptr || c->configured_initiators <= 0) {
        dprintfToBuf(line, kMsgMask, 14, 310, "%1$s : This machine does not support job class = %2$s.", name, cls);
      } else if (c->class_drained != 0) {
        dprintfToBuf(line, kMsgMask, 14, 311, "%1$s : Job class = %2$s on this machine is in %3$s state.", name, cls,
                     "Drained/Draining");
      } else if (c->available_initiators <= 0) {
        dprintfToBuf(line, kMsgMask, 14, 312,
                     "%1$s : No initiator of job class = %2$s is available on this machine at the present time.", name,
                     cls);
      } else {
        return kPassed;  // this machine can take the step
      }
    }
    reasons.push_back(line);
  }
  Print_QVQDS_SimpleBanner(step);
  dprintfx(kMsgMask, 14, 285, "SUMMARY\n");
  NewLine();
  dprintfx(kMsgMask, 14, 579, "The class of this job step is \"%1$s\".\n", cls);
  if (hasHostList()) {
    dprintfx(kMsgMask, 14, 550,
             "No machine in the specified host list can start a job step of this class at the present time.\n");
  } else {
    dprintfx(kMsgMask, 14, 551,
             "No machine in the Qorvane cluster can start a job step of this class at the present time.\n");
  }
  NewLine();
  dprintfx(kMsgMask, 14, 289, "ANALYSIS\n");
  NewLine();
  for (const string& r : reasons) listLine(r);
  return kExplained;
}

int CheckMachineForWLMLimit(const QVQ_STEP* step) {
  // Without enforcement the step limit does not exist, so the check passes before looking at the
  // step or the machines.
  if (qvq_wlm_enforced == 0) return kPassed;
  if (step == nullptr || hostlist_machines.empty()) return kUndecided;
  std::vector<string> lines;
  for (QVQ_MACH_INFO* m : hostlist_machines) {
    if (m == nullptr || m->machine == nullptr) return kUndecided;
    // A machine not under enforcement, or with room for one more step, ends the check. At 63 steps
    // it passes; at 64 its line is collected.
    if (m->wlm_flag == 0 || m->wlm_step_count < kWlmMaxSteps) return kPassed;
    string line;
    dprintfToBuf(line, kMsgMask, 14, 449,
                 "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are enforced "
                 "has been exceeded.",
                 m->machine->name().c_str(), kWlmMaxSteps);
    lines.push_back(line);
  }
  NewLine();
  Print_QVQDS_SimpleBanner(step);
  dprintfx(kMsgMask, 14, 285, "SUMMARY\n");
  NewLine();
  if (hasHostList()) {
    dprintfx(kMsgMask, 14, 565,
             "All machines in the specified host list have exceeded the maximum number of steps running when "
             "consumable resources are enforced.\n");
  } else {
    dprintfx(kMsgMask, 14, 566,
             "All machines in the Qorvane cluster have exceeded the maximum number of steps running when consumable "
             "resources are enforced.\n");
  }
  NewLine();
  dprintfx(kMsgMask, 14, 289, "ANALYSIS\n");
  NewLine();
  for (const string& l : lines) listLine(l);
  return kExplained;
}

// ---- predicates -----------------------------------------------------------------------------

int MachineHasNotSharedRunningTask(const char* className, const QVQ_MACH_INFO* mach) {
  if (className == nullptr || mach == nullptr) return -1;
  // A missing list is treated like an empty one: no active steps are known there, so none can hold
  // the machine.
  if (mach->active_jobsteps == nullptr || mach->active_jobsteps->empty()) return 0;
  if (scheduler_is_gang == 0) {
    for (const QVQ_MACH_ACTIVE_JOBSTEP& a : *mach->active_jobsteps) {
      if (holdsMachine(a)) return 1;
    }
    return 0;
  }
  const PreemptRule* rule = preemptRule(className);
  for (const QVQ_MACH_ACTIVE_JOBSTEP& a : *mach->active_jobsteps) {
    if (!holdsMachine(a)) continue;
    // Under gang, an exclusive step matters if className may not preempt it. With a rule naming A
    // and B, an exclusive step of class A is ignored and one of class C gives 1. Without a rule,
    // any exclusive step counts.
    if (rule == nullptr || !ruleNames(rule, a.step->class_name)) return 1;
  }
  return 0;
}

int MachineHasActiveStepsAfterPreemption(const char* className, const QVQ_MACH_INFO* mach) {
  if (className == nullptr || mach == nullptr) return -1;
  if (mach->active_jobsteps == nullptr || mach->active_jobsteps->empty()) return 0;
  // Without the gang scheduler nothing is taken as preemptable, so the active steps found above
  // all remain.
  if (scheduler_is_gang == 0) return 1;
  const PreemptRule* rule = preemptRule(className);
  if (rule == nullptr) return 1;
  for (const QVQ_MACH_ACTIVE_JOBSTEP& a : *mach->active_jobsteps) {
    // A record without a step counts as remaining, because its class cannot be checked against the
    // rule. MachineHasNotSharedRunningTask differs here: it passes over such records.
    if (a.step == nullptr || !ruleNames(rule, a.step->class_name)) return 1;
  }
  return 0;
}

int ConfiguredInitiatorsCount(const char* className, const QVQ_MACH_INFO* mach) {
  if (className == nullptr || mach == nullptr) return 0;
  const QVQ_MACH_CLASS* c = find_qvq_mach_class(className, mach->classes.get());
  return (c == nullptr || c->configured_initiators < 0) ? 0 : c->configured_initiators;
}

int AvailableInitiatorsCount(const char* className, const QVQ_MACH_INFO* mach) {
  if (className == nullptr || mach == nullptr) return 0;
  // The class_drained flag is not looked at, so a drained class can still yield a positive count;
  // MachineAvailabilityCheck tests that flag separately.
  const QVQ_MACH_CLASS* c = find_qvq_mach_class(className, mach->classes.get());
  return (c == nullptr || c->available_initiators < 0) ? 0 : c->available_initiators;
}
