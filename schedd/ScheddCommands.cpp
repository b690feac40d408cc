/*
 * Binds the numbers of the transactions other daemons and commands send to the schedd to the
 * handler classes that answer them. The array is plain constant data, its length is worked out
 * next to it, and QmDaemon::initCommandTable hands both to the daemon's command table, which has
 * none of these rows until that call. From then on a request's number selects a row, and the row's
 * class does the work in its do_command, mostly by calling back into the one QmDaemon. The handler
 * headers are included because each row names its class.
 */
#include "schedd/ScheddCommands.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/CommandDriver.h"
#include "schedd/CopyOutputFiles.h"
#include "schedd/ClearJobQueueKeyInbound.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteCkptUpdate.h"
#include "schedd/RemoteCmdInbound.h"
#include "schedd/RemoteJobInbound.h"
#include "schedd/RemoteQueries.h"
#include "schedd/RemoteReturnInbound.h"
#include "schedd/RemoveMovedJobInbound.h"
#include "schedd/ScheddAcctUpdate.h"
#include "schedd/ScheddCkpt.h"
#include "schedd/ScheddCmOrders.h"
#include "schedd/ScheddControl.h"
#include "schedd/ScheddDaemonInfo.h"
#include "schedd/ScheddExecInbound.h"
#include "schedd/ScheddFairShare.h"
#include "schedd/ScheddHistoryCommands.h"
#include "schedd/ScheddJobCheck.h"
#include "schedd/ScheddModify.h"
#include "schedd/ScheddMoveJob.h"
#include "schedd/ScheddQuery.h"
#include "schedd/ScheddRemoteMail.h"
#include "schedd/ScheddReservationSync.h"
#include "schedd/ScheddRemoteCmdInbound.h"
#include "schedd/ScheddReservations.h"
#include "schedd/ScheddStepOrders.h"
#include "schedd/StatusUpdateInboundTransaction.h"
#include "qvapi/transaction/lib/BinaryControl.h"

