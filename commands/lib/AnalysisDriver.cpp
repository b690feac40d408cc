#include "commands/lib/AnalysisDriver.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands/lib/AdmissionChecks.h"
#include "commands/lib/AnalysisReports.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/LongListing.h"
#include "commands/lib/PseudoAssign.h"
#include "commands/lib/ReservationChecks.h"
#include "commands/lib/ResourceChecks.h"
#include "commands/lib/StandardListing.h"
#include "commands/lib/SwitchAnalysis.h"
#include "qvapi/api/Query.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"

namespace {

const char* const kNegotiator = "Qorva_negotiator";
const char* const kSchedd = "Qorva_schedd";

// The data the first query needs: each job's schedd host and each step's identifier and state.
const int kActiveStepIds[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001, 40006,
                              40012, 23004, 42003, 40051, 40052, 40010, 40048};

void receiveError(const char* daemon, const char* host) {
  dprintfx(kMsgMask, 15, 112,
           "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName.c_str(),
           daemon, host);
}

[[noreturn]] void noJobStatus() {
  dprintfx(kMsgMask, 14, 3, "%1$s: There is currently no job status to report.\n", MyName.c_str());
  exit(0);
}

bool isWaiting(int state) { return state == STATE_IDLE || state == STATE_DEFERRED || state == STATE_NOTQUEUED; }

bool isActive(int state) {
  return state == STATE_PENDING || state == STATE_STARTING || state == STATE_RUNNING || state == STATE_RESUME_PENDING;
}

// The run policies the picture borrows, built from the configuration in force as the central
// manager builds them; released when the driver ends.
std::vector<QvRunpolicy*> g_policies;

QvRunpolicy* machinePolicy(const QvMachine* m) {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return nullptr;
  QvConfig* stanza = set->findStanza(m->name().c_str(), STANZA_MACHINE);
  ConfigDiags errors;
  QvRunpolicy* policy = QvRunpolicy::build(set->file(), stanza, errors);
  set->rel_ref("machinePolicy");
  if (policy != nullptr) g_policies.push_back(policy);
  return policy;
}

void readClusterSettings() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return;
  const QvCluster& c = set->cluster();
  scheduler_is_gang = c.sched_type() == SCHED_GANG ? 1 : 0;
  scheduler_is_backfill = c.sched_type() == SCHED_BACKFILL ? 1 : 0;
  scheduler_is_api = c.sched_type() == SCHED_API ? 1 : 0;
  qvq_preemption_value = static_cast<int>(c.preemption_support());
  qvq_vm_image_algorithm = c.vm_image_algorithm();
  qvq_wlm_enforced = c.wlm_active() ? 1 : 0;
  // The configuration set stays alive for the command's life (the command holds it); the
  // cluster record is read, never kept past the driver.
  qvq_cluster = &c;
  set->rel_ref("readClusterSettings");
}

// Which steps are active, under the schedd that holds them.
void collectActiveSteps() {
  QvQueryJobs q;
  if (q.setRequest(QUERY_ALL, nullptr, 0, 0) < 0) InternalErrors();
  q.specificationVector().assign(std::begin(kActiveStepIds), std::end(kActiveStepIds));
  int count = 0, err = 0;
  Element* e = nullptr;
  {
    NullPrinterScope quiet;
    e = q.getObjs(QUERY_CM, qvq_active_cm.c_str(), &count, &err);
  }
  if (e == nullptr && err < 0 && err != QUERY_NOTHING) {
    receiveError(kNegotiator, qvq_active_cm.c_str());
    exit(1);
  }
  if (e == nullptr || count <= 0) noJobStatus();
  for (int n = 0; n < count && e != nullptr; n++, e = q.nextObj()) {
    Job* job = dynamic_cast<Job*>(e);
    if (job == nullptr) continue;
    QVQ_JOB* tree = Create_QVQ_JOB(job);
    for (int i = 0; i < tree->step_count && tree->steps[i] != nullptr; i++) {
      QVQ_STEP* s = tree->steps[i];
      if (isActive(s->state) && tree->schedd_host != nullptr)
        AddStepTo_QVQ_ScheddMachines(procId_to_procName(s).c_str(), tree->schedd_host);
    }
    Free_QVQ_JOB(tree);
    delete tree;
  }
  q.freeObjs();
}

