// The machine picture of qvq -s, the "why is my step not running" analysis: one record per
// machine the central manager reports, with its configured classes and initiators and what runs
// on it now, together with the cluster settings the checks read, the step helpers several checks
// share, and the banners and per-fabric message buffers every explanation starts from.
//
// Every check of the analysis returns one value with one meaning: kExplained (1) when it printed
// why the step cannot start (the step's analysis ends), kUndecided (-1) when it cannot decide (the
// driver prints ShowErrorDiag and goes on with the next step), anything else (0 as a rule) when
// the step passed and the next check follows.
//
// Ownership. The picture borrows its QvMachine and QvRunpolicy objects from the driver's machine
// query, which must outlive every step's analysis. A QVQ_MACH_INFO copy (the host list, the
// per-fabric lists) shares `machine`, `config` and every list with its original; only `index`,
// `blocking_record` and `fails_basic_requirements` are its own. Texts are owned strings.
//
// Thread safety: the command is single-threaded; the picture and its globals belong to its main
// thread.
#ifndef QV_COMMANDS_ANALYSISPICTURE_H
#define QV_COMMANDS_ANALYSISPICTURE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/QvqRecords.h"
#include "lib/string.h"
#include "qvapi/log/Printer.h"

class QvMachine;
class QvRunpolicy;
class QvCluster;
class QvConfig;
class Reservation;
struct EXPR;

// The result convention of the analysis checks.
enum QvqCheckResult : int { kPassed = 0, kExplained = 1, kUndecided = -1 };

// Active task instances on a machine counted under one class, owner or group name.
struct QVQ_MACH_ACTIVE_RECORD {
  string name;
  int count = 0;  // at least 1
};

// An active step with task instances on a machine.
struct QVQ_MACH_ACTIVE_JOBSTEP {
  string step_id;            // "schedd_host.job.step"
  int count = 0;             // the step's task instances on the machine, at least 1
  QVQ_STEP* step = nullptr;  // borrowed from the QVQ_ACTIVE_JOBSTEP that owns it
};

// One job class configured on a machine.
struct QVQ_MACH_CLASS {
  string class_name;
  int available_initiators = 0;   // what a new step could use now, never negative
  int configured_initiators = 0;  // as the run class reports it
  int class_drained = 0;          // non-zero: drained or draining on that machine
};

struct QVQ_MACH_BLOCKING;  // the pseudo-assignment's per-machine record of a blocked step
struct CONSUM_RES;         // ResourceChecks.h

class QvAdapter;
class QvSwitchAdapter;

// A usable switch adapter of a machine as the analysis sees it on one fabric
// (SwitchAnalysis.h). Windows in use = total_windows - free_windows.
struct MACH_SW_ADAPTER {
  string adapter_name;
  string network_type;
  int not_shared_use = 0;  // 1: in not-shared use now
  int free_windows = 0;
  int total_windows = 0;
  uint64_t free_rcxt_blocks = 0;       // the adapter's free rCxt blocks (0 when it has failed)
  QvSwitchAdapter* adapter = nullptr;  // borrowed from the machine
};

// A multilink or non-switch adapter of a machine.
struct MACH_OTHER_ADAPTER {
  string adapter_name;
  string network_type;
  QvAdapter* adapter = nullptr;  // borrowed from the machine
};
using MACH_MULTILINK_ADAPTER = MACH_OTHER_ADAPTER;
using MACH_NON_SW_ADAPTER = MACH_OTHER_ADAPTER;

// One slot per fabric; a slot is null when the machine has no adapter on that fabric.
using QvqSwitchAdapters = std::vector<std::unique_ptr<std::vector<MACH_SW_ADAPTER>>>;
using QvqOtherAdapters = std::vector<MACH_OTHER_ADAPTER>;

using QvqActiveRecords = std::vector<QVQ_MACH_ACTIVE_RECORD>;
using QvqActiveJobsteps = std::vector<QVQ_MACH_ACTIVE_JOBSTEP>;
using QvqMachClasses = std::vector<QVQ_MACH_CLASS>;

