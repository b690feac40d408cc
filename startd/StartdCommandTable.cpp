// The startd's command table: one row per transaction it answers (40 in all), with its number,
// the name it is traced under and the class that serves it. The handler classes are defined
// beside their helpers: the per-step orders in StartdCommands.cpp, the starters' transactions
// in StartdCommandsStarter.cpp, the machine and control orders in MachineOrders.cpp (each of
// those files makes its classes' drivers). The gang matrix rows (104-106, 109) are the library's
// classes, which hand what they read to the startd's matrix hooks. Startd::initCommandTable fills
// the table.
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "startd/StartdCommands.h"
#include "qvapi/transaction/lib/BinaryControl.h"
#include "qvapi/transaction/lib/GangMatrix.h"

// These lines name the handler classes whose drivers are made in another source file with
// QV_COMMAND_DRIVER, as StartdCommands.cpp does for JobStartInboundTransaction. The three gang
// matrix classes have no line here because they come with the library header GangMatrix.h. That
// gives 36 classes here and 3 from the library, 39 in all for the 40 rows, since one library class
// serves two rows.
QV_COMMAND_ELSEWHERE(XEventCommand)
QV_COMMAND_ELSEWHERE(JobStartInboundTransaction)
QV_COMMAND_ELSEWHERE(InitiateExecInboundCommand)
QV_COMMAND_ELSEWHERE(VerifyJobCommand)
QV_COMMAND_ELSEWHERE(VacateJobCommand)
QV_COMMAND_ELSEWHERE(KillJobCommand)
QV_COMMAND_ELSEWHERE(DrainInboundTransaction)
QV_COMMAND_ELSEWHERE(DrainClassInboundTransaction)
QV_COMMAND_ELSEWHERE(FlushInboundTransaction)
QV_COMMAND_ELSEWHERE(SuspendInboundTransaction)
QV_COMMAND_ELSEWHERE(ResumeInboundTransaction)
QV_COMMAND_ELSEWHERE(ResumeClassInboundTransaction)
QV_COMMAND_ELSEWHERE(AcctEventCommand)
QV_COMMAND_ELSEWHERE(CMnotifyCommand)
QV_COMMAND_ELSEWHERE(DaemonInfoCommand)
QV_COMMAND_ELSEWHERE(SendJobStepInboundTransaction)
QV_COMMAND_ELSEWHERE(AvailableStarterInboundTransaction)
QV_COMMAND_ELSEWHERE(StatusUpdateInboundTransaction)
QV_COMMAND_ELSEWHERE(CompleteJobInboundCommand)
QV_COMMAND_ELSEWHERE(StepLimitCommand)
QV_COMMAND_ELSEWHERE(RequestUpdateInboundTransaction)
QV_COMMAND_ELSEWHERE(VerifyActiveInboundTransaction)
QV_COMMAND_ELSEWHERE(PurgeJobInboundTransaction)
QV_COMMAND_ELSEWHERE(RmStartdFilesInboundTransaction)
QV_COMMAND_ELSEWHERE(SwitchTableFailureInboundTransaction)
QV_COMMAND_ELSEWHERE(JobPreemptCommand)
QV_COMMAND_ELSEWHERE(JobResumeCommand)
QV_COMMAND_ELSEWHERE(WlmStatCommand)
QV_COMMAND_ELSEWHERE(MasterTaskStartedInboundTransaction)
QV_COMMAND_ELSEWHERE(UserTasksTerminatedInboundTransaction)
QV_COMMAND_ELSEWHERE(PassOpenSocketCommand)
QV_COMMAND_ELSEWHERE(SpawnParallelTaskManagerInboundTransaction)
QV_COMMAND_ELSEWHERE(StartdCkptOrderInboundTransaction)
QV_COMMAND_ELSEWHERE(StartdCkptUpdateInboundTransaction)
QV_COMMAND_ELSEWHERE(QueryJobInboundTransaction)
QV_COMMAND_ELSEWHERE(ExtendWallClockLimitsInboundTransaction)