// A row holds no rule about who may send the order: that check belongs to the handler class, as in
// CMnotifyInboundTransaction::commandFilter, so a new row needs a class that brings its own. Two
// numbers may share a class: JobArrived and SubmitJob both run JobArrivedInboundTransaction, which
// is why the number must stay available to tell them apart. SendAllJobs and EnableNegotiatorQueue
// belong together, since the first blocks the negotiator queue and the second unblocks it. The
// quoted name can differ from the constant, as with tx::Control and "Purge", so search a trace for
// the quoted one.
const CommandRow kScheddCommands[] = {
    QV_COMMAND(tx::MachineDown, "MachineFailure", MachineFailureInboundTransaction),
    QV_COMMAND(tx::JobStart, "JobStart", JobStartInboundTransaction),
    QV_COMMAND(tx::JobFlags, "JobFlags", JobFlagsInboundTransaction),
    QV_COMMAND(tx::JobPrio, "JobPrio", JobPrioInboundTransaction),
    QV_COMMAND(tx::JobRemove, "JobRemove", JobRemoveInboundTransaction),
    QV_COMMAND(tx::SendAllJobs, "SendAllJobs", SendAllJobsInboundTransaction),
    QV_COMMAND(tx::GetJobid, "GetJobid", GetJobidInboundTransaction),
    QV_COMMAND(tx::QueryJobs, "Query", QueryInboundTransaction),
    QV_COMMAND(tx::JobArrived, "JobArrived", JobArrivedInboundTransaction),
    QV_COMMAND(tx::SubmitJob, "SubmitJob", JobArrivedInboundTransaction),
    QV_COMMAND(tx::ModifyJob, "JobModify", JobModifyInboundTransaction),
    QV_COMMAND(tx::Drain, "DrainSchedd", DrainInboundTransaction),
    QV_COMMAND(tx::Resume, "ResumeSchedd", ResumeInboundTransaction),
    QV_COMMAND(tx::Flush, "FlushSchedd", FlushInboundTransaction),
    QV_COMMAND(tx::GetHistory, "GetHistory", GetHistoryInboundTransaction),
    QV_COMMAND(tx::CopyOutputFilesCmd, "CopyOutputFilesCmd", CopyOutputFilesInboundTx),
    QV_COMMAND(tx::SendExecutable, "SendExecutable", SendExecutableInboundTransaction),
    QV_COMMAND(tx::AcctUpdate, "AcctUpdate", AcctUpdateInboundTransaction),
    QV_COMMAND(tx::JobStatus, "JobStatus", StatusUpdateInboundTransaction),
    QV_COMMAND(tx::JobNotRun, "JobNotRun", JobNotrunInboundTransaction),
    QV_COMMAND(tx::CMnotify, "CM_Notify", CMnotifyInboundTransaction),
    QV_COMMAND(tx::Control, "Purge", ControlInboundTransaction),
    QV_COMMAND(tx::JobCheck, "JobCheck", JobCheckInboundTransaction),
    QV_COMMAND(tx::SendCredentials, "SendCredentials", SendCredentialsInboundTransaction),
    QV_COMMAND(tx::DaemonInfo, "DaemonInfo", DaemonInfoInboundTransaction),
    QV_COMMAND(tx::SendJobStepCmd, "SendJobStep", SendJobStepInboundTransaction),
    QV_COMMAND(tx::CompleteJob, "CompleteJob", CompleteJobInboundTransaction),
    QV_COMMAND(tx::CkptUpdate, "CkptUpdate", ScheddCkptUpdateInboundTransaction),
    QV_COMMAND(tx::CkptOrder, "CkptOrder", ScheddCkptOrderInboundTransaction),
    QV_COMMAND(tx::PreemptJob, "JobPreempt", JobPreemptInboundTransaction),
    QV_COMMAND(tx::JobResume, "JobResume", JobResumeInboundTransaction),
    QV_COMMAND(tx::ControlAccounting, "ControlAccounting", ControlAccountingCommand),
    QV_COMMAND(tx::SendJobObject, "SendJobObject", SendJobObjectInboundTransaction),
    QV_COMMAND(tx::EnableNegotiatorQueue, "EnableNegotiatorQueue", EnableNegotiatorQueueInboundTransaction),
    QV_COMMAND(tx::MakeReservationCmd, "MakeReservationCmd", MakeReservationInboundTransaction),
    QV_COMMAND(tx::ChangeReservation, "ChangeReservationCmd", ChangeReservationInboundTransaction),
    QV_COMMAND(tx::RemoveReservation, "RemoveReservationCmd", RemoveReservationInboundTransaction),
    QV_COMMAND(tx::JobBind, "JobBindCmd", JobBindInboundTransaction),
    QV_COMMAND(tx::SendAllReservationsCmd, "SendAllReservationsCmd", SendAllReservationsInboundTransaction),
    QV_COMMAND(tx::JobTerminate, "JobTerminate", JobTerminateInboundTransaction),
    QV_COMMAND(tx::RemoteCmd, "RemoteCmd", RemoteCmdInboundTransaction),
    QV_COMMAND(tx::RemoteReturnCmd, "RemoteReturnCmd", RemoteReturnInboundTransaction),
    QV_COMMAND(tx::RemoteJobCmd, "RemoteJobCmd", RemoteJobInboundTransaction),
    QV_COMMAND(tx::ForwardRemoteJobCmd, "ForwardRemoteJobCmd", ForwardRemoteJobInboundTransaction),
    QV_COMMAND(tx::RemoteMailCmd, "RemoteMailCmd", RemoteMailInboundTransaction),
    QV_COMMAND(tx::QueryMClusterCmd, "QueryMClusterCmd", QueryMClusterCmdInboundTransaction),
    QV_COMMAND(tx::ScheddRemoteCmd, "ScheddRemoteCmd", ScheddRemoteCmdInboundTransaction),
    QV_COMMAND(tx::MoveJob, "MoveJobCmd", MoveJobInboundTransaction),
    QV_COMMAND(tx::RemoveMovedJobCmd, "RemoveMovedJobCmd", RemoveMovedJobInboundTransaction),
    QV_COMMAND(tx::ControlReservationAccounting, "ControlReservationAccounting", ControlReservationAccountingCommand),
    QV_COMMAND(tx::RemoteCkptUpdate, "RemoteCkptUpdate", ScheddRemoteCkptUpdateInboundTransaction),
    QV_COMMAND(tx::RemoveDuplicateRemoteJobCmd, "RemoveDuplicateRemoteJobCmd",
               RemoveDuplicateRemoteJobInboundTransaction),
    QV_COMMAND(tx::ForwardMailCmd, "ForwardMailCmd", ForwardMailInboundTransaction),
    QV_COMMAND(tx::ClearJobQueueKeyCmd, "ClearJobQueueKeyCmd", ClearJobQueueKeyInboundTransaction),
    QV_COMMAND(tx::FairShareOrder, "FairShareOrderCmd", FairShareOrderInboundTransaction),
};
// Computed here because the header declares the array without a bound, so sizeof cannot be applied
// to it in other sources. The division follows the rows by itself: three rows of 24 bytes would
// give 72 / 24 = 3. The cast turns the unsigned size_t result into the declared int.
const int kScheddCommandCount = static_cast<int>(sizeof kScheddCommands / sizeof kScheddCommands[0]);

// Passes the rows as a pointer and a count, so adding a transaction takes a new row above and no
// change here. The array has static storage and stays valid for the life of the process. The log
// switches are installed by a separate call because they have no rows in the array; dropping that
// call would leave them out even though the fill succeeded.
void QmDaemon::initCommandTable() {
  commandTable().fill(kScheddCommands, kScheddCommandCount);
  installLogSwitches();  // the master's 111 and 112
}