struct QVQ_MACH_INFO {
  int index = 0;                 // position in the list that holds it, from 0
  QvMachine* machine = nullptr;  // never null in a built picture; borrowed
  // The machine's configuration record (maximum starters, run classes, START expression);
  // borrowed like `machine`, null when the machine query brought none.
  QvRunpolicy* config = nullptr;
  // What the machine query reports beside the QvMachine record: whether a startd is configured
  // to run on the machine (0: no execution machine), and the workload manager's flag and the
  // number of steps it holds there.
  int runs_startd = 1;
  int wlm_flag = 0;
  int wlm_step_count = 0;
  QVQ_MACH_BLOCKING* blocking_record = nullptr;  // own: set while a blocked step is analysed
  int fails_basic_requirements = 0;              // own
  // Shared with every copy. The resources the cluster schedules by (null for none).
  std::shared_ptr<std::vector<CONSUM_RES>> consumable_resources;
  std::shared_ptr<QvqMachClasses> classes = std::make_shared<QvqMachClasses>();
  std::shared_ptr<QvqActiveJobsteps> active_jobsteps = std::make_shared<QvqActiveJobsteps>();
  std::shared_ptr<QvqActiveRecords> active_classes = std::make_shared<QvqActiveRecords>();
  std::shared_ptr<QvqActiveRecords> active_users = std::make_shared<QvqActiveRecords>();
  std::shared_ptr<QvqActiveRecords> active_groups = std::make_shared<QvqActiveRecords>();
  // The adapter pictures (SwitchAnalysis.h), shared with every copy; each null when empty.
  std::shared_ptr<QvqSwitchAdapters> switch_adapters;
  std::shared_ptr<QvqOtherAdapters> multilink_adapters;
  std::shared_ptr<QvqOtherAdapters> non_switch_adapters;
};

// The active steps of one schedd (driver steps 2 and 3).
struct QVQ_SCHEDD_MACHINE {
  string schedd_host;
  std::vector<string> step_ids;  // each at most once
};

// One active step of the cluster; the entry owns its step record, detached from its job.
struct QVQ_ACTIVE_JOBSTEP {
  string step_id;
  string owner;
  QVQ_STEP* step = nullptr;
};

// One advance reservation; the entry owns its copy of the library's object.
struct QVQDS_RESERVATION {
  string reservation_id;
  Reservation* reservation = nullptr;
};

using QvqMachList = std::vector<QVQ_MACH_INFO*>;

// ---- process-wide state of the analysis (set once by the driver unless said otherwise) -------
extern QvqMachList cluster_all_machines;  // owned records, in the machine query's order
// The machines the analysis works on: copies of the host list's machines with -h (then
// hostlist_machines_are_copies is 1 and the list owns them), otherwise the same records as
// cluster_all_machines.
extern QvqMachList hostlist_machines;
extern int hostlist_machines_are_copies;
extern std::vector<QVQ_SCHEDD_MACHINE> qvq_schedd_machines;
extern std::vector<QVQ_ACTIVE_JOBSTEP> global_active_jobsteps;
// Null when the central manager has no reservations or the query failed.
extern std::vector<QVQDS_RESERVATION>* global_vec_qvqds_reservation;
extern int qvqds_reservation_can_be_exceeded;
extern int64_t qvqds_reservation_min_advance_time;
extern int64_t qvqds_reservation_setup_time;
extern int scheduler_is_gang;
extern int scheduler_is_backfill;
extern int scheduler_is_api;
extern int is_cs2a_vesperine;
extern int has_pre_vesperine_css0_or_sn_single_requirement;
extern int sysprio_threshold;
extern int cluster_swf_count;
extern int use_rcxt_blocks_for_adapter_memory;
// The cluster settings the checks read beside the scheduler type: the preemption value, the
// vm_image_algorithm setting, the workload manager's enforcement flag, and the cluster record
// for the START_CLASS and PREEMPT_CLASS rules (borrowed; null: no class has a rule).
extern int qvq_preemption_value;
extern string qvq_vm_image_algorithm;
extern int qvq_wlm_enforced;
extern const QvCluster* qvq_cluster;
// The host of the active central manager, named in the messages about its answers.
extern string qvq_active_cm;
// Host_List and Host_List_len of -h: the host names, or empty without a host list.
extern std::vector<string> qvq_host_list;
// Finds a configuration stanza by name and type (referenced, or null). The configuration in
// force by default; a test may point it at stanzas of its own.
extern QvConfig* (*qvq_find_stanza)(const char* name, int type);

// Sets every global above back to its start value, freeing what the picture owns. The driver
// calls it when it ends.
void ResetAnalysisPicture();

// ---- building and searching the picture -----------------------------------------------------
// "host.job.step" of a step record, or "" for a null step or one without a schedd host.
string procId_to_procName(const QVQ_STEP* step);
// -1 for a null or empty identifier or host; else 0 once the identifier is in the host's list.
int AddStepTo_QVQ_ScheddMachines(const char* stepId, const char* scheddHost);
// Counts every task instance of every active step against its machine. Returns 0.
int AddActiveJobStepsInfoToMachines();
// Counts one task instance of step on the named machine of cluster_all_machines; an unknown
// name changes nothing.
void UpdateClusterMachines(const char* machineName, QVQ_STEP* step, const char* stepId, const char* className,
                           const char* group, const char* owner);
void UpdateActiveRecordVector(QvqActiveRecords* list, const char* name);
void UpdateActiveJobStepVector(QvqActiveJobsteps* list, const char* stepId, QVQ_STEP* step);