// The active steps in detail from their schedds, kept in global_active_jobsteps.
void fetchActiveSteps() {
  for (const QVQ_SCHEDD_MACHINE& sm : qvq_schedd_machines) {
    QvQueryJobs q;
    if (q.setRequest(QUERY_ALL, nullptr, 0, 0) < 0) InternalErrors();
    int count = 0, err = 0;
    Element* e = nullptr;
    {
      NullPrinterScope quiet;
      e = q.getObjs(QUERY_SCHEDD, sm.schedd_host.c_str(), &count, &err);
    }
    if (e == nullptr && err < 0 && err != QUERY_NOTHING) {
      receiveError(kSchedd, sm.schedd_host.c_str());
      exit(1);
    }
    if (e == nullptr || count <= 0) continue;
    for (int n = 0; n < count && e != nullptr; n++, e = q.nextObj()) {
      Job* job = dynamic_cast<Job*>(e);
      if (job == nullptr) continue;
      QVQ_JOB* tree = Create_QVQ_JOB(job);
      // The active steps leave the tree (the rest close up behind them), so that freeing the
      // job frees every other step and leaves these alive.
      int kept = 0;
      for (int i = 0; i < tree->step_count && tree->steps[i] != nullptr; i++) {
        QVQ_STEP* s = tree->steps[i];
        const string id = procId_to_procName(s);
        bool active = false;
        for (const string& a : sm.step_ids) active = active || a == id;
        if (active) {
          s->job = nullptr;
          global_active_jobsteps.push_back(
              QVQ_ACTIVE_JOBSTEP{id, string(tree->owner != nullptr ? tree->owner : ""), s});
        } else {
          tree->steps[kept++] = s;
        }
      }
      for (int i = kept; i < tree->step_count; i++) tree->steps[i] = nullptr;
      Free_QVQ_JOB(tree);
      delete tree;
    }
    q.freeObjs();
  }
  qvq_schedd_machines.clear();
}

// The host list, copies of the named machines, each taken once.
void buildHostList() {
  if (qvq_host_list.empty()) {
    hostlist_machines = cluster_all_machines;
    hostlist_machines_are_copies = 0;
    return;
  }
  hostlist_machines_are_copies = 1;
  for (const string& name : qvq_host_list) {
    QVQ_MACH_INFO* m = find_qvq_mach_info(name.c_str(), &cluster_all_machines);
    if (m == nullptr) {
      dprintfx(kMsgMask, 14, 577,
               "%1$s: 2512-425 Machine \"%2$s\" specified in the host list is not known to the Central Manager. "
               "Ignored.\n",
               MyName.c_str(), name.c_str());
      continue;
    }
    if (find_qvq_mach_info(m->machine->name().c_str(), &hostlist_machines) != nullptr) continue;
    hostlist_machines.push_back(CopyMachInfo(*m, static_cast<int>(hostlist_machines.size())));
  }
  if (hostlist_machines.empty()) {
    dprintfx(kMsgMask, 14, 578,
             "%1$s: 2512-426 None of the machines in the specified host list is known to the Central Manager.\n",
             MyName.c_str());
    AbortQuery();
  }
}