namespace {

// The order of the rows does not matter for lookup: an entry is found by its number, so XEvent
// (28) may stand before JobStart (3). The string is the traced name and need not match the
// constant: tx::Drain is traced as DrainStartd, tx::PreemptJob as JobPreempt and tx::ModifyJob as
// ExtendWallClockLimits. StartdCommandTable_test.cpp compares these strings exactly and counts the
// filled numbers, so a row that is added, renamed or dropped needs the same change there. A new
// class also needs its QV_COMMAND_ELSEWHERE line above, unless an included header covers it as it
// does the matrix classes.
const CommandRow kStartdCommands[] = {
    QV_COMMAND(tx::XEvent, "XEvent", XEventCommand),
    QV_COMMAND(tx::JobStart, "JobStart", JobStartInboundTransaction),
    QV_COMMAND(tx::InitiateExec, "InitiateExec", InitiateExecInboundCommand),
    QV_COMMAND(tx::VerifyJob, "VerifyJob", VerifyJobCommand),
    QV_COMMAND(tx::VacateJob, "VacateJob", VacateJobCommand),
    QV_COMMAND(tx::KillJob, "KillJob", KillJobCommand),
    QV_COMMAND(tx::Drain, "DrainStartd", DrainInboundTransaction),
    QV_COMMAND(tx::DrainClass, "DrainClass", DrainClassInboundTransaction),
    QV_COMMAND(tx::Flush, "FlushStartd", FlushInboundTransaction),
    QV_COMMAND(tx::SuspendStartd, "SuspendStartd", SuspendInboundTransaction),
    QV_COMMAND(tx::Resume, "ResumeStartd", ResumeInboundTransaction),
    QV_COMMAND(tx::ResumeClass, "ResumeClass", ResumeClassInboundTransaction),
    QV_COMMAND(tx::PassOpenSocketStartd, "PassOpenSocketStartd", PassOpenSocketCommand),
    QV_COMMAND(tx::SpawnParallelTaskManager, "SpawnParallelTaskManager", SpawnParallelTaskManagerInboundTransaction),
    QV_COMMAND(tx::AcctEventStartd, "AcctEventStartd", AcctEventCommand),
    QV_COMMAND(tx::CMnotify, "CMnotifyStartd", CMnotifyCommand),
    QV_COMMAND(tx::DaemonInfo, "DaemonInfoCmd", DaemonInfoCommand),
    QV_COMMAND(tx::SendJobStepCmd, "SendJobStepCmd", SendJobStepInboundTransaction),
    QV_COMMAND(tx::AvailableStarterCmd, "AvailableStarterCmd", AvailableStarterInboundTransaction),
    QV_COMMAND(tx::JobStatus, "JobStatus", StatusUpdateInboundTransaction),
    QV_COMMAND(tx::CompleteJob, "CompleteJob", CompleteJobInboundCommand),
    QV_COMMAND(tx::StepLimitCmd, "StepLimitCmd", StepLimitCommand),
    QV_COMMAND(tx::SendContextCmd, "SendContextCmd", RequestUpdateInboundTransaction),
    QV_COMMAND(tx::VerifyStartdCmd, "VerifyStartdCmd", VerifyActiveInboundTransaction),
    QV_COMMAND(tx::PurgeJobCmd, "PurgeJobCmd", PurgeJobInboundTransaction),
    QV_COMMAND(tx::RmStartdFilesTx, "RmStartdFilesTx", RmStartdFilesInboundTransaction),
    QV_COMMAND(tx::CancelGangSchedulingMatrix, "CancelGangSchedulingMatrixCmd", CancelGangSchedulingMatrixIn),
    QV_COMMAND(tx::DeliverGangSchedulingMatrix, "DeliverGangSchedulingMatrixCmd", DeliverGangSchedulingMatrixIn),
    QV_COMMAND(tx::DeliverGangSchedulingMatrixList, "DeliverGangSchedulingMatrixListCmd",
               DeliverGangSchedulingMatrixListIn),
    QV_COMMAND(tx::SwitchTableFailureCmd, "SwitchTableFailureCmd", SwitchTableFailureInboundTransaction),
    QV_COMMAND(tx::PreemptJob, "JobPreempt", JobPreemptCommand),
    QV_COMMAND(tx::JobResume, "JobResume", JobResumeCommand),
    QV_COMMAND(tx::CkptUpdate, "CkptUpdate", StartdCkptUpdateInboundTransaction),
    QV_COMMAND(tx::CkptOrder, "CkptOrder", StartdCkptOrderInboundTransaction),
    QV_COMMAND(tx::QueryWlmStatCmd, "QueryWlmStatCmd", WlmStatCommand),
    // The negotiator's matrix list: the same format as 105, read by the same class.
    QV_COMMAND(tx::SendGangSchedulingMatrixCmd, "SendGangSchedulingMatrixCmd", DeliverGangSchedulingMatrixListIn),
    QV_COMMAND(tx::QueryJobs, "queryJobs", QueryJobInboundTransaction),
    QV_COMMAND(tx::MasterTaskStartedCmd, "MasterTaskStartedCmd", MasterTaskStartedInboundTransaction),
    QV_COMMAND(tx::UserTasksTerminatedTx, "UserTasksTerminatedTx", UserTasksTerminatedInboundTransaction),
    QV_COMMAND(tx::ModifyJob, "ExtendWallClockLimits", ExtendWallClockLimitsInboundTransaction),
};

}  // namespace

// Fills the caller's table and installs the log switches in the same call, so a daemon that sets
// itself up through here gets both. A number without a row stays empty in the table: after this
// call find(34) still gives null.
void fillStartdCommandTable(CommandTable& t) {
  t.fill(kStartdCommands);
  // These two numbers have no row and are not among the 40. Their handlers are kept outside t,
  // behind binaryControlHandler: the test sets both to null, calls this function and then finds
  // both set. Without this line the table would still look complete, but the two switches would
  // not be installed here.
  installLogSwitches();  // the master's 111 and 112
}
