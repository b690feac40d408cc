/*
 * Works out whether a job step could be placed on a list of machines and leaves the reasons as
 * text in per-fabric message buffers of the step and its nodes. Without blocking, machines pass
 * step-wide tests, are matched to node types through bit sets, and are then taken greedily, node
 * by node. With blocking, CreateBlockingRecords must run first: it hangs a record on the cluster
 * machines, which PseudoAssignBlockingStep turns into task capacities before dealing out the
 * tasks. BlockingReasonText words a record's reject code. The bit sets and records outlive the
 * call that made them until their Free function runs.
 */
#include "commands/lib/PseudoAssign.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "commands/lib/AdmissionChecks.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/ReservationChecks.h"
#include "commands/lib/SwitchAnalysis.h"
#include "lib/BitVector.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvMachineExpr.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"

namespace {

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

const char* nameOf(const QVQ_MACH_INFO* m) { return m->machine->name().c_str(); }

// Null when the field has no buffer or the fabric number is outside it, so callers must test the
// result. The pointer refers to an element inside the buffer and is good only while the buffer is
// not resized.
std::vector<string>* fabricList(void* field, int fabric) {
  QvqMsgBuffer* b = MsgBuffer(field);
  if (b == nullptr || fabric < 0 || fabric >= static_cast<int>(b->size())) return nullptr;
  return &(*b)[static_cast<size_t>(fabric)];
}

void append(void* field, int fabric, const string& text) {
  // With no list for this fabric the text is silently dropped. A missing message buffer therefore
  // never changes the outcome of an assignment, only what is reported about it.
  std::vector<string>* list = fabricList(field, fabric);
  if (list != nullptr) list->push_back(text);
}

// The startd state code of a machine: 1 to 5 for Down, Drain, Busy, Suspend and Flush when the
// state keeps the machine from taking a step, else 0. Busy counts only when busy machines are
// not taken for preemption and the scheduler is not gang.
int stateCode(const string& state) {
  if (state == "Down") return kReasonDown;
  if (state == "Drain" || state == "Drained" || state == "Draining") return kReasonDrain;
  if (state == "Suspend") return kReasonSuspend;
  if (state == "Flush") return kReasonFlush;
  if (state == "Busy" && scheduler_is_gang == 0 && qvq_preemption_value == 1) return kReasonBusy;
  return 0;
}

// Indexed directly by the codes that stateCode returns, with an empty entry for 0. A change in the
// order of the five state codes has to be made here as well. Variants collapse into one name:
// "Draining" gets the Drain code and is reported as "Drain".
const char* const kStateNames[] = {"", "Down", "Drain", "Busy", "Suspend", "Flush"};

// The comparison is >= because the step under test would be one more: a machine already holding
// exactly kWlmMaxSteps steps has no place left. With enforcement off, or the machine's flag clear,
// the count is ignored.
bool wlmLimitReached(const QVQ_MACH_INFO* m) {
  return qvq_wlm_enforced != 0 && m->wlm_flag != 0 && m->wlm_step_count >= kWlmMaxSteps;
}

// A machine without a configuration yields "unknown", which equals neither "batch" nor
// "interactive", so it passes both mode tests.
const char* machineMode(const QVQ_MACH_INFO* m) {
  return m->config != nullptr ? m->config->machine_mode().c_str() : "unknown";
}

// Evaluated against both the step and the machine, unlike the requirements expression, which gets
// the machine alone. A missing configuration, an empty expression and one that yields no parsed
// form all return false here, meaning the machine is not rejected.
bool startExprFalse(const QVQ_STEP* step, const QVQ_MACH_INFO* m) {
  if (m->config == nullptr || m->config->start_expr().empty()) return false;
  ExprHolder expr(ScanUnderNullPrinter(m->config->start_expr().c_str()));
  if (expr.get() == nullptr) return false;
  ContextExpr stepCtx(step->step);
  QvMachineExpr machCtx(m->machine);
  return !EvaluatesTrueOrFails(expr.get(), &stepCtx, &machCtx);
}

// A null expression means the step has no requirement to break, so the machine passes.
bool requirementsFalse(const EXPR* expr, const QVQ_MACH_INFO* m) {
  if (expr == nullptr) return false;
  QvMachineExpr ctx(m->machine);
  return !EvaluatesTrueOrFails(expr, &ctx);
}

// The class expression is consulted only under the gang or backfill scheduler and only when the
// cluster has an entry for the class. Exactly 0 from the evaluation rejects the machine; any other
// value lets it through.
bool startClassFalse(const QVQ_STEP* step, const QVQ_MACH_INFO* m) {
  if (scheduler_is_gang == 0 && scheduler_is_backfill == 0) return false;
  if (qvq_cluster == nullptr || step->class_name == nullptr) return false;
  if (qvq_cluster->getStartclass(step->class_name) == nullptr) return false;
  return EvalStartClassExpr(step->class_name, m) == 0;
}

// What the adapter requirement asks: user-space windows, a non-user-space switch requirement.
bool asksWindows(const REQ_SW_ADAPTER* a) { return a != nullptr && a->windows_per_task > 0; }
bool asksNonUs(const REQ_SW_ADAPTER* a) { return a != nullptr && a->non_us_req == 1; }

bool wantsMachineAlone(const QVQ_STEP* step) { return step->node_usage == 2 || step->node_usage == 3; }

int64_t freeExecSpace(const QVQ_MACH_INFO* m) { return m->machine->disk(); }

// A step without its model object counts as size 0, so the disk test passes on a machine whose
// free space is not negative.
int64_t execSize(const QVQ_STEP* step) { return step->step != nullptr ? step->step->execSize() : 0; }

// The machine tests of the basic requirements, in order; the text of the first that fails, or
// an empty string.
string basicRequirementFailure(const QVQ_STEP* step, const QVQ_MACH_INFO* m, const QvqReqList* nodeReqs,
                               const EXPR* requirements, int fabric, const REQ_SW_ADAPTER* adapter) {
  // The order of the tests decides which reason the user sees, since the first failure returns at
  // once. The caller reads an empty string as a pass, so a failing branch has to return some text.
  const char* name = nameOf(m);
  const char* cls = orEmpty(step->class_name);
  string line;
  const int code = stateCode(m->machine->startdState());
  if (code != 0) {
    dprintfToBuf(line, kMsgMask, 14, 520, "%1$s : The state of the Qorva_startd daemon on this machine is \"%2$s\".",
                 name, m->machine->startdState().c_str());
    // Some message formats end in a newline and some do not. Those that lack it get it on return,
    // so that entries in the buffer end their own line. Keep the two forms apart when a message is
    // added or changed.
    return line + "\n";
  }
  string missing;
  // Here 1 means that the machine falls short, while the reservation tests below signal failure
  // with 0. The check also fills in the names of the missing resources for the message.
  if (nodeReqs != nullptr && MachineNodeResRequirementCheck(m->machine, nodeReqs, missing) == 1) {
    dprintfToBuf(line, kMsgMask, 14, 633, "%1$s : Machine does not meet the consumable resource requirement: %2$s\n",
                 name, missing.c_str());
    return line;
  }
  int (*const tests[])(QvMachine*, const QVQ_STEP*, string*) = {MachinesReservationTest1, MachinesReservationTest2,
                                                                MachinesReservationTest3};
  for (auto test : tests) {
    string text;
    // The reservation test writes its own message, which is passed on unchanged. It must not be
    // empty, or the caller would take the failure for a pass.
    if (test(m->machine, step, &text) == 0) return text;
  }
  if (execSize(step) > freeExecSpace(m)) {
    string space, size;
    space.sprintf("= %lld KB", static_cast<long long>(freeExecSpace(m)));
    size.sprintf("= %lld KB", static_cast<long long>(execSize(step)));
    dprintfToBuf(line, kMsgMask, 14, 585,
                 "%1$s : The free disk space of Qorvane \"execute\" directory (%2$s) is less than the size of the "
                 "executable of this job step (%3$s).\n",
                 name, space.c_str(), size.c_str());
    return line;
  }
  if (ImageSizeRequirementIsOK(m->machine, step) == 0) {
    string size;
    size.sprintf("%lld KB", static_cast<long long>(step->image_size));
    dprintfToBuf(line, kMsgMask, 14, 596,
                 "%1$s : This machine can not meet the \"image_size\" requirement (%2$s) of this job step.\n", name,
                 size.c_str());
    return line;
  }
  // Configured initiators are tested before available ones so that a machine that does not support
  // the class at all is told apart from one whose initiators are merely in use at the moment.
  if (ConfiguredInitiatorsCount(cls, m) == 0) {
    dprintfToBuf(line, kMsgMask, 14, 276, "%1$s : class = %2$s is not supported by this machine.", name, cls);
    return line + "\n";
  }
  if (AvailableInitiatorsCount(cls, m) == 0) {
    dprintfToBuf(line, kMsgMask, 14, 513,
                 "%1$s : No initiator of class \"%2$s\" is currently available on this machine.", name, cls);
    return line + "\n";
  }
  if (wlmLimitReached(m)) {
    dprintfToBuf(line, kMsgMask, 14, 449,
                 "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are enforced "
                 "has been exceeded.",
                 name, kWlmMaxSteps);
    return line + "\n";
  }
  if (step->interactive != 0 && strcmp(machineMode(m), "batch") == 0) {
    dprintfToBuf(line, kMsgMask, 14, 278, "%1$s : Job step is not batch. However, machine_mode of machine is batch.",
                 name);
    return line + "\n";
  }
  if (step->interactive == 0 && strcmp(machineMode(m), "interactive") == 0) {
    dprintfToBuf(line, kMsgMask, 14, 277, "%1$s : Job step is batch. However, machine_mode of machine is interactive.",
                 name);
    return line + "\n";
  }
  if (requirementsFalse(requirements, m)) {
    dprintfToBuf(line, kMsgMask, 14, 385, "%1$s : The requirements expression of the job step evaluates to FALSE.\n",
                 name);
    return line;
  }
  if (startExprFalse(step, m)) {
    dprintfToBuf(line, kMsgMask, 14, 386, "%1$s : The START expression of this machine evaluates to FALSE.", name);
    return line + "\n";
  }
  if (startClassFalse(step, m)) {
    dprintfToBuf(line, kMsgMask, 14, 514, "%1$s : The START_CLASS[%2$s] expression evaluates to FALSE on this machine.",
                 name, cls);
    return line + "\n";
  }
  if (NetworkTypeNamesOK(m, step) == 0) {
    dprintfToBuf(line, kMsgMask, 14, 598,
                 "%1$s : This machine does not support one of the adapter specifications requested by this job step.\n",
                 name);
    return line;
  }
  // Connection matters only if the step asks for windows or has a non-user-space switch
  // requirement. Anything but 1 rejects the machine, so an error value counts as not connected;
  // PseudoAssignBlockingStep instead gives up with -1 on a negative value.
  if ((asksWindows(adapter) || asksNonUs(adapter)) && MachineIsConnectedToFabric(m, fabric) != 1) {
    dprintfToBuf(line, kMsgMask, 14, 733,
                 "%1$s : This machine is not connected to the switch using switch fabric number %2$llu.\n", name,
                 Real_NID(fabric));
    return line;
  }
  if (asksNonUs(adapter) && MachineCanMeetNonUserSpaceSwitchRequirement(m, adapter, fabric) == 0) {
    dprintfToBuf(line, kMsgMask, 14, 734,
                 "%1$s : This machine can not meet the switch adapter requirement(s) of job step using switch fabric "
                 "number %2$llu.\n",
                 name, Real_NID(fabric));
    return line;
  }
  if (wantsMachineAlone(step) && MachineHasActiveStepsAfterPreemption(cls, m) == 1) {
    if (scheduler_is_gang != 0) {
      dprintfToBuf(line, kMsgMask, 14, 604,
                   "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is a "
                   "non-preemptable job step running on this machine.\n",
                   name);
    } else {
      dprintfToBuf(line, kMsgMask, 14, 605,
                   "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is another "
                   "job step running on this machine.\n",
                   name);
    }
    return line;
  }
  if (MachineHasNotSharedRunningTask(cls, m) == 1) {
    if (scheduler_is_gang != 0) {
      dprintfToBuf(line, kMsgMask, 14, 515,
                   "%1$s : A non-preemptable job step with the specification \"node_usage = not_shared\" is running on "
                   "this machine.",
                   name);
    } else {
      dprintfToBuf(line, kMsgMask, 14, 516,
                   "%1$s : A job step with the specification \"node_usage = not_shared\" is running on this machine.",
                   name);
    }
    return line + "\n";
  }
  return string();
}

// The first node-matching rule a machine fails for node j, appended to the node's list; true
// when the machine can host one instance.
bool matchesNode(const QVQ_STEP* step, _qvq_node* node, int j, int fabric, const QVQ_MACH_INFO* m,
                 const QvqReqList* taskMachineReqs, const REQ_SW_ADAPTER* adapter) {
  // The machine's configuration is read without a null test, so the caller has to skip machines
  // that have none, as PseudoAssignNonBlockingStep does. Just one reason is written per machine
  // and node from the count tests, because they form a single else-if chain.
  const char* name = nameOf(m);
  const char* cls = orEmpty(step->class_name);
  int maxStarters = m->config->max_starters();
  if (maxStarters < 0) maxStarters = INT_MAX;  // no limit set
  const int configured = ConfiguredInitiatorsCount(cls, m);
  const int available = AvailableInitiatorsCount(cls, m);
  // One initiator is needed per task of the node, which is why the messages print q for both.
  // Without a model node q is 0, and the window and rCxt counts, clamped to at least 0, can then
  // never be too small.
  const int q = node->node != nullptr ? node->node->initiatorCount : 0;
  string line;
  if (maxStarters < q) {
    dprintfToBuf(line, kMsgMask, 14, 517,
                 "%1$s : Machine max_starters = %2$d. Node Type %3$d needs %4$d initiator(s) to support %5$d task(s).",
                 name, maxStarters, j, q, q);
  } else if (configured < q) {
    dprintfToBuf(line, kMsgMask, 14, 518,
                 "%1$s : Machine has %2$d configured initiator(s) of class \"%3$s\". Node Type %4$d needs %5$d "
                 "initiator(s) of this class.",
                 name, configured, cls, j, q);
  } else if (available < q) {
    dprintfToBuf(line, kMsgMask, 14, 519,
                 "%1$s : Machine has %2$d available initiator(s) of class \"%3$s\". Node Type %4$d needs %5$d "
                 "initiator(s) of this class.",
                 name, available, cls, j, q);
  } else if (asksWindows(adapter) && std::max(0, TaskCountUserSpaceWindows(m, adapter, fabric)) < q) {
    dprintfToBuf(line, kMsgMask, 14, 735,
                 "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$llu for Node "
                 "type %3$d. Insufficient adapter windows.\n",
                 name, Real_NID(fabric), j);
    // This text already ends in a newline, so it is stored here and the branch returns, rather
    // than falling through to the shared append below, which would add a second one.
    append(node->node_msg_buf_0, fabric, line);
    return false;
  } else if (asksWindows(adapter) && std::max(0, TaskCountUserSpaceMemory(m, adapter, step, fabric)) < q) {
    dprintfToBuf(line, kMsgMask, 14, 741,
                 "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$llu for Node "
                 "type %3$d. Insufficient adapter rCxt blocks.\n",
                 name, Real_NID(fabric), j);
    append(node->node_msg_buf_0, fabric, line);
    return false;
  } else {
    // The resource check runs last and writes its reasons straight into the node's list. If the
    // fabric has no list, a local one takes the texts and is thrown away, so the check still has
    // somewhere to write and its verdict still counts.
    std::vector<string>* reasons = fabricList(node->node_msg_buf_0, fabric);
    std::vector<string> dropped;
    return MachineResRequirementCheck(step, node, m->machine, taskMachineReqs, m->consumable_resources.get(), j,
                                      reasons != nullptr ? reasons : &dropped) == 1;
  }
  append(node->node_msg_buf_0, fabric, line + "\n");
  return false;
}

// The tests of a blocking record after the state and the reservations; the code of the first
// that fails, else 0 with the record made usable with the class's available initiators.
int machineReason(const QVQ_STEP* step, const QVQ_MACH_INFO* m, const EXPR* requirements, QVQ_MACH_BLOCKING* record) {
  // The order differs from basicRequirementFailure, so the two paths can give different reasons
  // for the same machine. The caller has to make sure that the step has a class name. The
  // fabric-dependent tests are absent here because no fabric is known yet;
  // PseudoAssignBlockingStep adds them.
  const char* cls = step->class_name;
  if (NetworkTypeNamesOK(m, step) == 0) return kReasonAdapters;
  if (execSize(step) > freeExecSpace(m)) return kReasonExecDir;
  if (ImageSizeRequirementIsOK(m->machine, step) == 0) return kReasonImageSize;
  if (requirementsFalse(requirements, m)) return kReasonRequirements;
  if (startExprFalse(step, m)) return kReasonStartExpr;
  if (startClassFalse(step, m)) return kReasonStartClass;
  if (MachineHasNotSharedRunningTask(cls, m) == 1) return kReasonNotSharedRunning;
  if (wantsMachineAlone(step) && MachineHasActiveStepsAfterPreemption(cls, m) == 1) return kReasonWantsNotShared;
  if (step->interactive != 0 && strcmp(machineMode(m), "batch") == 0) return kReasonBatchOnly;
  if (step->interactive == 0 && strcmp(machineMode(m), "interactive") == 0) return kReasonInteractiveOnly;
  const QVQ_MACH_CLASS* c = find_qvq_mach_class(cls, m->classes.get());
  // A class missing on the machine and a negative count both mean zero initiators. A record marked
  // usable therefore holds at least one.
  const int available = (c == nullptr || c->available_initiators < 0) ? 0 : c->available_initiators;
  if (available == 0) return kReasonNoInitiator;
  record->usable = 1;
  record->initiators = available;
  return kReasonNone;
}

// The node keeps its set behind a field that is cast without a check, so nothing but a BitVector
// may be stored there. A set is owned by its node and deleted in FreeCandidateMachines.
BitVector* candidates(const _qvq_node* node) { return static_cast<BitVector*>(node->candidate_machines); }

// The blocking records the picture holds, one per machine of cluster_all_machines.
void freeRecordsOf(QvqMachList& list, bool owner) {
  for (QVQ_MACH_INFO* m : list) {
    if (m == nullptr) continue;
    if (owner) delete m->blocking_record;
    // The pointer is cleared whether or not the record was deleted here, so that neither a
    // borrowed nor an owned pointer is left dangling for the next round.
    m->blocking_record = nullptr;
  }
}

}  // namespace