// The machine picture from the machine query q (which must outlive the analysis).
void buildPicture(QvQueryMachines& q) {
  cluster_floating_resources = GetClusterFloatingResources();
  if (q.setRequest(QUERY_ALL, nullptr, 0, 0) < 0) InternalErrors();
  int count = 0, err = 0;
  Element* e = nullptr;
  {
    NullPrinterScope quiet;
    e = q.getObjs(QUERY_CM, qvq_active_cm.c_str(), &count, &err);
  }
  if (e == nullptr && err < 0 && err != QUERY_NOTHING) {
    receiveError(kNegotiator, qvq_active_cm.c_str());
    exit(1);
  }
  if (e == nullptr || count <= 0) {
    dprintfx(kMsgMask, 7, 33, "%1$s: 2512-177 Unable to obtain machine status information from the central manager.\n",
             MyName.c_str());
    exit(1);
  }
  for (int n = 0; n < count && e != nullptr; n++, e = q.nextObj()) {
    auto* m = dynamic_cast<QvMachine*>(e);
    if (m == nullptr) continue;
    auto* info = new QVQ_MACH_INFO();
    info->index = static_cast<int>(cluster_all_machines.size());
    info->machine = m;
    info->config = machinePolicy(m);
    info->runs_startd = m->startdRunsHere() != 0 && m->submitOnly() == 0 ? 1 : 0;
    info->consumable_resources = GetMachineConsumableResources(m);
    cluster_all_machines.push_back(info);
  }
  // The fabric table comes from every machine before any adapter is placed on a fabric.
  BuildFabricTable();
  for (QVQ_MACH_INFO* info : cluster_all_machines) {
    info->switch_adapters = GetSwitchAdapterInfo(info->machine);
    info->multilink_adapters = GetMultilinkAdapterInfo(info->machine);
    info->non_switch_adapters = GetNonSwitchAdapterInfo(info->machine);
  }
  AddActiveJobStepsInfoToMachines();
  ComputeConfigAvailableInitiators();
  buildHostList();
  SetUpSwitchNames();
  TotalHostListConsumableResources();
  global_vec_qvqds_reservation = GetAdvanceReservationInfo();
}

// The requirement lists a step's checks and placement share.
struct StepRequirements {
  std::unique_ptr<QvqReqList> node, floating, machine;
};

// The checks of one waiting step, in the negotiator's order; the result of the first that
// does not pass, else kPassed. The requirement lists are left in reqs.
int runChecks(QVQ_STEP* step, StepRequirements& reqs) {
  int rc = NegotiatorFlagCheck(step);
  if (rc == kExplained || rc == kUndecided) return rc;
  has_pre_vesperine_css0_or_sn_single_requirement =
      is_cs2a_vesperine == 0 ? StepHas_css0_or_sn_single_Requirement(step) : 0;
  if (step->q_sysprio < sysprio_threshold) {
    Print_QVQDS_SimpleBanner(step);
    dprintfx(kMsgMask, 14, 636,
             "The job step can not be run because its q_sysprio value is below %1$d, the threshold specified by the "
             "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
             sysprio_threshold);
    return kExplained;
  }
  const bool hasSwitch = StepHasSwitchRequirement(step) != 0;
  const bool hasMultilink = StepHasMultilinkRequirement(step) != 0;
  if ((hasSwitch || hasMultilink) && cluster_swf_count == 0) {
    Print_QVQDS_Banner(step, 0);
    NewLine();
    dprintfx(kMsgMask, 14, 400,
             "Job step has switch adapter requirements. However, switch adapters are not defined on any target "
             "machines.\n");
    return kExplained;
  }
  Set_QVQDS_MessageBuffers(step);
  if (step->node_count > 1) qsort(step->nodes, step->node_count, sizeof(step->nodes[0]), Comp_QVQ_NODE);
  std::unique_ptr<QvqReqList>& nodeReqs = reqs.node;
  std::unique_ptr<QvqReqList>& floatingReqs = reqs.floating;
  std::unique_ptr<QvqReqList>& machineReqs = reqs.machine;
  CreateNodeConsResRequirements(step, &nodeReqs);
  CreateTaskConsResRequirements(step, nodeReqs.get(), &floatingReqs, &machineReqs);
  const int minTasks = MinRequiredInitiators(step);
  int (*const plain[])(const QVQ_STEP*) = {ExecDirectoryCheck, ImageSizeCheck, BasicReservationCheck,
                                           BasicReservationCheck2};
  rc = GlobalNodeResRequirementCheck(step, nodeReqs.get());
  if (rc == kExplained || rc == kUndecided) return rc;
  rc = FloatingResRequirementCheck(step, floatingReqs.get(), minTasks);
  if (rc == kExplained || rc == kUndecided) return rc;
  for (auto check : plain) {
    rc = check(step);
    if (rc == kExplained || rc == kUndecided) return rc;
  }
  rc = BasicMachineResRequirementCheck(step, machineReqs.get(), minTasks);
  if (rc == kExplained || rc == kUndecided) return rc;
  std::vector<int (*)(const QVQ_STEP*)> adapterChecks = {AdapterRequirementCheck1, AdapterRequirementCheck2};
  if (hasSwitch) adapterChecks.push_back(AdapterRequirementCheck3);
  for (auto check : adapterChecks) {
    rc = check(step);
    if (rc == kExplained || rc == kUndecided) return rc;
  }
  std::vector<int (*)(const QVQ_STEP*)> later = {ClassGroupUserCheck, StartExprCheck};
  if (scheduler_is_gang != 0 || scheduler_is_backfill != 0) {
    later.push_back(MaxTotalTasksChecks);
    later.push_back(StartClassCheck);
  }
  if (step->step_type == 1)
    later.push_back(ParallelStepRequirementCheck);
  else if (step->step_type == 2)
    later.push_back(PVM3StepRequirementCheck);
  else
    later.push_back(SerialStepRequirementCheck);
  later.push_back(MachineAvailabilityCheck);
  later.push_back(CheckMachineForWLMLimit);
  for (auto check : later) {
    rc = check(step);
    if (rc == kExplained || rc == kUndecided) return rc;
  }
  return kPassed;
}

