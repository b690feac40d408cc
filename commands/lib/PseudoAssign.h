// The trial placement of qvq -s: after every check has passed, the step is placed on the
// analysis's machine picture as the negotiator would place it, without changing anything in
// the cluster. A step without blocking is matched node by node (PseudoAssignNonBlockingStep);
// a step with blocking has its tasks dealt out in blocks over per-machine capacities
// (PseudoAssignBlockingStep, on the records CreateBlockingRecords makes). Both leave their
// reasons, per machine, in the step's and its nodes' message buffers, which the reports of
// AnalysisReports.h print.
//
// A step with switch requirements is placed once per fabric, on the machines connected to it,
// with the adapter requirement of that pass (SwitchAnalysis.h): the machines must reach the
// fabric and offer the windows (and rCxt blocks) its tasks need. Without an adapter requirement
// (null) no adapter test is made.
//
// Thread safety: the command's main thread only (the picture is process-wide).
#ifndef QV_COMMANDS_PSEUDOASSIGN_H
#define QV_COMMANDS_PSEUDOASSIGN_H

#include "commands/lib/AnalysisPicture.h"
#include "commands/lib/ResourceChecks.h"

struct REQ_SW_ADAPTER;

// One machine's record for the blocked step under analysis. The record of a machine of
// cluster_all_machines is shared by its host-list copy.
struct QVQ_MACH_BLOCKING {
  string class_name;   // the step's class
  int initiators = 0;  // available initiators of the class; 0 when not usable
  int usable = 0;      // 1: passed every test of CreateBlockingRecords
  int reason = 0;      // 0, or the code of the first test failed (QvqBlockingReason)
};

// Why a machine can take no task of a blocked step.
enum QvqBlockingReason : int {
  kReasonNone = 0,
  kReasonDown = 1,
  kReasonDrain = 2,
  kReasonBusy = 3,
  kReasonSuspend = 4,
  kReasonFlush = 5,
  kReasonNoInitiator = 6,
  kReasonWindows = 7,
  kReasonConsumables = 8,
  kReasonRequirements = 9,
  kReasonStartExpr = 10,
  kReasonInteractiveOnly = 11,
  kReasonBatchOnly = 12,
  kReasonWlmLimit = 13,
  kReasonStartClass = 14,
  kReasonNotSharedRunning = 15,
  kReasonNoSwitch = 16,
  kReasonExecDir = 17,
  kReasonImageSize = 18,
  kReasonAdapters = 19,
  kReasonNonUsSwitch = 20,
  kReasonWantsNotShared = 21,
  kReasonReservation1 = 23,
  kReasonReservation2 = 24,
  kReasonReservation3 = 25,
  kReasonRcxtBlocks = 26,
};

// 1 every node of the step was given its minimum number of machines; 0 not, or the list is
// empty; -1 a null step. machines must hold records whose index is their position.
int PseudoAssignNonBlockingStep(QVQ_STEP* step, int fabric, const QvqReqList* nodeReqs,
                                const QvqReqList* taskMachineReqs, QvqMachList* machines,
                                const REQ_SW_ADAPTER* adapter = nullptr);

// Makes the blocking record of every machine of cluster_all_machines (freeing the previous
// step's) and hands the host-list copies the record of their machine. 0, or -1 for a null step,
// a step without class, or a host-list machine missing from cluster_all_machines.
int CreateBlockingRecords(const QVQ_STEP* step);
// Frees every blocking record and clears the host-list copies' pointers to them.
void FreeBlockingRecords();

// 1 the step's tasks can be placed in blocks; 0 they cannot, or the list is empty; -1 an error
// (null step or list, no blocking, a factor below 1, no tasks, fewer tasks than the factor, a
// machine without blocking record).
int PseudoAssignBlockingStep(QVQ_STEP* step, int fabric, const QvqReqList* nodeReqs, const QvqReqList* taskMachineReqs,
                             QvqMachList* machines, const REQ_SW_ADAPTER* adapter = nullptr);

// The blocking figures of a step: kind 0 none, 1 unlimited, 2 a factor; the factor (-1 for
// unlimited, 0 for none) and the total task count of a blocked step.
struct QvqBlocking {
  int kind = 0;
  int factor = 0;
  int totalTasks = 0;
};
QvqBlocking StepBlocking(const QVQ_STEP* step);

// The number of machines the node can take (bits set in its candidate set).
int count_available_machine(const _qvq_node* node);
// Clears in b's candidate set the first n positions (ascending) that are set in a's.
void remove_assigned_machines(const _qvq_node* a, _qvq_node* b, int n);
// Frees the candidate sets of the step's nodes.
void FreeCandidateMachines(QVQ_STEP* step);

// The text of a blocking reason code for a machine, with its line end (fabric names the
// switch fabric in the texts that show one).
string BlockingReasonText(const QVQ_MACH_INFO* mach, const QVQ_STEP* step, int fabric = 0);

#endif
