#include "schedd/ScheddCommands.h"

#include <utility>

#include "qvapi/log/dprintf.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddCmOrders.h"
#include "schedd/ScheddDaemonInfo.h"
#include "schedd/ScheddExecInbound.h"
#include "schedd/ScheddQuery.h"
#include "schedd/ScheddStepOrders.h"
#include "schedd/ScheddControl.h"
#include "schedd/ScheddHistoryCommands.h"
#include "schedd/ScheddAcctUpdate.h"
#include "schedd/ScheddReservationSync.h"

const ScheddCommand kScheddCommands[] = {
    {2, "MachineFailure", "MachineFailureInboundTransaction"},
    {3, "JobStart", "JobStartInboundTransaction"},
    {4, "JobFlags", "JobFlagsInboundTransaction"},
    {5, "JobPrio", "JobPrioInboundTransaction"},
    {6, "JobRemove", "JobRemoveInboundTransaction"},
    {25, "SendAllJobs", "SendAllJobsInboundTransaction"},
    {30, "GetJobid", "GetJobidInboundTransaction"},
    {31, "Query", "QueryInboundTransaction"},
    {34, "JobArrived", "JobArrivedInboundTransaction"},
    {35, "JobModify", "JobModifyInboundTransaction"},
    {45, "DrainSchedd", "DrainInboundTransaction"},
    {46, "ResumeSchedd", "ResumeInboundTransaction"},
    {47, "FlushSchedd", "FlushInboundTransaction"},
    {49, "GetHistory", "GetHistoryInboundTransaction"},
    {58, "CopyOutputFilesCmd", "CopyOutputFilesInboundTx"},
    {59, "SendExecutable", "SendExecutableInboundTransaction"},
    {60, "AcctUpdate", "AcctUpdateInboundTransaction"},
    {63, "JobStatus", "StatusUpdateInboundTransaction"},
    {65, "JobNotRun", "JobNotrunInboundTransaction"},
    {67, "CM_Notify", "CMnotifyInboundTransaction"},
    {71, "Purge", "ControlInboundTransaction"},
    {72, "JobCheck", "JobCheckInboundTransaction"},
    {81, "SendCredentials", "SendCredentialsInboundTransaction"},
    {82, "DaemonInfo", "DaemonInfoInboundTransaction"},
    {88, "SendJobStep", "SendJobStepInboundTransaction"},
    {89, "CompleteJob", "CompleteJobInboundTransaction"},
    {93, "CkptUpdate", "ScheddCkptUpdateInboundTransaction"},
    {94, "CkptOrder", "ScheddCkptOrderInboundTransaction"},
    {95, "JobPreempt", "JobPreemptInboundTransaction"},
    {96, "JobResume", "JobResumeInboundTransaction"},
    {113, "ControlAccounting", "ControlAccountingCommand"},
    {115, "SendJobObject", "SendJobObjectInboundTransaction"},
    {118, "EnableNegotiatorQueue", "EnableNegotiatorQueueInboundTransaction"},
    {123, "MakeReservationCmd", "MakeReservationInboundTransaction"},
    {124, "ChangeReservationCmd", "ChangeReservationInboundTransaction"},
    {125, "RemoveReservationCmd", "RemoveReservationInboundTransaction"},
    {126, "JobBindCmd", "JobBindInboundTransaction"},
    {131, "SendAllReservationsCmd", "SendAllReservationsInboundTransaction"},
    {133, "JobTerminate", "JobTerminateInboundTransaction"},
    {135, "RemoteCmd", "RemoteCmdInboundTransaction"},
    {136, "RemoteReturnCmd", "RemoteReturnInboundTransaction"},
    {137, "RemoteJobCmd", "RemoteJobInboundTransaction"},
    {138, "ForwardRemoteJobCmd", "ForwardRemoteJobInboundTransaction"},
    {139, "RemoteMailCmd", "RemoteMailInboundTransaction"},
    {141, "QueryMClusterCmd", "QueryMClusterCmdInboundTransaction"},
    {142, "ScheddRemoteCmd", "ScheddRemoteCmdInboundTransaction"},
    {143, "MoveJobCmd", "MoveJobInboundTransaction"},
    {144, "RemoveMovedJobCmd", "RemoveMovedJobInboundTransaction"},
    {145, "ControlReservationAccounting", "ControlReservationAccountingCommand"},
    {146, "RemoteCkptUpdate", "ScheddRemoteCkptUpdateInboundTransaction"},
    {148, "RemoveDuplicateRemoteJobCmd", "RemoveDuplicateRemoteJobInboundTransaction"},
    {149, "ForwardMailCmd", "ForwardMailInboundTransaction"},
    {152, "ClearJobQueueKeyCmd", "ClearJobQueueKeyInboundTransaction"},
    {155, "FairShareOrderCmd", "FairShareOrderInboundTransaction"},
};
const int kScheddCommandCount = static_cast<int>(sizeof kScheddCommands / sizeof kScheddCommands[0]);

namespace {

// The stand-in for the handler of table row I: logs and closes without an answer.
template <int I>
int notBuilt(QvStream&, Machine*, void*) {
  const ScheddCommand& c = kScheddCommands[I];
  dprintfx(D_ALWAYS, "%s: transaction %d \"%s\" (%s) is not built yet; closing the connection without an answer\n",
           scheddName, c.number, c.name, c.handler);
  return 0;
}

template <std::size_t... I>
void fill(CommandTable& t, std::index_sequence<I...>) {
  (t.set(kScheddCommands[I].number, kScheddCommands[I].name, &notBuilt<static_cast<int>(I)>), ...);
}

}  // namespace

void QmDaemon::fillCommandTable() {
  fill(commandTable(), std::make_index_sequence<54>{});
  registerHistoryCommands(commandTable());
  registerArrivalCommands(commandTable());
  registerControlCommands(commandTable());
  registerReservationSyncCommands(commandTable());
  registerAcctUpdateCommands(commandTable());
  registerExecCommands(commandTable());
  registerQueryCommands(commandTable());
  registerStepOrderCommands(commandTable());
  registerDaemonInfoCommand(commandTable());
}