int count_available_machine(const _qvq_node* node) {
  const BitVector* set = node != nullptr ? candidates(node) : nullptr;
  return set != nullptr ? set->ones() : 0;
}

// Clears in b the first n machines set in a, lowest position first. Machines are counted by a's
// bits, whether or not b has them: with a = {1, 4, 6} and n = 2, positions 1 and 4 are cleared in
// b and 6 is left alone. Both sets need to be equally long, because a's positions are used on b
// unchecked.
void remove_assigned_machines(const _qvq_node* a, _qvq_node* b, int n) {
  const BitVector* from = a != nullptr ? candidates(a) : nullptr;
  BitVector* to = b != nullptr ? candidates(b) : nullptr;
  if (from == nullptr || to == nullptr) return;
  for (int i = 0; i < from->length() && n > 0; i++) {
    if (from->test(i) == 0) continue;
    to->clear(i);
    n--;
  }
}

// May be called repeatedly, since the pointers are reset after the delete. A step without nodes,
// and gaps in its node array, are tolerated.
void FreeCandidateMachines(QVQ_STEP* step) {
  if (step == nullptr || step->nodes == nullptr) return;
  for (int i = 0; i < step->node_count; i++) {
    _qvq_node* node = step->nodes[i];
    if (node == nullptr) continue;
    delete candidates(node);
    node->candidate_machines = nullptr;
  }
}

