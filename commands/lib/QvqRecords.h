// The job query command's own copy of each job it prints: a tree of plain records (job, steps,
// and below each step its machines, usage, limits, adapter requirements, nodes and tasks),
// built from the library's Job and Step objects before anything is printed and freed after.
//
// Records are allocated zeroed with new; every text is an owned malloc'ed copy (null when
// absent); arrays hold count + 1 slots with a null after the last, and are null for a count
// of 0. While a tree lives it holds one reference on the library job and one on each library
// step, so the listings may read them through `job` and `step`.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_QVQRECORDS_H
#define QV_COMMANDS_QVQRECORDS_H

#include <cstdint>
#include <vector>

#include "lib/string.h"
#include "qvapi/model/Usage.h"

class Job;
class Step;
class Node;
class Task;
class AdapterReq;
class StepVars;
class StepScheduleResult;
class TaskInstance;
class QvAdapter;
class QvAdapterUsage;

// The step-record flag bits the listings read.
enum QvqStepFlag : int {
  QVQ_USER_HOLD = 0x4,
  QVQ_SYSTEM_HOLD = 0x8,
  QVQ_CKPT_NO = 0x80,
  QVQ_CKPT_YES = 0x100,
  QVQ_CKPT_INTERVAL = 0x200,
  QVQ_SERIAL = 0x400,
  QVQ_PARALLEL = 0x800,
  QVQ_PVM = 0x1000,
  QVQ_NQS = 0x2000,
  QVQ_GRIDFRAME = 0x4000,
  QVQ_BATCH = 0x8000,
  QVQ_INTERACTIVE = 0x10000,
  QVQ_NODE_USAGE_0 = 0x20000,
  QVQ_NODE_USAGE_1 = 0x40000,
  QVQ_NODE_USAGE_2 = 0x80000,
  QVQ_NOT_SHARED = 0x100000,
  QVQ_NO_RESTART = 0x200000,
  QVQ_RESTART = 0x400000,
  QVQ_CKPT_IN_PROGRESS = 0x800000,
  QVQ_SLICE_NOT_SHARED = 0x4000000,
  QVQ_MOVE_HOLD = 0x8000000,
  QVQ_FAVORED = 0x10000000,
};

struct _qvq_job;
struct _qvq_step;
struct _qvq_node;
struct _qvq_task;
struct _qvq_adapter;
struct _qvq_task_cpu;

struct _qvq_mach {
  char* name;
  char* state_name;  // the machine's status in the step's list, when built for a step
  // When built for a node: what the node's machine usage holds (its adapters paired with
  // their usages, and its task instances' CPUs); otherwise 0 and null.
  int adapter_count;
  int cpu_count;
  _qvq_adapter** adapters;
  _qvq_task_cpu** cpus;
};

// One adapter of a task instance or machine usage, with the step's usage of it. The usage's
// text is its protocol; "Not Shared" is the usage's exclusive mark.
struct _qvq_adapter {
  void* adapter;        // the library adapter, not owned
  void* adapter_usage;  // its usage by the step, not owned; may be null
  char* adapter_name;   // "?" without a usage
  char* sharing;        // "Not Shared" or "Shared"
  char* mode;           // "US", "IP", or "" for a switch adapter without a usage
  char* network_type;
  int window;  // -1 without a usage
  char* usage_text;
  int64_t memory;  // bytes
};

// The text form of a CPU usage.
struct _qvq_task_cpu {
  char* cpus;
};

struct _qvq_task_inst {
  int task_id;
  char* state_name;
  _qvq_mach* mach;  // name only; null when the instance has no machine
  int adapter_count;
  int cpu_count;  // always 1
  // Allocated even for no adapter (its one slot is then null). The n-th adapter goes with
  // the n-th usage (an adapter past the last usage goes without one).
  _qvq_adapter** adapters;
  _qvq_task_cpu** cpus;  // one element
  _qvq_task* task;
};

// Exists for symmetry with the other records: no step ever gets one.
struct _qvq_switch {};

struct _qvq_usage {
  char* running_host;
  double machine_speed;
  rusage64 starter_rusage;
  rusage64 step_rusage;
};

struct _qvq_limits {
  int64_t cpu_hard, cpu_soft, data_hard, data_soft, core_hard, core_soft, file_hard, file_soft;
  int64_t rss_hard, rss_soft, stack_hard, stack_soft, step_cpu_hard, step_cpu_soft;
  int64_t wall_clock_hard, wall_clock_soft;
  int ckpt_hard, ckpt_soft;
};

struct _qvq_adapter_req {
  char* network;
  char* protocol;
  int usage_mode;  // 1 user space
  int sharing;     // 2 not shared
  int req_level;
  int req_count;
  int req_amount;
  AdapterReq* adapter_req;
};

struct _qvq_task {
  char* name;
  int task_type;  // 1 the master task of a parallel step
  char* executable;
  char* exec_args;
  char* resources;
  int inst_count;
  _qvq_task_inst** insts;
  _qvq_node* node;
  Task* task;
};

struct _qvq_node {
  char* name;
  int min_nodes;
  int max_nodes;
  char* requirements;
  char* preferences;
  int mach_count;
  _qvq_mach** machs;
  int task_count;
  _qvq_task** tasks;
  _qvq_step* step;
  void* candidate_machines;  // the analysis's machine set: null here
  Node* node;
  void* node_msg_buf_0;  // the analysis's message buffers: null here
  void* node_msg_buf_1;
  char* resources;
};

