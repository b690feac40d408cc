/*
 * Holds the process-wide picture the analysis works from, fills its counts, and provides the
 * helpers that read it. Active steps are first charged to the machines they run on;
 * ComputeConfigAvailableInitiators then subtracts those counts from each machine's configuration,
 * so it has to run after them. Lookups are linear searches returning pointers into the shared
 * lists. Step helpers turn requirements into expressions that are scanned and evaluated with the
 * default printer silenced. Per-step message buffers are renewed before use and freed afterwards,
 * and ResetAnalysisPicture releases or clears the shared state in an order that respects who owns
 * what.
 */
#include "commands/lib/AnalysisPicture.h"

#include "commands/lib/PseudoAssign.h"
#include "commands/lib/SwitchAnalysis.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CommandFrame.h"
#include "commands/lib/LongListing.h"
#include "commands/lib/PseudoAssign.h"
#include "commands/lib/ResourceChecks.h"
#include "qvapi/api/DataSpec.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/model/Step.h"

// Owns its entries: ResetAnalysisPicture deletes them through FreeMachInfoList.
QvqMachList cluster_all_machines;
QvqMachList hostlist_machines;
// Nonzero when hostlist_machines owns its entries. At 0 they are the same objects as in
// cluster_all_machines, and deleting them through both lists would free them twice.
int hostlist_machines_are_copies = 0;
std::vector<QVQ_SCHEDD_MACHINE> qvq_schedd_machines;
// Owns the steps. The machines' active_jobsteps records hold plain pointers to the same steps, so
// a step has to live as long as any machine record that names it.
std::vector<QVQ_ACTIVE_JOBSTEP> global_active_jobsteps;
// Null stands for "no reservations"; GetAdvanceReservationInfo does not hand back an empty list.
std::vector<QVQDS_RESERVATION>* global_vec_qvqds_reservation = nullptr;
int qvqds_reservation_can_be_exceeded = 0;
int64_t qvqds_reservation_min_advance_time = 0;
int64_t qvqds_reservation_setup_time = 0;
int scheduler_is_gang = 0;
int scheduler_is_backfill = 0;
int scheduler_is_api = 0;
int is_cs2a_vesperine = 0;
int has_pre_vesperine_css0_or_sn_single_requirement = 0;
int sysprio_threshold = 0;
int cluster_swf_count = 0;
int use_rcxt_blocks_for_adapter_memory = 0;
int qvq_preemption_value = 0;
string qvq_vm_image_algorithm;
int qvq_wlm_enforced = 0;
const QvCluster* qvq_cluster = nullptr;
string qvq_active_cm;
std::vector<string> qvq_host_list;
// A function pointer rather than a direct call, so that another stanza lookup can be put in place
// of the configuration's own.
QvConfig* (*qvq_find_stanza)(const char* name, int type) = &QvConfig::find_stanza;