// One pseudo-assignment of the step on fabric's machine list with the adapter requirement
// (null without switch requirements): 1 placed, 0 not, -1 undecided. A blocked step gets its
// blocking records first, and every copy of the picture takes them over.
int assignOn(QVQ_STEP* step, const StepRequirements& reqs, int fabric, QvqMachList* machines,
             const REQ_SW_ADAPTER* adapter) {
  if (StepIsBlocked(step)) {
    if (CreateBlockingRecords(step) < 0 || Update_hostlist_fabricn_hostlist_machines() < 0) return -1;
    return PseudoAssignBlockingStep(step, fabric, reqs.node.get(), reqs.machine.get(), machines, adapter);
  }
  return PseudoAssignNonBlockingStep(step, fabric, reqs.node.get(), reqs.machine.get(), machines, adapter);
}

int successReport(const QVQ_STEP* step) {
  if (StepIsBlocked(step))
    Print_QVQDS_BlockingSuccessReport(step);
  else
    Print_QVQDS_NonBlockingSuccessReport(step);
  return kExplained;
}

int failReport(const QVQ_STEP* step) {
  if (StepIsBlocked(step))
    Print_QVQDS_BlockingFailReport(step);
  else
    Print_QVQDS_NonBlockingFailReport(step);
  return kPassed;
}

bool fabricIsEmpty(int fabric) {
  const QvqMachList* list = FabricMachines(fabric);
  return list == nullptr || list->empty();
}