// Returns 1 when the node types all get their minimum number of machines, 0 when there are no
// machines or some node type falls short, and -1 without a step. The candidate sets stay on the
// nodes afterwards, so they can still be counted until the next run or FreeCandidateMachines
// deletes them.
int PseudoAssignNonBlockingStep(QVQ_STEP* step, int fabric, const QvqReqList* nodeReqs,
                                const QvqReqList* taskMachineReqs, QvqMachList* machines,
                                const REQ_SW_ADAPTER* adapter) {
  if (step == nullptr) return -1;
  if (machines == nullptr || machines->empty()) return 0;
  // The smallest multiple of 32 above the number of machines.
  const int bits = (static_cast<int>(machines->size()) / 32 + 1) * 32;
  FreeCandidateMachines(step);
  for (int i = 0; i < step->node_count; i++) {
    if (step->nodes[i] != nullptr) step->nodes[i]->candidate_machines = new BitVector(bits);
  }
  ExprHolder requirements(CreateStepRequirementExpr(step));
  for (QVQ_MACH_INFO* m : *machines) {
    if (m == nullptr) continue;
    // The flag lives on the machine and may still be set from an earlier run, for another fabric
    // perhaps, so it is reset before the tests. An entry without a machine object keeps the 0,
    // which is why the matching loop below has to test for that again.
    m->fails_basic_requirements = 0;
    if (m->machine == nullptr) continue;
    const string failure = basicRequirementFailure(step, m, nodeReqs, requirements.get(), fabric, adapter);
    if (failure.empty()) continue;
    append(step->msg_buf_3, fabric, failure);
    m->fails_basic_requirements = 1;
  }
  for (QVQ_MACH_INFO* m : *machines) {
    if (m == nullptr || m->machine == nullptr || m->fails_basic_requirements != 0 || m->config == nullptr) continue;
    for (int j = 0; j < step->node_count; j++) {
      _qvq_node* node = step->nodes[j];
      if (node == nullptr) continue;
      // The bit is set at the machine's own index but read further down as a position in the
      // machine list. The two have to agree for the right names to be reported.
      if (matchesNode(step, node, j, fabric, m, taskMachineReqs, adapter)) candidates(node)->set(m->index);
    }
  }
  for (int i = 0; i < step->node_count; i++) {
    _qvq_node* node = step->nodes[i];
    if (node == nullptr) continue;
    const int need = node->min_nodes;
    const int have = count_available_machine(node);
    // The first node type that falls short ends the run. Later node types get no message, and the
    // machine names already written for earlier ones remain in their buffers.
    if (have < need) {
      string line;
      if (i > 0) {
        dprintfToBuf(line, kMsgMask, 14, 522,
                     "The unassigned machine(s) can not meet the requirements of Node Type %1$d.\n", i);
      } else {
        dprintfToBuf(line, kMsgMask, 14, 523,
                     "The machine(s) available for assignment can not meet the requirements of Node Type %1$d.\n", i);
      }
      append(step->msg_buf_2, fabric, line);
      dprintfToBuf(line, kMsgMask, 14, 409,
                   "Minimum machine instance(s) required: %1$d; Number of machine(s) meeting requirements: %2$d.\n",
                   need, have);
      append(step->msg_buf_2, fabric, line);
      return 0;
    }
    const BitVector* set = candidates(node);
    int taken = 0;
    // Takes the lowest set positions, the same ones that remove_assigned_machines clears below;
    // changing the choice here without changing it there would let two node types claim one
    // machine.
    for (int pos = 0; pos < set->length() && taken < need; pos++) {
      if (set->test(pos) == 0) continue;
      if (pos < static_cast<int>(machines->size()) && (*machines)[static_cast<size_t>(pos)] != nullptr) {
        append(node->node_msg_buf_1, fabric, string(nameOf((*machines)[static_cast<size_t>(pos)])) + "\n");
      }
      // Counted even when no machine could be named at this position, which keeps this loop in
      // step with the bits removed from the later nodes.
      taken++;
    }
    // Keeps a machine from serving two node types. If node 0 needs 2 and has {0, 2, 5}, it takes 0
    // and 2, and a node 1 with {2, 5, 7} is left with {5, 7}. Choices already made are not
    // revisited, so the result depends on the order of the nodes.
    for (int k = i + 1; k < step->node_count; k++) remove_assigned_machines(node, step->nodes[k], need);
  }
  return 1;
}

