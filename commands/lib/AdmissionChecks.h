// The checks of qvq -s that concern a step as a whole and the state of the machines: each
// replays one of the negotiator's reasons for not starting a step on the machine picture
// (AnalysisPicture.h) and, when it finds the reason, prints a short report after the step's
// banner. Also the diagnoses of steps that are not analysed, and the per-machine predicates the
// pseudo-assignment asks machine by machine.
//
// Every check takes the step's record and returns by the analysis's convention: kExplained (it
// printed why the step cannot start), kUndecided (missing step or data) or kPassed. Expressions
// are evaluated under a printer that drops everything, and an evaluation that fails never
// blames a machine.
//
// Thread safety: the command's main thread only (the picture is process-wide).
#ifndef QV_COMMANDS_ADMISSIONCHECKS_H
#define QV_COMMANDS_ADMISSIONCHECKS_H

#include "commands/lib/AnalysisPicture.h"

class QvMachine;

// The negotiator-flag bits that have a reason row (bits 5-11, 13 and 25-31).
constexpr unsigned kNegotiatorReasonBits = 0xFE000000u | 0x2000u | 0xFE0u;
// The unresolved-dependency bit of the negotiator's flag word.
constexpr unsigned kNegotiatorDependencyBit = 1u << 30;
// A machine under workload-manager enforcement holds at most this many steps.
constexpr int kWlmMaxSteps = 64;

// ---- diagnoses: banner, status line, then their own line -----------------------------------
void ShowNonWaitingDiag(const QVQ_STEP* step);
// The time the step is held until when it lies ahead, else the undecided line.
void ShowDeferredDiag(const QVQ_STEP* step);
void ShowErrorDiag(const QVQ_STEP* step);

// ---- checks, in the order the driver runs them ---------------------------------------------
int NegotiatorFlagCheck(const QVQ_STEP* step);
int SerialStepRequirementCheck(const QVQ_STEP* step);
int ParallelStepRequirementCheck(const QVQ_STEP* step);
int PVM3StepRequirementCheck(const QVQ_STEP* step);
int MaxTotalTasksChecks(const QVQ_STEP* step);
int StartExprCheck(const QVQ_STEP* step);
int StartClassCheck(const QVQ_STEP* step);
int ClassGroupUserCheck(const QVQ_STEP* step);
int ExecDirectoryCheck(const QVQ_STEP* step);
int ImageSizeCheck(const QVQ_STEP* step);
int MachineAvailabilityCheck(const QVQ_STEP* step);
int CheckMachineForWLMLimit(const QVQ_STEP* step);

// ---- predicates (print nothing) ------------------------------------------------------------
// 1 when the class's START_CLASS rule allows a step on the machine (or the class has none), 0
// when an entry's count is reached there, -1 without the gang or backfill scheduler or for a
// null argument.
int EvalStartClassExpr(const char* className, const QVQ_MACH_INFO* mach);
// 1 when the machine's available memory holds the step's image size, 0 when not, -1 for a null
// argument.
int ImageSizeRequirementIsOK(const QvMachine* machine, const QVQ_STEP* step);
// 1 when a running step uses the machine exclusively (and, under gang, cannot be preempted by
// className), 0 when not, -1 for a null argument.
int MachineHasNotSharedRunningTask(const char* className, const QVQ_MACH_INFO* mach);
// 1 when steps would be left on the machine after className preempts what it may, 0 when not,
// -1 for a null argument.
int MachineHasActiveStepsAfterPreemption(const char* className, const QVQ_MACH_INFO* mach);
// The class's configured or available initiators on the machine; 0 when the class is not
// there, for a null argument, or for a negative value.
int ConfiguredInitiatorsCount(const char* className, const QVQ_MACH_INFO* mach);
int AvailableInitiatorsCount(const char* className, const QVQ_MACH_INFO* mach);

#endif