// The placement of a step with switch or multilink requirements, fabric by fabric.
int placeOnFabrics(QVQ_STEP* step, const StepRequirements& reqs) {
  REQ_SW_ADAPTER_INFO info{};
  if (ComputeSwitchRequirements(step, &info) < 0) return kUndecided;
  const bool striped = StepHasStripedAdapterReq(&info) != 0;
  REQ_SW_ADAPTER req{};
  if (ComputeNonStripedAdapterRequirements(&info, &req) < 0) return kUndecided;
  const bool blocked = StepIsBlocked(step);
  if (has_pre_vesperine_css0_or_sn_single_requirement == 1) {
    // Such a requirement can only be met on the fabric whose real network id is 0.
    const int w = Virtual_NID(0);
    if (w < 0) return kUndecided;
    if (fabricIsEmpty(w)) {
      dprintfx(kMsgMask, 14, 742,
               "Job step has adapter network requirements for switch fabric number %1$llu that can not be "
               "satisfied.\n",
               0ULL);
      if (!qvq_host_list.empty())
        dprintfx(kMsgMask, 14, 743,
                 "No machine in the specified host list is connected to switch fabric number %1$llu:\n", 0ULL);
      else
        dprintfx(kMsgMask, 14, 744, "No machine in the Qorvane cluster is connected to switch fabric number %1$llu:\n",
                 0ULL);
      return kPassed;
    }
    const int placed = assignOn(step, reqs, w, FabricMachines(w), &req);
    if (placed < 0) return kUndecided;
    if (placed == 1) return successReport(step);
    if (blocked)
      Print_QVQDS_BlockingFabricZeroFailReport(step);
    else
      Print_QVQDS_NonBlockingFabricZeroFailReport(step);
    return kPassed;
  }
  bool taken = false;
  for (int f = 0; f < cluster_swf_count && !taken; f++) {
    if (fabricIsEmpty(f)) continue;
    const int placed = assignOn(step, reqs, f, FabricMachines(f), &req);
    if (placed < 0) return kUndecided;
    taken = placed == 1;
  }
  if (!taken) return failReport(step);
  if (!striped || is_cs2a_vesperine == 0) return successReport(step);
  // A striped step needs its striped windows on every fabric.
  req = REQ_SW_ADAPTER{};
  if (ComputeStripedAdapterRequirements(&info, &req) < 0) return kUndecided;
  Set_QVQDS_MessageBuffers(step);
  for (int f = 0; f < cluster_swf_count; f++) {
    if (fabricIsEmpty(f)) {
      Show_No_Connection_To_Fabric(step, f);
      return kExplained;
    }
    const int placed = assignOn(step, reqs, f, FabricMachines(f), &req);
    if (placed < 0) return kUndecided;
    if (placed == 0) {
      if (blocked)
        Print_QVQDS_StripedBlockingFailReport(step, f);
      else
        Print_QVQDS_StripedNonBlockingFailReport(step, f);
      return kPassed;
    }
  }
  Print_QVQDS_StripedAnalysisSuccessReport(step);
  return kExplained;
}

// The trial placement of a step that passed every check and its report: kExplained after a
// success report, kPassed after a fail report (the negotiator's text then follows under its
// own banner), kUndecided when it could not be made. Without switch or multilink requirements
// the host list stands as fabric 0.
int placeStep(QVQ_STEP* step, const StepRequirements& reqs) {
  if (StepHasSwitchRequirement(step) != 0 || StepHasMultilinkRequirement(step) != 0) return placeOnFabrics(step, reqs);
  const int placed = assignOn(step, reqs, 0, &hostlist_machines, nullptr);
  if (placed < 0) return kUndecided;
  return placed == 1 ? successReport(step) : failReport(step);
}

}  // namespace

void AbortQuery() {
  dprintfx(kMsgMask, 14, 575,
           "%1$s: 2512-281 This operation did not terminate normally since a severe error had been detected.\n",
           MyName.c_str());
  exit(1);
}

void Print_QVQDS_BasicSuccessReport(const QVQ_STEP* step) {
  Print_QVQDS_SimpleBanner(step);
  if (step == nullptr) return;
  if (step->step != nullptr && !step->step->negotiatorMessage.empty()) {
    dprintfx(kMsgMask, "%s", step->step->negotiatorMessage.c_str());
    return;
  }
  dprintfx(kMsgMask, 14, 285, "SUMMARY\n");
  NewLine();
  if (step->schedule_result != nullptr) {
    const string report = step->schedule_result->getReport();
    if (!report.empty()) {
      dprintfx(kMsgMask, "%s\n", report.c_str());
      return;
    }
  }
  if (qvq_host_list.size() == 1)
    dprintfx(kMsgMask, 14, 525,
             "The machine in the specified host list has sufficient resources to run this job step.\n");
  else if (!qvq_host_list.empty())
    dprintfx(kMsgMask, 14, 524,
             "The machines in the specified host list have sufficient resources to run this job step.\n");
  else
    dprintfx(kMsgMask, 14, 286, "This Qorvane cluster has sufficient resources to run this job step.\n");
  dprintfx(kMsgMask, 14, 287,
           "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
           "time.\n");
}

