// Job calls of the public interface that the central manager carries out: modify one step
// (35), move a job to another cluster (143), preempt or resume steps (95), save or reset the
// fair-share table (155), run a scheduling cycle now (134) and, for an external scheduler,
// start a step on the machines it names (84).
//
// Each returns 0 when the central manager took the request; otherwise a negative value and a
// QvError chain in *err (explain it with qv_error):
//   -1  the request is not valid (nothing was sent);
//   -2  no central manager could be reached, or no answer came;
//   the central manager's own negative answer otherwise (qv_fair_share: -38 a schedd is
//   down, -39 not the BACKFILL scheduler, -40 fair share is off, -41 not an administrator,
//   -42 the saved file cannot be read, -43 the save file cannot be written).
// Rights are the central manager's to decide.
//
// Thread safety: reentrant.
#ifndef QV_API_JOBCALLS_H
#define QV_API_JOBCALLS_H

#include <cstdint>

class QvError;

// Kinds of a modification.
enum QvModifyKind {
  EXECUTION_FACTOR = 0,   // int
  CONSUMABLE_CPUS = 1,    // int
  CONSUMABLE_MEMORY = 2,  // int64 (MB)
  WCLIMIT_ADD_MIN = 3,    // int (minutes)
  JOB_CLASS = 4,          // text
  ACCOUNT_NO = 5,         // text
  PREEMPTABLE = 6,        // int 1/0
  SYSPRIO = 7,            // int
  GF_SIZE = 8,            // int
  GF_SHAPE = 9,           // text "XxYxZ"
  GF_CONNECTION = 10,     // int: 0 mesh, 1 torus, 3 prefer torus
  GF_PARTITION = 11,      // text
  GF_ROTATE = 12,         // int 1/0
};

// One modification: the kind and the address of its value (int*, int64_t* or char*).
struct QV_MODIFY_ENTRY {
  int type;
  void* data;
};

struct QV_MOVE_PARAM {
  char* cluster_name;
  char* job_id;
};

struct QV_PREEMPT_PARAM {
  int resume;  // 0 preempt, 1 resume
  int method;  // preemptMethodEnum's numbers; -1 the default (suspend)
  char** users;
  char** hosts;
  char** jobs;
};

struct QV_FAIR_SHARE_PARAM {
  int operation;    // 1 save, 0 reset
  char* savedir;    // save: the directory the central manager writes into
  char* savedfile;  // reset: the file to restore from (null: a plain reset)
};

// Exactly one entry and one step ("host.job.step") in the null-terminated lists. A refusal
// returns the central manager's code for the step (-10 to -26) and explains it, with the name
// it gives (the step, or the user or group a class does not admit).
// While QV_CLUSTER_LIST names another cluster (qvmodify -X; its first name counts) the request
// is carried out there (RemoteCommand.h) and the call waits (REMOTE_COMMAND_WAIT) for the
// outcome: 0, or its negative result with the central manager's reason and the schedd's text
// in *err; -2 when it could not be sent or no outcome came.
int qv_modify(int version, QvError** err, QV_MODIFY_ENTRY** entries, char** steps);
// Exactly one record in the list. An accepted request waits (REMOTE_COMMAND_WAIT) for its
// outcome, which the schedd (or the negotiator, refusing) sends back to a port of the caller:
// the texts that came are in *err in their order, information first, and a refusal returns
// its code (-2 also when the job's schedd cannot be reached, -4 when no outcome came in time).
int qv_move_job(int version, QvError** err, QV_MOVE_PARAM** moves);
// For testing: how long qv_move_job waits for the outcome (0: REMOTE_COMMAND_WAIT).
void TEST_setMoveWaitLimit(int ms);
// Exactly one record; it needs jobs, users or hosts. Each word of jobs is a job
// ("[host.]jobid", all its steps) or a step ("[host.]jobid.stepid"), a missing host naming
// this machine; a word that is neither makes the request not valid. A refusal by the
// negotiator (-1: the caller is no administrator) is explained in *err.
int qv_preempt_jobs(int version, QvError** err, QV_PREEMPT_PARAM** requests);
// On a save that succeeded *err holds an informational text naming the file written.
int qv_fair_share(int version, QvError** err, QV_FAIR_SHARE_PARAM* request);
int qv_run_scheduler(int version, QvError** err);

// An external scheduler's start of one step. machines: one name per task, the tasks of one
// node instance next to each other (null-terminated). The adapter lists are optional (all
// null, or adapters, protocols and modes null-terminated and of one length, with that many
// windows and memory amounts): one entry per adapter usage, the usages of one task together,
// tasks in machine order. Modes are "US" or "IP". A refusal returns the central manager's
// code (-5 no such step, -7 not an administrator, -9 the step cannot be started, -10 a
// machine is unknown, unavailable or busy, -11 no initiator of the class, -12 requirements or
// adapters not met, -14 no external scheduler, -13, -15, -21 to -26 and -1 the lists).
struct QV_START_JOB_INFO {
  char* step_id;     // "host.job.step"
  char** machines;   // one per task
  char** adapters;   // optional
  char** protocols;  // "MPI", "ZCOM", "MPI_ZCOM" or "PVM"
  char** modes;      // "US" or "IP"
  int* windows;      // one per adapter entry
  uint64_t* memory;  // one per adapter entry
};
int qv_start_job_ext(int version, QvError** err, QV_START_JOB_INFO* info);

#endif
