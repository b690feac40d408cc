// The negotiator's command table: one row per transaction it answers, with its number, the
// name it is traced under and the class that serves it. cm::initCommandTable fills it.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cm/core/CmCleanMachine.h"
#include "cm/core/CmCollector.h"
#include "cm/core/CmCollectorTx.h"
#include "cm/core/CmDaemonInfo.h"
#include "cm/core/CmCkptUpdate.h"
#include "cm/core/CmFairShareTx.h"
#include "cm/core/CmModifyCmd.h"
#include "cm/core/CmMoveCmd.h"
#include "cm/core/CmOrderCmd.h"
#include "cm/core/CmPreemptCmd.h"
#include "cm/core/CmPrioCmd.h"
#include "cm/core/CmQueryClasses.h"
#include "cm/core/CmQueryGridframe.h"
#include "cm/core/CmQueryJobs.h"
#include "cm/core/CmQueryMachines.h"
#include "cm/core/CmRunScheduler.h"
#include "cm/core/CmScheddReports.h"
#include "cm/core/CmStartCmd.h"
#include "cm/core/CmStepLimit.h"
#include "cm/core/CmUserCmdHold.h"
#include "cm/core/CmUserCmdRemove.h"
#include "cm/core/cm.h"
#include "qvapi/base/version.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/lib/GangMatrix.h"
#include "qvapi/transaction/lib/LibraryHooks.h"
#include "qvapi/transaction/lib/BinaryControl.h"

namespace {

// Core's rows, in the order they are filled; 21 is filled twice (same name and class), 31 and
// 147 share a class, 19 and 23 share a name. The gang matrix and reservation rows are the
// layers' (cm/CmAssembly.cpp), filled after these.
const CommandRow kRows[] = {
    QV_COMMAND(tx::Prio, "Prio", PrioCommand),
    QV_COMMAND(tx::QueryClusters, "QueryClusters", QueryClusters),
    QV_COMMAND(tx::QueryJobs, "QueryJobs", QueryJobs),
    QV_COMMAND(tx::QueryJobSchedd, "QueryJobSchedd", QueryJobs),
    QV_COMMAND(tx::QueryMachines, "QueryMachines", QueryMachines),
    QV_COMMAND(tx::QueryGridframe, "QueryGridframe", QueryGridframe),
    QV_COMMAND(tx::Start, "Start", StartCommand),
    QV_COMMAND(tx::Remove, "Remove", RemoveCommand),
    QV_COMMAND(tx::Hold, "Hold", HoldCommand),
    QV_COMMAND(tx::OrderUser, "OrderUser", OrderUserCommand),
    QV_COMMAND(tx::OrderJob, "OrderJob", OrderJobCommand),
    QV_COMMAND(tx::GetActiveScheddsCmd, "GetActiveScheddsCmd", GetActiveScheddsInboundTransaction),
    QV_COMMAND(tx::ModifyJob, "ModifyJob", ModifyJobInboundTransaction),
    QV_COMMAND(tx::RunScheduler, "RunScheduler", RunSchedulerInboundTransaction),
    QV_COMMAND(tx::PreemptJob, "PreemptJob", PreemptJobInboundTransaction),
    QV_COMMAND(tx::DaemonInfo, "DaemonInfo", DaemonInfoInboundTransaction),
    QV_COMMAND(tx::MoveJob, "MoveJob", MoveJobInboundTransaction),
    QV_COMMAND(tx::JobNew, "JobNew", JobNewCommand),
    QV_COMMAND(tx::JobUpdate, "JobUpdate", JobUpdateCommand),
    QV_COMMAND(tx::JobStarted, "JobStarted", JobStartedCommand),
    QV_COMMAND(tx::JobRejected, "JobRejected", JobRejectedCommand),
    QV_COMMAND(tx::JobVacated, "JobVacated", JobVacatedCommand),
    QV_COMMAND(tx::JobRemoved, "JobRemoved", JobRemovedCommand),
    QV_COMMAND(tx::JobCompleted, "JobCompleted", JobCompletedCommand),
    QV_COMMAND(tx::ScheddReset, "ScheddReset", ScheddResetCommand),
    QV_COMMAND(tx::CleanMachCmd, "CleanMachCmd", CleanMachCommand),
    QV_COMMAND(tx::ScheddInfoCommand, "ScheddInfo", ScheddInfoCommand),
    QV_COMMAND(tx::ScheddShutdown, "ScheddShutdown", ScheddShutdownCommand),
    QV_COMMAND(tx::StartdShutdown, "StartdShutdown", StartdShutdownCommand),
    QV_COMMAND(tx::CleanMachCmd, "CleanMachCmd", CleanMachCommand),
    QV_COMMAND(tx::StartdInfo, "StartdInfo", StartdInfoInboundTransaction),
    QV_COMMAND(tx::ScheddInfo, "ScheddInfo", ScheddInfoInboundTransaction),
    QV_COMMAND(tx::CkptUpdate, "CkptUpdate", CmCkptUpdateInboundTransaction),
    QV_COMMAND(tx::SendAllAdapters, "SendAllAdapters", SendAllAdaptersInboundTransaction),
    QV_COMMAND(tx::PreemptedJob, "PreemptedJob", JobPreemptedInboundTransaction),
    QV_COMMAND(tx::ResumedJob, "ResumedJob", JobResumedInboundTransaction),
    QV_COMMAND(tx::StartingJob, "StartingJob", JobStartingInboundTransaction),
    QV_COMMAND(tx::StepLimitCmd, "StepLimitCmd", StepLimitInboundTransaction),
    QV_COMMAND(tx::QueryClasses, "QueryClasses", QueryClassesInboundTransaction),
    QV_COMMAND(tx::sendFairShareData, "sendFairShareData", SendFairShareDataInboundTransaction),
    QV_COMMAND(tx::QueryFairShare, "QueryFairShare", QueryFairShareInboundTransaction),
    QV_COMMAND(tx::FairShareOrder, "FairShareOrder", FairShareOrderInboundTransaction),
};

}  // namespace