int AnalyseStep(QVQ_STEP* step, Job* job) {
  if (step == nullptr) return kUndecided;
  DisplayStepLong(4, step, QVQ_ANALYSIS, job);
  if (!isWaiting(step->state)) {
    ShowNonWaitingDiag(step);
    return kExplained;
  }
  if (step->state == STATE_DEFERRED) {
    ShowDeferredDiag(step);
    return kExplained;
  }
  if (scheduler_is_api != 0) {
    NewLine();
    dprintfx(kMsgMask, 14, 683,
             "The configuration keyword SCHEDULER_TYPE is set to API. qvq -s analysis may not be able to provide valid "
             "diagnostic information when an External Scheduler is used.\n");
    NewLine();
  }
  StepRequirements reqs;
  int rc = runChecks(step, reqs);
  // Every check passed: the placement decides. Its success report already shows the
  // negotiator's text when there is one, so the text is not repeated after it.
  bool successReport = false;
  if (rc == kPassed) {
    rc = placeStep(step, reqs);
    successReport = rc == kExplained;
  }
  if (rc == kUndecided) {
    ShowErrorDiag(step);
    return rc;
  }
  // The negotiator's own text follows the explanation; after a fail report under its own
  // banner.
  if (!successReport && step->step != nullptr && !step->step->negotiatorMessage.empty()) {
    if (rc == kPassed) Print_QVQDS_SimpleBanner(step);
    dprintfx(kMsgMask, "%s", step->step->negotiatorMessage.c_str());
  }
  return rc;
}

void Process_QVQDS_Query(char** jobList, int jobCount, char** stepList, int stepCount) {
  readClusterSettings();
  collectActiveSteps();
  fetchActiveSteps();
  // The machine query owns the QvMachine records the picture borrows: it lives until the
  // last step has been analysed and the picture has been reset.
  auto machines = std::make_unique<QvQueryMachines>();
  buildPicture(*machines);

  QvQueryJobs q;
  if (jobCount > 0 && q.setRequest(QUERY_JOBID, jobList, 0, 0) < 0) InternalErrors();
  if (stepCount > 0 && q.setRequest(QUERY_STEPID, stepList, 0, 0) < 0) InternalErrors();
  q.setRefreshClassAtMax(true);
  int count = 0, err = 0;
  Element* e = nullptr;
  {
    NullPrinterScope quiet;
    e = q.getObjs(QUERY_CM, qvq_active_cm.c_str(), &count, &err);
  }
  if (e == nullptr && err < 0 && err != QUERY_NOTHING) {
    receiveError(kNegotiator, qvq_active_cm.c_str());
    exit(1);
  }
  if (e == nullptr || count <= 0) noJobStatus();
  for (int n = 0; n < count && e != nullptr; n++, e = q.nextObj()) {
    Job* job = dynamic_cast<Job*>(e);
    if (job == nullptr) continue;
    QVQ_JOB* tree = Create_QVQ_JOB(job);
    for (int i = 0; i < tree->step_count && tree->steps[i] != nullptr; i++) {
      AnalyseStep(tree->steps[i], job);
      Free_QVQDS_MessageBuffers(tree->steps[i]);
    }
    Free_QVQ_JOB(tree);
    delete tree;
  }
  q.freeObjs();
  ResetAnalysisPicture();
  for (QvRunpolicy* p : g_policies) p->rel_ref("machinePolicy");
  g_policies.clear();
  machines.reset();
}