void FreeBlockingRecords() {
  // When the host list consists of copies, they borrow the records of the cluster machines. Their
  // pointers are cleared first and without a delete; the records are then deleted once, through
  // the cluster list that owns them.
  if (hostlist_machines_are_copies != 0) freeRecordsOf(hostlist_machines, false);
  freeRecordsOf(cluster_all_machines, true);
}

// Returns 0 when the records are in place, else -1. A failure while linking the host list leaves
// the cluster records built and some copies linked; the next call or FreeBlockingRecords clears
// them up.
int CreateBlockingRecords(const QVQ_STEP* step) {
  if (step == nullptr || step->class_name == nullptr) return -1;
  FreeBlockingRecords();
  ExprHolder requirements(CreateStepRequirementExpr(step));
  const char* cls = step->class_name;
  for (QVQ_MACH_INFO* m : cluster_all_machines) {
    if (m == nullptr) continue;
    auto record = std::make_unique<QVQ_MACH_BLOCKING>();
    record->class_name = cls;
    int reason = kReasonNone;
    if (m->machine == nullptr) {
      reason = kReasonDown;
    } else {
      // State comes first, then the reservations, then the remaining tests, each tried only while
      // no reason has been found. A good state is reported as a plain 0, so kReasonNone has to be
      // 0 for this chain to go on.
      reason = stateCode(m->machine->startdState());
      const int codes[] = {kReasonReservation1, kReasonReservation2, kReasonReservation3};
      int (*const tests[])(QvMachine*, const QVQ_STEP*, string*) = {MachinesReservationTest1, MachinesReservationTest2,
                                                                    MachinesReservationTest3};
      for (int t = 0; t < 3 && reason == kReasonNone; t++) {
        // The text is not kept, only the code. BlockingReasonText runs the same reservation test
        // again when the wording is wanted.
        string dropped;
        if (tests[t](m->machine, step, &dropped) == 0) reason = codes[t];
      }
      if (reason == kReasonNone) reason = machineReason(step, m, requirements.get(), record.get());
    }
    record->reason = reason;
    // Ownership passes to the machine entry here; from now on FreeBlockingRecords has to delete
    // the record.
    m->blocking_record = record.release();
  }
  if (hostlist_machines_are_copies != 0) {
    for (QVQ_MACH_INFO* h : hostlist_machines) {
      if (h == nullptr || h->machine == nullptr) return -1;
      const QVQ_MACH_INFO* m = find_qvq_mach_info(h->machine->name().c_str(), &cluster_all_machines);
      if (m == nullptr) return -1;
      // The copy shares the cluster machine's record and does not own it. A change made through
      // one list, such as marking the record unusable, is therefore seen through the other.
      h->blocking_record = m->blocking_record;
    }
  }
  return 0;
}
// A kind of 0 is what PseudoAssignBlockingStep takes as a step without blocking. Kind 1 is
// unlimited blocking, kind 2 has a fixed factor.
QvqBlocking StepBlocking(const QVQ_STEP* step) {
  QvqBlocking b;
  if (step == nullptr || step->step == nullptr) return b;
  const StepVars& v = step->step->stepVars();
  if (v.blocking == StepVars::UNSPECIFIED) return b;
  if (v.blocking == StepVars::UNLIMITED) {
    b.kind = 1;
    // Not usable as a divisor or block size. PseudoAssignBlockingStep finishes the unlimited case
    // before it divides by the factor.
    b.factor = -1;
  } else {
    b.kind = 2;
    b.factor = v.blockingFactor;
  }
  // The library keeps a blocked step's total task count with its variables; a record without
  // it falls back on the first node's maximum.
  b.totalTasks = v.blockingTasks;
  if (b.totalTasks <= 0 && step->node_count > 0 && step->nodes != nullptr && step->nodes[0] != nullptr)
    b.totalTasks = step->nodes[0]->max_nodes;
  return b;
}

