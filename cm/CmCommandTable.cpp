// The negotiator's command table: which inbound class answers which transaction number.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cm/CmCleanMachine.h"
#include "cm/CmCollector.h"
#include "cm/CmCollectorTx.h"
#include "cm/CmFairShareTx.h"
#include "cm/CmPlaceholder.h"
#include "cm/CmPrioCmd.h"
#include "cm/CmQueryJobs.h"
#include "cm/CmQueryMachines.h"
#include "cm/CmReservationSync.h"
#include "cm/CmRunScheduler.h"
#include "cm/CmScheddReports.h"
#include "cm/CmUserCmdHold.h"
#include "cm/CmUserCmdRemove.h"
#include "cm/cm.h"
#include "qvapi/base/version.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/lib/GangMatrix.h"

namespace {

// One row of the table below. A row holds no command object, only constants that initialize()
// passes on to the command table unchanged.
struct Filling {
  int number;
  const char* name;
  // Two rows may hold the same pointer, as 31 and 147 do, because the driver is chosen by class
  // and not by number.
  CommandRun run;
};

// Turns a command class into a row by taking the address of CommandDriver's run for it. The class
// is named at compile time, so one that CommandDriver cannot drive fails the build here and not
// when the transaction arrives. A new command needs a row in the list and its header included
// above.
#define QV_CM_ENTRY(number, name, Class) \
  { number, name, &CommandDriver<Class>::run }

// In the order they are filled; 21 is filled twice (same name and class), 31 and 147 share a
// class, 19 and 23 share a name. 107 is the library's own class, which reports a matrix that
// could not be delivered to failedToSendGangSchedulingMatrix.
const Filling kFillings[] = {
    QV_CM_ENTRY(38, "Prio", PrioCommand),
    QV_CM_ENTRY(18, "QueryClusters", QueryClusters),
    QV_CM_ENTRY(31, "QueryJobs", QueryJobs),
    QV_CM_ENTRY(147, "QueryJobSchedd", QueryJobs),
    QV_CM_ENTRY(32, "QueryMachines", QueryMachines),
    QV_CM_ENTRY(150, "QueryGridframe", QueryGridframe),
    QV_CM_ENTRY(84, "Start", StartCommand),
    QV_CM_ENTRY(39, "Remove", RemoveCommand),
    QV_CM_ENTRY(40, "Hold", HoldCommand),
    QV_CM_ENTRY(41, "OrderUser", OrderUserCommand),
    QV_CM_ENTRY(42, "OrderJob", OrderJobCommand),
    QV_CM_ENTRY(14, "GetActiveScheddsCmd", GetActiveScheddsInboundTransaction),
    QV_CM_ENTRY(100, "QueryMatrix", QueryMatrixInboundTransaction),
    QV_CM_ENTRY(35, "ModifyJob", ModifyJobInboundTransaction),
    QV_CM_ENTRY(134, "RunScheduler", RunSchedulerInboundTransaction),
    QV_CM_ENTRY(95, "PreemptJob", PreemptJobInboundTransaction),
    QV_CM_ENTRY(82, "DaemonInfo", DaemonInfoInboundTransaction),
    QV_CM_ENTRY(143, "MoveJob", MoveJobInboundTransaction),
    QV_CM_ENTRY(7, "JobNew", JobNewCommand),
    QV_CM_ENTRY(13, "JobUpdate", JobUpdateCommand),
    QV_CM_ENTRY(9, "JobStarted", JobStartedCommand),
    QV_CM_ENTRY(11, "JobRejected", JobRejectedCommand),
    QV_CM_ENTRY(12, "JobVacated", JobVacatedCommand),
    QV_CM_ENTRY(8, "JobRemoved", JobRemovedCommand),
    QV_CM_ENTRY(10, "JobCompleted", JobCompletedCommand),
    QV_CM_ENTRY(22, "ScheddReset", ScheddResetCommand),
    QV_CM_ENTRY(21, "CleanMachCmd", CleanMachCommand),
    QV_CM_ENTRY(23, "ScheddInfo", ScheddInfoCommand),
    QV_CM_ENTRY(24, "ScheddShutdown", ScheddShutdownCommand),
    QV_CM_ENTRY(27, "StartdShutdown", StartdShutdownCommand),
    QV_CM_ENTRY(21, "CleanMachCmd", CleanMachCommand),
    QV_CM_ENTRY(20, "StartdInfo", StartdInfoInboundTransaction),
    QV_CM_ENTRY(19, "ScheddInfo", ScheddInfoInboundTransaction),
    QV_CM_ENTRY(93, "CkptUpdate", CmCkptUpdateInboundTransaction),
    QV_CM_ENTRY(120, "SendAllAdapters", SendAllAdaptersInboundTransaction),
    QV_CM_ENTRY(107, "CannotSendGangSchedulingMatrixCmd", CannotSendGangSchedulingMatrixIn),
    QV_CM_ENTRY(98, "PreemptedJob", JobPreemptedInboundTransaction),
    QV_CM_ENTRY(99, "ResumedJob", JobResumedInboundTransaction),
    QV_CM_ENTRY(108, "RequestMatrixCmd", RequestMatrixInboundTransaction),
    QV_CM_ENTRY(114, "StartingJob", JobStartingInboundTransaction),
    QV_CM_ENTRY(90, "StepLimitCmd", StepLimitInboundTransaction),
    QV_CM_ENTRY(119, "QueryClasses", QueryClassesInboundTransaction),
    QV_CM_ENTRY(123, "MakeReservation", MakeReservationInboundTransaction),
    QV_CM_ENTRY(124, "ChangeReservation", ChangeReservationInboundTransaction),
    QV_CM_ENTRY(125, "RemoveReservation", RemoveReservationInboundTransaction),
    QV_CM_ENTRY(126, "JobBind", JobBindInboundTransaction),
    QV_CM_ENTRY(127, "QueryReservations", QueryReservationsInboundTransaction),
    QV_CM_ENTRY(132, "ReservationSync", ReservationSyncInboundTransaction),
    QV_CM_ENTRY(153, "sendFairShareData", SendFairShareDataInboundTransaction),
    QV_CM_ENTRY(154, "QueryFairShare", QueryFairShareInboundTransaction),
    QV_CM_ENTRY(155, "FairShareOrder", FairShareOrderInboundTransaction),
};

}  // namespace

// Runs the base process initialization first, then answers the version option, and fills the table
// last. The base result is kept and returned at the end, so a failure reported there does not by
// itself keep the table from being filled.
int cm::initialize(int argc, char** argv) {
  int rc = QvNetProcess::initialize(argc, argv);
  answerVersionOption(argc, argv);
  // Entries are looked up by number, so a name may repeat: 19 and 23 are both "ScheddInfo". A
  // repeated number is set again by its later row. The two rows for 21 agree, so their order does
  // not matter; rows that differed would make it matter.
  for (const Filling& f : kFillings) commandTable().set(f.number, f.name, f.run);
  return rc;
}

// Counts rows, not distinct numbers: the second row for 21 makes it 51 for 50 transactions. It has
// to sit in this file, where the array and its size are visible.
int cm::TEST_fillingCount() { return static_cast<int>(sizeof kFillings / sizeof kFillings[0]); }