QVQ_SCHEDD_MACHINE* find_qvq_schedd_machine(const char* host);
QVQ_MACH_INFO* find_qvq_mach_info(const char* name, const QvqMachList* list);
QVQ_MACH_ACTIVE_RECORD* find_qvq_mach_active_record(const char* name, QvqActiveRecords* list);
QVQ_MACH_ACTIVE_JOBSTEP* find_qvq_mach_active_jobstep(const char* stepId, QvqActiveJobsteps* list);
QVQ_MACH_CLASS* find_qvq_mach_class(const char* className, QvqMachClasses* list);

// A memberwise copy sharing machine, config and the lists, with index renumbered.
QVQ_MACH_INFO* CopyMachInfo(const QVQ_MACH_INFO& from, int index);
// Deletes the records of list and empties it.
void FreeMachInfoList(QvqMachList& list);

// Fills the classes of every machine of cluster_all_machines. Returns 0.
int ComputeConfigAvailableInitiators();

// ---- step helpers ---------------------------------------------------------------------------
// Whether a step is blocked (its blocking text is there and is not "UNSPECIFIED").
bool StepIsBlocked(const QVQ_STEP* step);
int MinRequiredInitiators(const QVQ_STEP* step);
// qsort comparison of two _qvq_node pointers: the node needing more initiators first.
int Comp_QVQ_NODE(const void* a, const void* b);
// The parsed "STEP_REQUIREMENTS = ..." statement of the step (free with free_expr), or null for
// a null step or requirements that do not parse.
EXPR* CreateStepRequirementExpr(const QVQ_STEP* step);
// The requirements with a "Machine == machine.<host>" term turned into the true constant "(T)",
// padded with blanks; false when the text has no such term (out is then untouched).
bool ModifyMachineRequirement(const char* text, string& out);

// Makes a printer that drops everything the default for a scope (the library's own
// explanations during an evaluation or a schedd query), and puts the previous one back.
class NullPrinterScope {
 public:
  NullPrinterScope();
  ~NullPrinterScope();
  NullPrinterScope(const NullPrinterScope&) = delete;
  NullPrinterScope& operator=(const NullPrinterScope&) = delete;

 private:
  Printer previous_;
};

// Parses an expression statement under a printer that drops everything (free with free_expr);
// null when it does not parse.
EXPR* ScanUnderNullPrinter(const char* text);
// Evaluates expr as a condition under a printer that drops everything. A failed evaluation
// counts as true: it never blames a machine.
bool EvaluatesTrueOrFails(const EXPR* expr, class ExprContext* ctx1, class ExprContext* ctx2 = nullptr);

// Reads the reservation settings of the configuration in force, then asks the central
// manager for every reservation. A new list (each entry holding a reference on its
// reservation), or null when there are none or the query failed; a failed answer (an error
// other than -6) prints 2512-301 naming the negotiator and sets the return code to 1, and the
// analysis goes on without reservations.
std::vector<QVQDS_RESERVATION>* GetAdvanceReservationInfo();
// Frees a list GetAdvanceReservationInfo made (null does nothing).
void FreeReservationList(std::vector<QVQDS_RESERVATION>* list);

// The reservation of that identifier in global_vec_qvqds_reservation, or null.
QVQDS_RESERVATION* Find_QVQDS_RESERVATION(const char* reservationId);

// ---- banners and message buffers ------------------------------------------------------------
// A message buffer: one list of finished lines per switch fabric (one list without a fabric).
// The step record's msg_buf_0 ... msg_buf_7 and each node's node_msg_buf_0 and node_msg_buf_1
// hold one (as their void pointers) while the analysis runs.
using QvqMsgBuffer = std::vector<std::vector<string>>;
// Null for n <= 0; otherwise n empty lists.
QvqMsgBuffer* CreateVecVecCharPtrs(int n);
// Frees the buffer held in *field and nulls it (nothing when it is null).
void FreeVecVecCharPtr(void** field);
// The buffer a record field holds, or null.
inline QvqMsgBuffer* MsgBuffer(void* field) { return static_cast<QvqMsgBuffer*>(field); }
// (Re)creates the step's buffers: cluster_swf_count lists each (1 without a fabric); msg_buf_0
// to 2, then 5 to 7 for a blocked step or 3 and 4 otherwise, then the two of each node. Returns
// step (null for a null step).
QVQ_STEP* Set_QVQDS_MessageBuffers(QVQ_STEP* step);
// Frees every buffer of the step and of its nodes, and the nodes' candidate sets. The driver calls it before the record tree
// is freed.
void Free_QVQDS_MessageBuffers(QVQ_STEP* step);

// The banner line of a step's evaluation, after an empty line.
void Print_QVQDS_SimpleBanner(const QVQ_STEP* step);
// The banner, the SUMMARY with the verdict, and the Basic Requirements. detail is always 0.
void Print_QVQDS_Banner(const QVQ_STEP* step, int detail);

#endif