struct _qvq_step {
  int job_number;
  int step_number;
  char* schedd_host;
  char* step_name;
  int step_type;
  int interactive;
  int64_t dispatch_time;
  int64_t start_time;
  int64_t deferred_until;
  int64_t completion_date;
  int completion_code;
  int flags;
  int state;
  int user_priority;
  int system_priority;
  int class_sysprio;
  int group_sysprio;
  int user_sysprio;
  int q_sysprio;
  int previous_q_sysprio;
  int host_count;
  _qvq_mach** hosts;
  void* nqs_info;  // the library carries no NQS settings: always null
  int node_usage;
  char* dependency;
  char* task_geometry;
  _qvq_usage* usage;
  int bulk_transfer;
  int adapter_req_count;
  _qvq_adapter_req** adapter_reqs;
  char* account;
  char* blocking;
  _qvq_limits* limits;
  int checkpoint;
  char* class_name;
  char* comment;
  char* environment;
  char* err_file;
  int64_t image_size;
  char* iwd;
  char* shell;
  char* group;
  char* in_file;
  char* out_file;
  int notification;
  char* notify_user;
  int restart;
  int64_t hold_until;
  int user_space_windows;
  _qvq_switch* switch_info;  // always null
  int node_count;
  _qvq_node** nodes;
  _qvq_job* job;
  Step* step;
  int64_t ckpt_start_time;
  int64_t good_ckpt_time;
  int ckpt_elapse_time;
  int64_t fail_ckpt_time;
  int ckpt_accum_time;
  int restart_same_nodes;
  int restart_from_ckpt;
  char* ckpt_dir;
  char* ckpt_file;
  char* ckpt_execute_dir;
  char* reservation_id;
  char* requested_res_id;
  int execution_factor;
  int large_page;
  int preemptable;
  int preempt_wait_count;
  char* rset;
  char* mcm_affinity_options;
  string preempt_text;  // empty when a user initiated the preemption
  // The why-not-running analysis's message buffers: null here, made and freed by it.
  void* msg_buf_0;
  void* msg_buf_1;
  void* msg_buf_2;
  void* msg_buf_3;
  void* msg_buf_4;
  void* msg_buf_5;
  void* msg_buf_6;
  void* msg_buf_7;
  StepScheduleResult* schedule_result;  // the library step's, not owned
};

struct _qvq_job {
  int struct_version;  // 10
  int job_number;
  char* job_name;
  char* schedd_host;
  char* submit_host;
  int64_t queue_date;
  int job_type;  // 1, or 2 parallel, 4 PVM, 8 NQS after the first such step
  char* owner;
  char* unix_group;
  char* dce_principal;  // only while DCE is in use
  int step_count;
  _qvq_step** steps;
  Job* job;
  // The multicluster texts: the library job carries no multicluster information yet, so
  // they stay null (the listings print them as empty).
  char* scheduling_cluster;
  char* submitting_cluster;
  char* sending_cluster;
  char* requested_cluster;
  char* schedd_history;
  char* outbound_schedds;
  char* submitting_user;
  int job_queue_key;
};
using QVQ_JOB = _qvq_job;
using QVQ_STEP = _qvq_step;

// Builds the whole tree of job (never null; the job is referenced).
QVQ_JOB* Create_QVQ_JOB(Job* job);
// Releases everything the record owns and the references it holds; the caller deletes it.
void Free_QVQ_JOB(QVQ_JOB* job);

QVQ_STEP* Create_QVQ_STEP(Step* step, QVQ_JOB* job);
// Counts the adapters with a window (0 or more) over the step's nodes, tasks, instances and
// their adapters into user_space_windows. A null step does nothing.
void Update_QVQ_STEP(QVQ_STEP* step);
void Free_QVQ_STEP(QVQ_STEP* step);

// A machine's record: its name; with a step, the state of its status in the step's machine
// list (null when it has none there); with a node, the adapters and CPUs of the node's usage
// of the machine (none when the node does not use it). Freed by Free_QVQ_MACH, the caller
// deletes it.
_qvq_mach* Create_QVQ_MACH(const char* name, Step* step, Node* node);
void Free_QVQ_MACH(_qvq_mach* m);
// A task instance's record (null for a null instance); Free_QVQ_TASK_INST releases what it
// owns, the caller deletes it.
_qvq_task_inst* Create_QVQ_TASK_INST(TaskInstance* ti, _qvq_task* task);
void Free_QVQ_TASK_INST(_qvq_task_inst* r);
// One adapter with the step's usage of it (null for a null adapter; a null usage gives "?",
// window -1 and no memory). Free_QVQ_ADAPTER releases what it owns, the caller deletes it.
_qvq_adapter* Create_QVQ_ADAPTER(QvAdapter* adapter, QvAdapterUsage* usage);
void Free_QVQ_ADAPTER(_qvq_adapter* r);
// Always null: no step carries switch information.
_qvq_switch* Create_QVQ_SWITCH(Step* step);
void Free_QVQ_SWITCH(_qvq_switch* r);

// The resource requirement items of a node, "name(amount)" joined by single blanks; an item
// equal to one already collected is left out.
class Harvester {
 public:
  void add(const char* name, uint64_t amount);
  const string& text() const { return text_; }

 private:
  std::vector<string> items_;
  string text_;
};

// The strings joined with single blanks; a new malloc'ed text ("" for none).
char* VectorStringToChar3(const std::vector<string>* v);

#endif