// Runs the base class's start-up first and keeps its result. The version option is looked at
// whatever that result was, and it has no influence on the value returned, so a caller sees
// exactly the base class's success or failure.
int cm::initialize(int argc, char** argv) {
  int rc = QvNetProcess::initialize(argc, argv);
  answerVersionOption(argc, argv);
  return rc;
}

// Fills the table in a fixed order: core's rows, the rows of the layers above core, then the log
// switches. The library hook comes last. A new core transaction needs only a row in kRows, since
// its length is taken from the array itself. A layer's transaction belongs in layers_.rows, which
// must be complete before this runs, because rows added later are not picked up here.
void cm::initCommandTable() {
  commandTable().fill(kRows);
  // Core can run without layers, and then there is nothing to add. The layer rows are in a
  // container whose size is known only at run time, so pointer and count are passed separately,
  // the count as an int.
  if (!layers_.rows.empty()) commandTable().fill(layers_.rows.data(), static_cast<int>(layers_.rows.size()));
  installLogSwitches();  // the master's 111 and 112
  // A master's report of a matrix it could not deliver (107) reaches the gang scheduler.
  LibraryHooks hooks;
  // The lambda captures nothing and looks up cm::thecm each time it is called. The hook can
  // therefore be installed before that pointer is set, and a report that comes in while it is null
  // is dropped instead of being followed through a null pointer.
  hooks.failedToSendGangSchedulingMatrix = [](int64_t id) {
    // The id arrives as a 64-bit integer and is passed on as a long, which keeps every value where
    // long has 64 bits.
    if (cm::thecm != nullptr) cm::thecm->failedToSendGangSchedulingMatrix(static_cast<long>(id));
  };
  // The local hooks object is handed over only once its member is set. Any further hook has to be
  // assigned above this call.
  setLibraryHooks(hooks);
}

// Counts rows filled, not distinct transaction numbers. kRows has 42 rows, and CleanMachCmd stands
// in two of them and counts twice; with 3 layer rows the result is 45. The log switches 111 and
// 112 are not included, as they come from neither source. The division gives the number of array
// elements, so the count follows kRows when a row is added or removed.
int cm::TEST_fillingCount() const { return static_cast<int>(sizeof kRows / sizeof kRows[0] + layers_.rows.size()); }
