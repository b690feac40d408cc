// The job query command's long listing (-l): one block of labelled lines per step, and for
// parallel and PVM steps a section per node with its machines, tasks and task instances;
// with the text forms of task instances, adapters, CPU usages, adapter requirements and
// resource usage that other listings and reports share, and the negotiator's reason for
// holding a step.
//
// Every text is built in an owned string: no fixed buffer bounds what a long host name or
// list may hold, while the visible cuts (128 characters per adapter, 1019 plus "...)" for
// the adapter requirements, adapters and CPUs stopping before 512 characters per task
// instance) stay as they read.
//
// Thread safety: owned by the command's main thread (schedd_query is a process global).
#ifndef QV_COMMANDS_LONGLISTING_H
#define QV_COMMANDS_LONGLISTING_H

#include "commands/lib/QvqRecords.h"
#include "lib/string.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Usage.h"

class Job;
class QvAdapter;

// Set while the jobs listed came from the schedds (the extended query): the priority lines
// then lose their numbers and the job queue key is shown.
extern int schedd_query;

// Prints the block of one step (nothing for a step without a job record). kind is not used
// (callers pass 4); mode 2 (-x) adds the environment and the detail section.
void DisplayStepLong(int kind, QVQ_STEP* step, int mode, Job* job);

// Whether the adapter counts its memory in rCxt blocks (kinds 94 and 145); false for null.
bool CountsRcxtBlocks(const QvAdapter* adapter);

// The walk over a step's adapters that stops at its first switch adapter (kind 67).
class DetermineSwitchAdapterType : public StepAdapterFunctor {
 public:
  using StepAdapterFunctor::StepAdapterFunctor;
  int operator()(Context* adapter, Context* usage) override;
  // The step's first switch adapter, or null (also for a null step).
  static QvAdapter* first(const Step* step);

  QvAdapter* found = nullptr;
};

// The text of one task instance: machine (short name, "null" without one), ":" task id, the
// adapters, then the CPU list. The adapters and CPUs stop before the text that would reach
// 512 characters.
string FormatTaskInstance(const _qvq_task_inst* inst);
// One adapter usage: "name(usage,IP|US,window,Shared|Not Shared,<n>M)", or "<n> rCxt Blks"
// in place of the megabytes for an adapter counting rCxt blocks (kinds 94 and 145; kind 145
// then adds "," and the usage's window count); cut to 123 characters plus "...)" when
// longer than 128.
string FormatAdapterRecord(const _qvq_adapter* a);
// The adapters' texts joined with ",".
void FormatAdapterList(_qvq_adapter* const* adapters, int count, string& out);
// Appends "," and the text of each CPU usage.
void FormatCpuList(_qvq_task_cpu* const* cpus, int count, string& out);
// The requirements' texts joined with ","; longer than 1018 characters: the first 1019 and
// "...)".
string FormatAdapterReqList(_qvq_adapter_req* const* reqs, int count);

// The usage lines of the starter and of the step.
void display_rusage_starter(const rusage64& u);
void display_rusage_step(const rusage64& u);

// The negotiator's reason for holding step, a new malloc'ed text (the caller frees it);
// "\n" when there is none or step is null.
char* GetNegotiatorMessage(Step* step);

// The first node's resource text, a blank, and the resource text of its first task (the
// first that is not the master task for a parallel step); a new malloc'ed text, null for a
// null step or one without nodes.
char* step_consumable_resource_requirements(const QVQ_STEP* step);

#endif