// The step may be null, in which case the sizes are shown as 0 and the class as empty, but the
// machine entry may not. A machine without a record is described as having no available initiator.
string BlockingReasonText(const QVQ_MACH_INFO* mach, const QVQ_STEP* step, int fabric) {
  const char* name = nameOf(mach);
  const QVQ_MACH_BLOCKING* r = mach->blocking_record;
  const int code = r != nullptr ? r->reason : kReasonNoInitiator;
  string line;
  switch (code) {
    case kReasonDown:
    case kReasonDrain:
    case kReasonBusy:
    case kReasonSuspend:
    case kReasonFlush:
      dprintfToBuf(line, kMsgMask, 14, 381, "%1$s : The state of Qorva_startd daemon is \"%2$s\".\n", name,
                   kStateNames[code]);
      return line;
    case kReasonWindows:
      dprintfToBuf(line, kMsgMask, 14, 383,
                   "%1$s : The number of available user space adapter windows is insufficient.\n", name);
      return line;
    case kReasonConsumables:
      dprintfToBuf(line, kMsgMask, 14, 384, "%1$s : The amount of available consumable resources is insufficient.\n",
                   name);
      return line;
    case kReasonRequirements:
      dprintfToBuf(line, kMsgMask, 14, 385, "%1$s : The requirements expression of the job step evaluates to FALSE.\n",
                   name);
      return line;
    case kReasonStartExpr:
      dprintfToBuf(line, kMsgMask, 14, 386, "%1$s : The START expression of this machine evaluates to FALSE.", name);
      return line + "\n";
    case kReasonInteractiveOnly:
      dprintfToBuf(line, kMsgMask, 14, 387,
                   "%1$s : Machine is configured to run only interactive jobs and can not run a batch job step.\n",
                   name);
      return line;
    case kReasonBatchOnly:
      dprintfToBuf(line, kMsgMask, 14, 388,
                   "%1$s : Machine is configured to run only batch jobs and can not run a non-batch job step.\n", name);
      return line;
    case kReasonWlmLimit:
      dprintfToBuf(line, kMsgMask, 14, 449,
                   "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are "
                   "enforced has been exceeded.",
                   name, kWlmMaxSteps);
      return line + "\n";
    case kReasonStartClass:
      dprintfToBuf(line, kMsgMask, 14, 514,
                   "%1$s : The START_CLASS[%2$s] expression evaluates to FALSE on this machine.", name,
                   orEmpty(step != nullptr ? step->class_name : nullptr));
      return line + "\n";
    case kReasonNotSharedRunning:
      if (scheduler_is_gang != 0) {
        dprintfToBuf(line, kMsgMask, 14, 515,
                     "%1$s : A non-preemptable job step with the specification \"node_usage = not_shared\" is running "
                     "on this machine.",
                     name);
      } else {
        dprintfToBuf(line, kMsgMask, 14, 516,
                     "%1$s : A job step with the specification \"node_usage = not_shared\" is running on this "
                     "machine.",
                     name);
      }
      return line + "\n";
    case kReasonNoSwitch:
      dprintfToBuf(line, kMsgMask, 14, 558,
                   "%1$s : Machine has no adapter connected to the switch. Job step has switch adapter requirements.\n",
                   name);
      return line;
    case kReasonExecDir: {
      string space, size;
      space.sprintf("= %lld KB", static_cast<long long>(freeExecSpace(mach)));
      size.sprintf("= %lld KB", static_cast<long long>(step != nullptr ? execSize(step) : 0));
      dprintfToBuf(line, kMsgMask, 14, 585,
                   "%1$s : The free disk space of Qorvane \"execute\" directory (%2$s) is less than the size of the "
                   "executable of this job step (%3$s).\n",
                   name, space.c_str(), size.c_str());
      return line;
    }
    case kReasonImageSize: {
      string size;
      size.sprintf("%lld KB", static_cast<long long>(step != nullptr ? step->image_size : 0));
      dprintfToBuf(line, kMsgMask, 14, 596,
                   "%1$s : This machine can not meet the \"image_size\" requirement (%2$s) of this job step.\n", name,
                   size.c_str());
      return line;
    }
    case kReasonAdapters:
      dprintfToBuf(line, kMsgMask, 14, 602,
                   "%1$s : This machine can not meet one or more adapter requirement(s) of this job step.\n", name);
      return line;
    case kReasonNonUsSwitch:
      dprintfToBuf(line, kMsgMask, 14, 734,
                   "%1$s : This machine can not meet the switch adapter requirement(s) of job step using switch fabric "
                   "number %2$llu.\n",
                   name, Real_NID(fabric));
      return line;
    case kReasonWantsNotShared:
      if (scheduler_is_gang != 0) {
        dprintfToBuf(line, kMsgMask, 14, 604,
                     "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is a "
                     "non-preemptable job step running on this machine.\n",
                     name);
      } else {
        dprintfToBuf(line, kMsgMask, 14, 605,
                     "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is "
                     "another job step running on this machine.\n",
                     name);
      }
      return line;
    case kReasonReservation1:
    case kReasonReservation2:
    case kReasonReservation3: {
      int (*const tests[])(QvMachine*, const QVQ_STEP*, string*) = {MachinesReservationTest1, MachinesReservationTest2,
                                                                    MachinesReservationTest3};
      string own;
      // The code says which test failed, and the test is run again to recover its detailed text.
      // The subtraction picks the test, so the three reservation codes must be consecutive and in
      // the order of the array. If the test no longer fails, or there is no step, the general
      // wording below is used.
      if (step != nullptr && tests[code - kReasonReservation1](mach->machine, step, &own) == 0) return own;
      if (code == kReasonReservation3) {
        dprintfToBuf(line, kMsgMask, 14, 639,
                     "%1$s : Machine has a waiting reservation that is not compatible with this job step.\n", name);
      } else {
        dprintfToBuf(line, kMsgMask, 14, 638,
                     "%1$s : Machine has an active reservation that is not compatible with this job step.\n", name);
      }
      return line;
    }
    case kReasonRcxtBlocks:
      dprintfToBuf(line, kMsgMask, 14, 687,
                   "%1$s : The number of available user space adapter rCxt blocks is insufficient.\n", name);
      return line;
    default:  // 0, 6 and any unknown code
      // The class name comes from the record, not from the step, so the message is complete even
      // when no step is passed.
      dprintfToBuf(line, kMsgMask, 14, 382, "%1$s : No initiator of job class \"%2$s\" is available.\n", name,
                   r != nullptr ? r->class_name.c_str() : "");
      return line;
  }
}