namespace {

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// Drops everything written to it: the printer expressions are evaluated under, so that the
// evaluator's own complaints never reach the analysis's output.
class DropPrinterObj : public PrinterObj {
 public:
  const char* getName() const override { return "null"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  // Reports the full length as written, so the caller sees a complete write although nothing is
  // kept.
  int write(const char*, int len) override { return len; }
};

void freeReservations() {
  FreeReservationList(global_vec_qvqds_reservation);
  global_vec_qvqds_reservation = nullptr;
}

}  // namespace

// Remembers the current default printer and installs the silent one, which is built once on first
// use and then shared by all scopes. Scopes may nest: the inner one remembers the silent printer
// and puts it back, and the outer one restores the real one.
NullPrinterScope::NullPrinterScope() : previous_(Printer::defPrinter()) {
  static Printer nullPrinter(std::make_shared<QvPrinter>(new DropPrinterObj(), 0));
  Printer::setDefPrinter(nullPrinter);
}

NullPrinterScope::~NullPrinterScope() { Printer::setDefPrinter(previous_); }

// For lists that own their machines only; null entries are harmless to delete. The list is emptied
// so that no dangling pointers stay behind.
void FreeMachInfoList(QvqMachList& list) {
  for (QVQ_MACH_INFO* m : list) delete m;
  list.clear();
}

// Brings the picture back to its empty state and can be called repeatedly. It also clears
// qvq_active_cm and qvq_host_list, so a caller has to set those two after the reset, not before
// it.
void ResetAnalysisPicture() {
  FreeBlockingRecords();
  // The host list goes before the cluster list, while the flag still tells whether its entries are
  // its own.
  if (hostlist_machines_are_copies != 0) {
    FreeMachInfoList(hostlist_machines);
  } else {
    hostlist_machines.clear();
  }
  hostlist_machines_are_copies = 0;
  FreeMachInfoList(cluster_all_machines);
  qvq_schedd_machines.clear();
  for (QVQ_ACTIVE_JOBSTEP& a : global_active_jobsteps) {
    if (a.step != nullptr) {
      // Free_QVQ_STEP releases what the step holds; the structure itself is deleted separately.
      // This comes after the machines are gone, since their records point at these steps.
      Free_QVQ_STEP(a.step);
      delete a.step;
    }
  }
  global_active_jobsteps.clear();
  freeReservations();
  qvqds_reservation_can_be_exceeded = 0;
  qvqds_reservation_min_advance_time = 0;
  qvqds_reservation_setup_time = 0;
  scheduler_is_gang = scheduler_is_backfill = scheduler_is_api = 0;
  is_cs2a_vesperine = has_pre_vesperine_css0_or_sn_single_requirement = 0;
  sysprio_threshold = 0;
  cluster_swf_count = 0;
  use_rcxt_blocks_for_adapter_memory = 0;
  qvq_preemption_value = 0;
  qvq_vm_image_algorithm = "";
  qvq_wlm_enforced = 0;
  qvq_cluster = nullptr;
  qvq_active_cm = "";
  ResetResourcePicture();
  ResetSwitchPicture();
  qvq_host_list.clear();
}

// ---- building and searching ---------------------------------------------------------------

string procId_to_procName(const QVQ_STEP* step) {
  if (step == nullptr || step->schedd_host == nullptr) return string();
  string id;
  id.sprintf("%s.%d.%d", step->schedd_host, step->job_number, step->step_number);
  return id;
}

// Records under its schedd which step to ask for, adding the schedd on first sight. A step already
// listed is left alone and counts as success; only a null or empty argument gives -1.
int AddStepTo_QVQ_ScheddMachines(const char* stepId, const char* scheddHost) {
  if (empty(stepId) || empty(scheddHost)) return -1;
  QVQ_SCHEDD_MACHINE* m = find_qvq_schedd_machine(scheddHost);
  if (m == nullptr) {
    qvq_schedd_machines.push_back(QVQ_SCHEDD_MACHINE{string(scheddHost), {}});
    m = &qvq_schedd_machines.back();
  }
  for (const string& id : m->step_ids) {
    if (id == stepId) return 0;
  }
  m->step_ids.push_back(string(stepId));
  return 0;
}

// Charges every active step to its machines, once per task instance: three instances on n1 and one
// on n2 add 3 to the step's class, group and owner counts on n1 and 1 on n2. The counts
// accumulate, so a second call over the same picture would double them.
int AddActiveJobStepsInfoToMachines() {
  for (QVQ_ACTIVE_JOBSTEP& a : global_active_jobsteps) {
    QVQ_STEP* s = a.step;
    if (s == nullptr) continue;
    int counted = 0;
    for (int n = 0; n < s->node_count && s->nodes != nullptr; n++) {
      _qvq_node* node = s->nodes[n];
      if (node == nullptr) continue;
      for (int t = 0; t < node->task_count && node->tasks != nullptr; t++) {
        _qvq_task* task = node->tasks[t];
        if (task == nullptr) continue;
        // The master task of a parallel step runs no task instance of its own.
        if (task->task_type == 1 && s->step_type == Step::PARALLEL) continue;
        for (int i = 0; i < task->inst_count && task->insts != nullptr; i++) {
          const _qvq_task_inst* inst = task->insts[i];
          if (inst == nullptr) continue;
          // An instance without a machine name is looked up as "unknown". It still raises counted,
          // which keeps the fallback below from charging the step a second time.
          const char* mach = (inst->mach != nullptr && inst->mach->name != nullptr) ? inst->mach->name : "unknown";
          UpdateClusterMachines(mach, s, a.step_id.c_str(), s->class_name, s->group, a.owner.c_str());
          counted++;
        }
      }
    }
    // A schedd's record of a step may carry its machines without task instances; the step
    // then counts once on each machine it runs on.
    if (counted > 0) continue;
    for (int h = 0; h < s->host_count && s->hosts != nullptr; h++) {
      const _qvq_mach* host = s->hosts[h];
      if (host == nullptr || host->name == nullptr) continue;
      UpdateClusterMachines(host->name, s, a.step_id.c_str(), s->class_name, s->group, a.owner.c_str());
    }
  }
  return 0;
}

void UpdateClusterMachines(const char* machineName, QVQ_STEP* step, const char* stepId, const char* className,
                           const char* group, const char* owner) {
  QVQ_MACH_INFO* m = find_qvq_mach_info(machineName, &cluster_all_machines);
  // A machine outside the cluster list is skipped silently, so the step leaves no trace in the
  // picture there.
  if (m == nullptr) return;
  UpdateActiveJobStepVector(m->active_jobsteps.get(), stepId, step);
  UpdateActiveRecordVector(m->active_classes.get(), className);
  UpdateActiveRecordVector(m->active_groups.get(), group);
  UpdateActiveRecordVector(m->active_users.get(), owner);
}

// Adds one use of name, starting a new record at 1. A null name, such as the class of a step that
// has none, is not counted.
void UpdateActiveRecordVector(QvqActiveRecords* list, const char* name) {
  if (list == nullptr || name == nullptr) return;
  QVQ_MACH_ACTIVE_RECORD* r = find_qvq_mach_active_record(name, list);
  if (r != nullptr) {
    r->count++;
    return;
  }
  list->push_back(QVQ_MACH_ACTIVE_RECORD{string(name), 1});
}

// Counts the step's instances on one machine. The record keeps the step pointer from the first
// call and does not own it.
void UpdateActiveJobStepVector(QvqActiveJobsteps* list, const char* stepId, QVQ_STEP* step) {
  if (list == nullptr || stepId == nullptr || step == nullptr) return;
  QVQ_MACH_ACTIVE_JOBSTEP* r = find_qvq_mach_active_jobstep(stepId, list);
  if (r != nullptr) {
    r->count++;
    return;
  }
  list->push_back(QVQ_MACH_ACTIVE_JOBSTEP{string(stepId), 1, step});
}

// The pointer returned leads into the vector, so adding another schedd may invalidate it; use it
// before the next push_back.
QVQ_SCHEDD_MACHINE* find_qvq_schedd_machine(const char* host) {
  if (host == nullptr) return nullptr;
  for (QVQ_SCHEDD_MACHINE& m : qvq_schedd_machines) {
    if (m.schedd_host == host) return &m;
  }
  return nullptr;
}

// Names must match exactly, including case and any domain part. The list holds pointers, so the
// result stays valid when the list grows, until the machine itself is deleted.
QVQ_MACH_INFO* find_qvq_mach_info(const char* name, const QvqMachList* list) {
  if (name == nullptr || list == nullptr) return nullptr;
  for (QVQ_MACH_INFO* m : *list) {
    if (m != nullptr && m->machine != nullptr && strcmp(m->machine->name().c_str(), name) == 0) return m;
  }
  return nullptr;
}

// Shared by the class, group and user counts. The result points into the vector and does not
// survive a later insertion.
QVQ_MACH_ACTIVE_RECORD* find_qvq_mach_active_record(const char* name, QvqActiveRecords* list) {
  if (name == nullptr || list == nullptr) return nullptr;
  for (QVQ_MACH_ACTIVE_RECORD& r : *list) {
    if (strcmp(r.name.c_str(), name) == 0) return &r;
  }
  return nullptr;
}

QVQ_MACH_ACTIVE_JOBSTEP* find_qvq_mach_active_jobstep(const char* stepId, QvqActiveJobsteps* list) {
  if (stepId == nullptr || list == nullptr) return nullptr;
  for (QVQ_MACH_ACTIVE_JOBSTEP& r : *list) {
    if (strcmp(r.step_id.c_str(), stepId) == 0) return &r;
  }
  return nullptr;
}

QVQ_MACH_CLASS* find_qvq_mach_class(const char* className, QvqMachClasses* list) {
  if (className == nullptr || list == nullptr) return nullptr;
  for (QVQ_MACH_CLASS& c : *list) {
    if (strcmp(c.class_name.c_str(), className) == 0) return &c;
  }
  return nullptr;
}

// The caller owns the copy. A host list made of such copies needs hostlist_machines_are_copies
// set, or the reset will not delete them.
QVQ_MACH_INFO* CopyMachInfo(const QVQ_MACH_INFO& from, int index) {
  QVQ_MACH_INFO* m = new QVQ_MACH_INFO(from);
  m->index = index;
  return m;
}

// Works out, per machine and class, how many more initiators could start now: the class's free
// ones, capped by the machine's free starters. With 4 starters, 3 active in all, and a class of 3
// with 1 in use, the class has 2 free but the machine only 1, so 1 is available. Entries are
// appended, so run it once per picture, after the active steps are counted.
int ComputeConfigAvailableInitiators() {
  for (QVQ_MACH_INFO* m : cluster_all_machines) {
    if (m == nullptr || m->machine == nullptr) continue;
    const string& state = m->machine->startdState();
    bool usable = m->runs_startd != 0 && state != "Drain" && state != "Down" && state != "Suspend" && state != "Flush";
    // Without gang scheduling, and with this preemption value, a busy machine offers no initiators
    // even if its counts leave room.
    if (usable && scheduler_is_gang == 0 && qvq_preemption_value == 1 && state == "Busy") usable = false;
    int active = 0;
    for (const QVQ_MACH_ACTIVE_RECORD& r : *m->active_classes) active += r.count;
    // Without a configuration the class limits are unknown, so the machine gets no class entries.
    if (m->config == nullptr) continue;
    int maxStarters = m->config->max_starters();
    // A negative setting means no limit here; INT_MAX lets the class's own count decide.
    if (maxStarters < 0) maxStarters = INT_MAX;
    const int freeStarters = maxStarters - active > 0 ? maxStarters - active : 0;
    for (int i = 0; i < m->config->runclassCount(); i++) {
      const QvRunclass* rc = m->config->runclass(i);
      QVQ_MACH_CLASS c;
      c.class_name = rc->name();
      c.configured_initiators = rc->count();
      c.class_drained = rc->flags() & RUNCLASS_DRAINED;
      // A machine that is not usable still gets its class entries with the configured counts, so
      // the class is known there although no availability is computed.
      if (usable) {
        const QVQ_MACH_ACTIVE_RECORD* used = find_qvq_mach_active_record(c.class_name.c_str(), m->active_classes.get());
        int k = c.configured_initiators - (used != nullptr ? used->count : 0);
        // More uses than configured initiators, or a drained class, leave nothing available rather
        // than a negative number.
        if (k < 0 || c.class_drained != 0) k = 0;
        c.available_initiators = k < freeStarters ? k : freeStarters;
      }
      m->classes->push_back(c);
    }
  }
  return 0;
}

// ---- step helpers -------------------------------------------------------------------------

bool StepIsBlocked(const QVQ_STEP* step) {
  return step != nullptr && step->blocking != nullptr && strcmp(step->blocking, "UNSPECIFIED") != 0;
}

// The least number of initiators the step needs. A serial step needs 1; a blocked parallel or PVM
// step takes max_nodes of its first node; otherwise each node adds its initiators times its
// minimum instances, so 4 on at least 2 machines plus 1 on 1 gives 9. A null step or missing node
// data gives 0.
int MinRequiredInitiators(const QVQ_STEP* step) {
  if (step == nullptr) return 0;
  if (step->step_type == Step::SERIAL) return 1;
  if ((step->step_type == Step::PARALLEL || step->step_type == Step::PVM) && StepIsBlocked(step)) {
    return (step->node_count > 0 && step->nodes != nullptr && step->nodes[0] != nullptr) ? step->nodes[0]->max_nodes
                                                                                         : 0;
  }
  int total = 0;
  for (int n = 0; n < step->node_count && step->nodes != nullptr; n++) {
    const _qvq_node* node = step->nodes[n];
    if (node == nullptr || node->node == nullptr) continue;
    total += node->node->initiatorCount * node->min_nodes;
  }
  return total;
}

// Comparator in qsort form over an array of node pointers: larger initiator counts sort first, and
// a null node or one without its model node counts as 0 and goes last.
int Comp_QVQ_NODE(const void* a, const void* b) {
  const _qvq_node* na = *static_cast<_qvq_node* const*>(a);
  const _qvq_node* nb = *static_cast<_qvq_node* const*>(b);
  const int ia = (na != nullptr && na->node != nullptr) ? na->node->initiatorCount : 0;
  const int ib = (nb != nullptr && nb->node != nullptr) ? nb->node->initiatorCount : 0;
  if (ia > ib) return -1;
  if (ia < ib) return 1;
  return 0;
}

// Replaces the first term of the form Machine == machine.host by (T), padding with blanks so that
// the length stays the same: "(Machine == machine.n1) && X" keeps "&& X" in place after "((T)" and
// blanks. Returns false and leaves out untouched when the term is absent or has another shape.
bool ModifyMachineRequirement(const char* text, string& out) {
  if (text == nullptr) return false;
  std::string t(text);
  const size_t at = t.find("Machine");
  // The search is case-sensitive: "Machine" is the variable and "machine." the prefix of the host
  // value. These tests look anywhere in the text; the walk below checks that the parts really
  // follow one another.
  if (at == std::string::npos || t.find("==") == std::string::npos || t.find("machine.") == std::string::npos) {
    return false;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const size_t word = std::strlen("Machine");
  for (size_t i = 0; i < word; i++) t[at + i] = ' ';
  size_t p = at + word;
  while (p < t.size() && blank(t[p])) p++;
  // Another operator after the variable ends the attempt. The blanks already written are in the
  // local copy only, so the caller can go on with the original text.
  if (p + 1 >= t.size() || t[p] != '=' || t[p + 1] != '=') return false;
  t[p] = t[p + 1] = ' ';
  p += 2;
  while (p < t.size() && blank(t[p])) p++;
  if (p < t.size()) {
    const size_t prefix = std::strlen("machine.");
    if (t.compare(p, prefix, "machine.") != 0) return false;
    for (size_t i = 0; i < prefix; i++) t[p + i] = ' ';
    p += prefix;
    // The host name ends at a blank, a tab, a closing parenthesis or the end: the parenthesis
    // belongs to the expression around the term, and erasing it would leave the rest of the
    // requirements unbalanced.
    while (p < t.size() && !blank(t[p]) && t[p] != ')') t[p++] = ' ';
  }
  // The seven blanks left by "Machine" have room for these three characters, so no neighbouring
  // text is overwritten.
  t[at] = '(';
  t[at + 1] = 'T';
  t[at + 2] = ')';
  out = string(t.c_str());
  return true;
}

// Scans the requirements of the step's first node as an assignment to STEP_REQUIREMENTS, with its
// machine term neutralised where ModifyMachineRequirement can do so. A step without requirements
// gets "( 1 == 1 )", which every machine meets.
EXPR* CreateStepRequirementExpr(const QVQ_STEP* step) {
  if (step == nullptr) return nullptr;
  const char* req = nullptr;
  if (step->node_count > 0 && step->nodes != nullptr && step->nodes[0] != nullptr &&
      !empty(step->nodes[0]->requirements)) {
    req = step->nodes[0]->requirements;
  }
  string text("STEP_REQUIREMENTS = ");
  string modified;
  if (req == nullptr) {
    text += "( 1 == 1 )";
  } else if (ModifyMachineRequirement(req, modified)) {
    text += modified;
  } else {
    text += req;
  }
  return ScanUnderNullPrinter(text.c_str());
}

EXPR* ScanUnderNullPrinter(const char* text) {
  if (text == nullptr) return nullptr;
  // The scope lasts until the function returns, so the scanner's complaints are dropped and the
  // former printer is back for the caller.
  NullPrinterScope quiet;
  return scan(text);
}

// False only when the evaluation succeeds with 0. An expression that cannot be evaluated counts as
// true, so a failure to decide does not rule anything out.
bool EvaluatesTrueOrFails(const EXPR* expr, ExprContext* ctx1, ExprContext* ctx2) {
  int result = 0;
  int rc;
  {
    NullPrinterScope quiet;
    rc = evaluate_bool(expr, &result, ctx1, ctx2);
  }
  return rc != 0 || result != 0;
}

void FreeReservationList(std::vector<QVQDS_RESERVATION>* list) {
  if (list == nullptr) return;
  for (QVQDS_RESERVATION& r : *list) {
    // Gives back the reference taken in GetAdvanceReservationInfo, under the same tag; the
    // reservation is not deleted directly.
    if (r.reservation != nullptr) r.reservation->rel_ref("qvq analysis");
  }
  delete list;
}

// Reads the reservation settings, then asks the central manager for all reservations. The settings
// are stored even if the query then fails. Null means either failure or no usable reservation; the
// caller owns a returned list and releases it with FreeReservationList.
std::vector<QVQDS_RESERVATION>* GetAdvanceReservationInfo() {
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    qvqds_reservation_can_be_exceeded = set->fileBool("RESERVATION_CAN_BE_EXCEEDED") ? 1 : 0;
    qvqds_reservation_min_advance_time = set->fileInt("RESERVATION_MIN_ADVANCE_TIME");
    qvqds_reservation_setup_time = set->fileInt("RESERVATION_SETUP_TIME");
    set->rel_ref("GetAdvanceReservationInfo");
  }
  QV_ELEMENT query = qv_query(QV_QUERY_RESERVATIONS);
  if (query == nullptr) return nullptr;
  std::vector<QVQDS_RESERVATION>* list = nullptr;
  int count = 0, err = 0;
  QV_ELEMENT obj = nullptr;
  if (qv_set_request(query, QUERY_ALL, nullptr, 0) == 0) obj = qv_get_objs(query, QUERY_CM, nullptr, &count, &err);
  // Only negative codes other than -6 are reported and set the return code to 1. With -6 the
  // function goes on as for an empty answer unless objects arrived.
  if (err < 0 && err != -6) {
    dprintfx(kMsgMask, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName.c_str(), "Qorva_negotiator", qvq_active_cm.c_str());
    set_rc(1);
  } else if (obj != nullptr && count > 0) {
    list = new std::vector<QVQDS_RESERVATION>();
    for (; obj != nullptr; obj = qv_next_obj(query)) {
      char* id = nullptr;
      // The identifier comes back as an allocated string that must be freed on each path; the list
      // keeps its own copy. A reservation without one is skipped, as it could not be found by name
      // later.
      if (qv_get_data(obj, QvDataSpec::ReservationGetId, &id) != 0 || id == nullptr) {
        free(id);
        continue;
      }
      auto* r = dynamic_cast<Reservation*>(static_cast<Element*>(obj));
      if (r != nullptr) {
        // A reference keeps the reservation past the query's answer; the analysis only reads it.
        r->get_ref("qvq analysis");
        list->push_back(QVQDS_RESERVATION{string(id), r});
      }
      free(id);
    }
    // Keeps the rule that an existing list has at least one entry.
    if (list->empty()) {
      delete list;
      list = nullptr;
    }
  }
  qv_free_objs(query);
  qv_deallocate(query);
  return list;
}

QVQDS_RESERVATION* Find_QVQDS_RESERVATION(const char* reservationId) {
  if (reservationId == nullptr || global_vec_qvqds_reservation == nullptr) return nullptr;
  for (QVQDS_RESERVATION& r : *global_vec_qvqds_reservation) {
    if (r.reservation_id == reservationId) return &r;
  }
  return nullptr;
}

// ---- message buffers ----------------------------------------------------------------------

QvqMsgBuffer* CreateVecVecCharPtrs(int n) {
  if (n <= 0) return nullptr;
  return new QvqMsgBuffer(static_cast<size_t>(n));
}

void FreeVecVecCharPtr(void** field) {
  if (field == nullptr || *field == nullptr) return;
  // The step stores its buffers as void pointers, so MsgBuffer first restores the real type;
  // deleting through void* would not run the destructor. The field is nulled afterwards, so
  // freeing it twice does no harm.
  delete MsgBuffer(*field);
  *field = nullptr;
}

namespace {

// Frees the old buffer before making the new one, so messages from an earlier analysis neither
// leak nor reappear. The field must therefore hold null or a valid buffer on entry.
void renew(void** field, int n) {
  FreeVecVecCharPtr(field);
  *field = CreateVecVecCharPtrs(n);
}

}  // namespace

// Gives the step fresh buffers for one analysis. The first three are used by both kinds of step, 3
// and 4 belong to unblocked steps and 5 to 7 to blocked ones; the set of the other kind is freed
// and left null. Set cluster_swf_count before calling, since it fixes the size.
QVQ_STEP* Set_QVQDS_MessageBuffers(QVQ_STEP* step) {
  if (step == nullptr) return nullptr;
  // At least one slot: a count of 0 gives 1, a count of 2 gives 2.
  const int n = cluster_swf_count > 0 ? cluster_swf_count : 1;
  renew(&step->msg_buf_0, n);
  renew(&step->msg_buf_1, n);
  renew(&step->msg_buf_2, n);
  if (StepIsBlocked(step)) {
    FreeVecVecCharPtr(&step->msg_buf_3);
    FreeVecVecCharPtr(&step->msg_buf_4);
    renew(&step->msg_buf_5, n);
    renew(&step->msg_buf_6, n);
    renew(&step->msg_buf_7, n);
  } else {
    FreeVecVecCharPtr(&step->msg_buf_5);
    FreeVecVecCharPtr(&step->msg_buf_6);
    FreeVecVecCharPtr(&step->msg_buf_7);
    renew(&step->msg_buf_3, n);
    renew(&step->msg_buf_4, n);
  }
  for (int i = 0; i < step->node_count && step->nodes != nullptr; i++) {
    _qvq_node* node = step->nodes[i];
    if (node == nullptr) continue;
    renew(&node->node_msg_buf_0, n);
    renew(&node->node_msg_buf_1, n);
  }
  return step;
}

// Frees both sets whatever the step's kind, since unused fields are null, and then the step's
// candidate machines. The step can be given new buffers afterwards.
void Free_QVQDS_MessageBuffers(QVQ_STEP* step) {
  if (step == nullptr) return;
  void** fields[] = {&step->msg_buf_0, &step->msg_buf_1, &step->msg_buf_2, &step->msg_buf_3,
                     &step->msg_buf_4, &step->msg_buf_5, &step->msg_buf_6, &step->msg_buf_7};
  for (void** f : fields) FreeVecVecCharPtr(f);
  for (int i = 0; i < step->node_count && step->nodes != nullptr; i++) {
    _qvq_node* node = step->nodes[i];
    if (node == nullptr) continue;
    FreeVecVecCharPtr(&node->node_msg_buf_0);
    FreeVecVecCharPtr(&node->node_msg_buf_1);
  }
  FreeCandidateMachines(step);
}

// ---- banners ------------------------------------------------------------------------------

void Print_QVQDS_SimpleBanner(const QVQ_STEP* step) {
  NewLine();
  if (step == nullptr) return;
  dprintfx(kMsgMask, 14, 574, "==================== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d ====================\n\n",
           step->schedd_host != nullptr ? step->schedd_host : "", step->job_number, step->step_number);
}

// Opens the fail report: banner, summary with the verdict, then the step's basic requirements. The
// parts the step lacks, such as its class or adapters, are left out.
void Print_QVQDS_Banner(const QVQ_STEP* step, int /*detail*/) {
  Print_QVQDS_SimpleBanner(step);
  if (step == nullptr) return;
  dprintfx(kMsgMask, 14, 285, "SUMMARY\n");
  NewLine();
  // A schedule report is printed ahead of the verdict and does not replace it; an empty one prints
  // nothing.
  if (step->schedule_result != nullptr) {
    const string report = step->schedule_result->getReport();
    if (!report.empty()) dprintfx(kMsgMask, "%s\n", report.c_str());
  }
  // The wording follows the host list given by the user: one name, several names, or none, which
  // means the whole cluster.
  if (qvq_host_list.size() == 1) {
    dprintfx(kMsgMask, 14, 536,
             "The machine in the specified host list does not have sufficient resources to run this job step.\n");
  } else if (!qvq_host_list.empty()) {
    dprintfx(kMsgMask, 14, 535,
             "The machines in the specified host list do not have sufficient resources to run this job step.\n");
  } else {
    dprintfx(kMsgMask, 14, 288,
             "This Qorvane cluster does not have sufficient resources at the present time to run this job step.\n");
  }
  NewLine();
  dprintfx(kMsgMask, 14, 289, "ANALYSIS\n");
  NewLine();
  dprintfx(kMsgMask, 14, 290, "Basic Requirements :\n");
  NewLine();
  if (step->class_name != nullptr) dprintfx(kMsgMask, 14, 291, "   Class : %1$s\n", step->class_name);
  if (step->node_count > 0 && step->nodes != nullptr && step->nodes[0] != nullptr) {
    // Shows the requirements as the step carries them, not the text changed for evaluation.
    const char* req = step->nodes[0]->requirements;
    dprintfx(kMsgMask, 14, 292, "   Machine : %1$s\n", req != nullptr ? req : "");
  }
  if (step->adapter_reqs != nullptr && step->adapter_req_count > 0) {
    dprintfx(kMsgMask, 14, 293, "   Network/Adapter : %1$s\n",
             FormatAdapterReqList(step->adapter_reqs, step->adapter_req_count).c_str());
  }
  // The returned text is allocated and has to be freed here; null means there is nothing to print.
  char* res = step_consumable_resource_requirements(step);
  if (res != nullptr) {
    dprintfx(kMsgMask, 14, 374, "   Consumable Resource : %1$s\n", res);
    free(res);
  }
}