// Returns 1 when the tasks fit, 0 when they do not or the list is empty, and -1 when the question
// can not be answered: no blocking, no positive task total, a machine without a record, or a
// negative result from an adapter test. The records have to be fresh from CreateBlockingRecords
// for this step.
int PseudoAssignBlockingStep(QVQ_STEP* step, int fabric, const QvqReqList* nodeReqs, const QvqReqList* taskMachineReqs,
                             QvqMachList* machines, const REQ_SW_ADAPTER* adapter) {
  if (step == nullptr || machines == nullptr) return -1;
  if (machines->empty()) return 0;
  const QvqBlocking b = StepBlocking(step);
  if (b.kind == 0) return -1;
  const bool unlimited = b.kind == 1;
  const int f = b.factor;
  if (!unlimited && f < 1) return -1;
  const int total = b.totalTasks;
  if (total <= 0) return -1;

  const size_t count = machines->size();
  // How many tasks each machine can take, by position in the list. It stays 0 for a rejected
  // machine, and the reason is then in its record.
  std::vector<int> capacity(count, 0);
  for (size_t i = 0; i < count; i++) {
    QVQ_MACH_INFO* m = (*machines)[i];
    if (m == nullptr || m->blocking_record == nullptr) return -1;
    QVQ_MACH_BLOCKING* r = m->blocking_record;
    // Rejected while the records were built; that earlier reason is left as it is.
    if (r->usable == 0 || r->initiators < 1) continue;
    // Starts from the available initiators and is lowered by each tighter limit. With 8
    // initiators, 6 windows, 10 rCxt blocks and resources for 4 tasks, it goes 8, 6, 6, 4. Once a
    // reason is set, the remaining tests are skipped, so the first one is kept.
    int cap = r->initiators;
    int reason = kReasonNone;
    if (wlmLimitReached(m)) reason = kReasonWlmLimit;
    if (reason == kReasonNone && (asksWindows(adapter) || asksNonUs(adapter))) {
      const int connected = MachineIsConnectedToFabric(m, fabric);
      if (connected < 0) return -1;
      if (connected == 0) reason = kReasonNoSwitch;
    }
    if (reason == kReasonNone && asksNonUs(adapter)) {
      const int meets = MachineCanMeetNonUserSpaceSwitchRequirement(m, adapter, fabric);
      if (meets < 0) return -1;
      if (meets == 0) reason = kReasonNonUsSwitch;
    }
    if (reason == kReasonNone && asksWindows(adapter)) {
      const int windows = TaskCountUserSpaceWindows(m, adapter, fabric);
      // A negative count is an error and ends the whole run, while zero merely rules out this
      // machine.
      if (windows < 0) return -1;
      if (windows < 1)
        reason = kReasonWindows;
      else
        cap = std::min(cap, windows);
    }
    if (reason == kReasonNone && asksWindows(adapter)) {
      const int blocks = TaskCountUserSpaceMemory(m, adapter, step, fabric);
      if (blocks < 0) return -1;
      if (blocks < 1)
        reason = kReasonRcxtBlocks;
      else
        cap = std::min(cap, blocks);
    }
    string missing;
    // The node requirement is a yes or no for the machine as a whole and does not lower the number
    // of tasks. The task requirement that follows is counted per task and does.
    if (reason == kReasonNone && nodeReqs != nullptr && m->machine != nullptr &&
        MachineNodeResRequirementCheck(m->machine, nodeReqs, missing) == 1) {
      reason = kReasonConsumables;
    }
    if (reason == kReasonNone && taskMachineReqs != nullptr) {
      int64_t t = TaskCountMachineConsumRes(taskMachineReqs, m->consumable_resources.get());
      if (t > INT_MAX) t = INT_MAX;
      if (t < 1) {
        reason = kReasonConsumables;
      } else if (t < cap) {
        // The 64-bit count is narrowed only when it is below cap, so the cast can not overflow.
        cap = static_cast<int>(t);
      }
    }
    if (reason != kReasonNone) {
      // The mark stays on the record, which a host list copy may share. A later run over the same
      // records skips this machine until CreateBlockingRecords builds new ones.
      r->usable = 0;
      r->reason = reason;
      continue;
    }
    capacity[i] = cap;
  }

  if (unlimited) {
    // Unlimited blocking puts no condition on how tasks are spread, so the capacities only have to
    // add up to the total: 3, 0 and 4 hold 7 tasks but not 8. The sum is 64 bits wide so that many
    // large capacities can not overflow it.
    int64_t sum = 0;
    for (size_t i = 0; i < count; i++) {
      const QVQ_MACH_INFO* m = (*machines)[i];
      sum += capacity[i];
      if (capacity[i] > 0) {
        string line;
        dprintfToBuf(line, kMsgMask, 14, 379, "%1$s : Number of task(s) = %2$d\n", nameOf(m), capacity[i]);
        append(step->msg_buf_6, fabric, line);
      } else {
        append(step->msg_buf_7, fabric, BlockingReasonText(m, step, fabric));
      }
    }
    return sum >= total ? 1 : 0;
  }

  // Splits the total into full blocks and a remainder: 10 tasks with factor 4 give r = 2 and whole
  // = 8, which is two blocks.
  const int r = total % f;
  const int whole = total - r;
  // Fewer tasks than one block, such as 3 with factor 4, are turned down with -1 and without a
  // message.
  if (whole == 0) return -1;
  std::vector<int> left = capacity;
  int dealt = 0;
  // Deals one block per machine in each pass and stops as soon as all are placed or a pass places
  // none. Capacities 9, 5 and 3 with factor 4 and whole = 8 become 5, 1 and 3 after one pass.
  // Since dealt and whole are both multiples of f, dealt can not overshoot.
  for (bool progress = true; dealt < whole && progress;) {
    progress = false;
    for (size_t i = 0; i < count && dealt < whole; i++) {
      if (left[i] < f) continue;
      left[i] -= f;
      dealt += f;
      progress = true;
    }
  }
  const bool blocksFit = dealt == whole;
  bool remainderFits = r == 0;
  // The remainder is not split: one machine must have room for all of it after the blocks are
  // dealt, and it may be a machine that already holds blocks. In the example above, the first
  // machine with 5 left takes the 2.
  for (size_t i = 0; i < count && !remainderFits; i++) remainderFits = left[i] >= r;
  // Explained only when the remainder alone is the obstacle. If the full blocks do not fit either,
  // the lines per machine below have to tell the story.
  if (blocksFit && !remainderFits) {
    string line;
    dprintfToBuf(line, kMsgMask, 14, 389, "This job step has (%1$d = %2$d*%3$d + %4$d) task(s).\n", total, f, total / f,
                 r);
    append(step->msg_buf_2, fabric, line);
    // The fabric is named only if the step uses the switch and the cluster has more than one
    // fabric; otherwise the number would tell the user nothing.
    if ((asksWindows(adapter) || asksNonUs(adapter)) && cluster_swf_count > 1) {
      if (!qvq_host_list.empty())
        dprintfToBuf(line, kMsgMask, 14, 728,
                     "The %1$d \"remainder\" task(s) can not be assigned to the machines in host list connected to "
                     "switch fabric %2$llu.\n",
                     r, Real_NID(fabric));
      else
        dprintfToBuf(line, kMsgMask, 14, 729,
                     "The %1$d \"remainder\" task(s) can not be assigned to the machines connected to switch fabric "
                     "%2$llu.\n",
                     r, Real_NID(fabric));
    } else if (!qvq_host_list.empty()) {
      dprintfToBuf(line, kMsgMask, 14, 528,
                   "The %1$d \"remainder\" task(s) can not be assigned to the machines in the specified host list.\n",
                   r);
    } else {
      dprintfToBuf(line, kMsgMask, 14, 529,
                   "The %1$d \"remainder\" task(s) can not be assigned to the machines in the Qorvane cluster.\n", r);
    }
    append(step->msg_buf_2, fabric, line);
  }
  // Reports the capacities from before the dealing, so the lines show what a machine could hold
  // and not what it was given.
  for (size_t i = 0; i < count; i++) {
    const QVQ_MACH_INFO* m = (*machines)[i];
    const int cap = capacity[i];
    if (cap == 0) {
      append(step->msg_buf_7, fabric, BlockingReasonText(m, step, fabric));
      continue;
    }
    string line;
    // Machines that can hold at least one full block go to a different buffer from those with room
    // for a remainder at most. With factor 4, a capacity of 9 reads 4*2 + 1 and goes to the first,
    // while 3 reads 4*0 + 3 and goes to the second.
    const bool block = cap >= f;
    dprintfToBuf(line, kMsgMask, 14, 392, "%1$s : Number of tasks = %2$d*%3$d + %4$d\n", nameOf(m), f,
                 block ? cap / f : 0, block ? cap % f : cap);
    append(block ? step->msg_buf_5 : step->msg_buf_6, fabric, line);
  }
  return blocksFit && remainderFits ? 1 : 0;
}
