// The job builder's step record (BuilderProc), the job it belongs to (BuilderJob: the step
// list, the current step and the builder's job-wide state) and the plain setters that commit a
// form field into the current step.
//
// A job is a doubly linked list of records from First_Proc along next; BuilderProcs is the
// current one, the one every setter changes (the setters of job-wide fields change the first).
// The list's records are owned by the BuilderJob and freed by it (fresh_procs, the Delete step
// command, the destructor).
//
// Texts are the library's string; an empty text means "none" (the common text setter stores
// nothing for an empty value). The requirement and preference parts are the exception: their
// setters store whatever they get, and their readers test for a non-empty text.
//
// Setters never refuse: a bad value is reported in the message area (catalogue set 33), the
// field keeps its value unless the setter's comment says otherwise, and where stated
// found_errors is set so that the next Save or Submit asks first.
//
// Thread safety: owned by the front end's event thread; a BuilderJob and its records are plain
// data with no locking.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERPROC_H
#define QV_MONITOR_BUILDER_CORE_BUILDERPROC_H

#include <ctime>
#include <vector>

#include "lib/string.h"
#include "qorva_monitor/builder/core/BuilderForm.h"

// The step record. Initial values as Init_Proc sets them.
struct BuilderProc {
  int version = 10;        // layout version, always 10
  time_t submit_time = 0;  // set when the record is prepared for writing
  int notification = 0;    // 0 always, 1 complete, 2 error, 3 never, 4 start
  int user_priority = -1;  // 0..100; -1 unset
  string executable, arguments, environment, input, output, error, initialdir;
  string requirements, preferences;  // built from the parts below when prepared for writing
  string submit_host;                // OfficialHostname, set when prepared
  string notify_user, job_name, step_name, dependency, shell, group, class_;  // job_name: first record
  string comment;
  int number = 0;  // 0 unset
  // The account list: two entries, account_no is entry 0 (account_list[0]).
  std::vector<string> account_list = std::vector<string>(2);
  string parallel_path;  // kept, never written
  string ckpt_dir, ckpt_file;
  string restart_from_ckpt, restart_on_same_nodes;  // "yes", "no" or none
  int large_page = 0;                               // 0 unset, 1 Y, 2 M, 3 N
  string rset;
  int mcm_alloc = -1;  // 6 distribute, 7 accumulate, -1 unset
  int mcm_mem = -1;    // 0 required, 1 preferred, 2 none, -1 unset
  int mcm_sni = -1;    // 3 required, 4 preferred, 5 none, -1 unset
  string ckpt_execute_dir;
  int gf_size = 0;
  int gf_shape[3] = {0, 0, 0};
  int gf_connection = 0;  // 0 unset, 1 torus, 2 mesh, 3 prefer_torus
  int gf_node_mode = 0;   // 0 unset, 1 CO, 2 VN
  int gf_rotate = 0;      // 0 unset, 1 true, 2 false
  string gf_partition;
  // The requirement parts, then the same thirteen for the preferences.
  string req_arch, req_opsys, req_disk, req_memory, req_large_memory, req_total_memory, req_machine, req_feature,
      req_pool, req_version, req_connectivity, req_adapter, req_other;
  string prf_arch, prf_opsys, prf_disk, prf_memory, prf_large_memory, prf_total_memory, prf_machine, prf_feature,
      prf_pool, prf_version, prf_connectivity, prf_adapter, prf_other;
  string start_date, start_time;
  string hold;           // "user", "system", "usersys" or none
  string restart;        // "yes" or "no"
  string machine_order;  // "Machprio", "cpus" or "NULL"; kept, never written
  int checkpoint = 0;    // 0 no, 1 yes, 2 interval
  string cpu_limit, file_limit, stack_limit, rss_limit, data_limit, core_limit, job_cpu_limit, wall_clock_limit;
  string job_type;                     // "serial", "parallel" or "Gridframe"
  int job_type_code = 0;               // 0 serial, 1 parallel, 2 Gridframe
  string node_usage;                   // "shared", "not_shared" or "slice_not_shared"
  int min_nodes = -1, max_nodes = -1;  // -1 unset
  string tasks_per_node, total_tasks, task_geometry;
  int blocking_kind = 0;  // 0 none, 2 an integer, 3 unlimited
  string blocking;        // the blocking integer text
  int node_model = 0;     // 0 none, 1 tasks per node, 2 total tasks, 3 blocking, 4 geometry
  int gf_request = 0;     // 0 none, 1 size, 2 shape, 3 partition
  string mpi_net, mpi_adapter, mpi_usage, mpi_mode, mpi_level, mpi_instances, mpi_rcxtblocks;
  string zcom_net, zcom_adapter, zcom_usage, zcom_mode, zcom_level, zcom_instances, zcom_rcxtblocks;
  int mpi_zcom = 0;  // 1: the MPI statement is written as network.MPI_ZCOM
  string resources, ckpt_time_limit, image_size, bulkxfer, env_copy;
  string cluster_list;  // first record only
  // The cluster file lists: the vectors' sizes are their room (0: no list yet), the counts the
  // entries in use (0 .. count-1).
  int cluster_output_count = 0;
  std::vector<string> cluster_output_files;
  int cluster_input_count = 0;
  std::vector<string> cluster_input_files;
  // First record only: the job's script lines, each ending in a line end.
  std::vector<string> script_lines;
  BuilderProc* next = nullptr;
  BuilderProc* previous = nullptr;

  const string& account_no() const { return account_list[0]; }
};

// The job being built and the builder's state around it (what the original program kept in
// globals, under the same names, so each builder window and each test has its own).
struct BuilderJob {
  // A job of one initialised step: First_Proc == BuilderProcs, Step_Num == Total_Num_Steps == 1.
  BuilderJob();
  ~BuilderJob();
  BuilderJob(const BuilderJob&) = delete;
  BuilderJob& operator=(const BuilderJob&) = delete;

  BuilderProc* First_Proc = nullptr;
  BuilderProc* BuilderProcs = nullptr;  // the current step
  int Step_Num = 1;                     // 1-based position of BuilderProcs
  int Total_Num_Steps = 1;
  // Set by every check that found an error; cleared by the form commit and by the writer's
  // own question.
  int found_errors = 0;
  // The room a new cluster output (input) file list gets; a list filled beyond its room grows
  // by 5 entries.
  int cluster_outfile_slots = 10;
  int cluster_infile_slots = 10;

  // Once-flags of the dialog checks: each problem is shown once per form commit (or per file
  // read); saw_NO_CKPT_FILE is set by the writer.
  int saw_XEMSG089 = 0, saw_XEMSG181 = 0, saw_XEMSG182 = 0, saw_XEMSG192 = 0, saw_XEMSG103 = 0, saw_XEMSG117 = 0,
      saw_XEMSG118 = 0, saw_XINFO125 = 0, saw_NO_CKPT_FILE = 0;

  // The Adapter terms of requirements (BuilderExpr.h, BuilderNetwork.h): found_adapter counts
  // the Adapter terms of the last expression examined; conv_adapter is set when reading a file
  // turned an Adapter requirement into the MPI network choice, conv_tvb_user when one named
  // tvb_user (the reader then asks the user). All three are reset when the form is cleared.
  int found_adapter = 0, conv_adapter = 0, conv_tvb_user = 0;
  string tvb_user_adapter;  // the tvb_user adapter's name as the requirement wrote it

  // The cluster chosen in the Submit a Job window for a submission of an existing file ("" for
  // the local one).
  string submit_cluster;
  // The last job command file saved to or restored from ("" none): the initial name of the next
  // Save and Restore prompts.
  string keep_fileid;

  // The form the setters and the writer talk to (not owned); builder_null_form() until one is
  // attached.
  BuilderForm& form() const { return form_ ? *form_ : builder_null_form(); }
  void attach(BuilderForm* form) { form_ = form; }

  // The record at 1-based position n, or null.
  BuilderProc* step(int n) const;

 private:
  BuilderForm* form_ = nullptr;
};

// ---- the step list -------------------------------------------------------------------------

// Brings a zero-filled or just released record to the initial values; an existing cluster file
// list keeps its room, its entries emptied and its count 0. The links are kept.
void Init_Proc(BuilderProc* proc);
// Releases what the record owns (every text, the account list, the cluster file lists, the
// script lines), leaving those fields empty. The links are kept.
void freeProc(BuilderProc* proc);
// A new initialised record after proc (previous = proc, next none) that inherits proc's
// notification, checkpoint, job_type_code, restart, restart_from_ckpt,
// restart_on_same_nodes and job_type. The caller links it in and counts it.
BuilderProc* create_next_proc(const BuilderProc* proc);
// Starts a new job: every record but the first freed, the first released and initialised
// (the script lines dropped), one step, the job type kept.
void fresh_procs(BuilderJob& job);

// ---- plain text setters (on the current record unless noted) -------------------------------
// "Store": the old text dropped, the value kept, or none when the value is empty or null.

void set_string(string& field, const char* value);

void cmdSetExecutable(BuilderJob& job, const char* value);
void cmdSetParameters(BuilderJob& job, const char* value);  // arguments
void cmdSetStdin(BuilderJob& job, const char* value);
void cmdSetStdout(BuilderJob& job, const char* value);
void cmdSetStderr(BuilderJob& job, const char* value);
void cmdSetNotifyUser(BuilderJob& job, const char* value);
void cmdSetStartDate(BuilderJob& job, const char* value);
void cmdSetStartTime(BuilderJob& job, const char* value);
void cmdSetClass(BuilderJob& job, const char* value);
void cmdSetHold(BuilderJob& job, const char* value);
void cmdSetAccountNo(BuilderJob& job, const char* value);
void cmdSetEnvironment(BuilderJob& job, const char* value);
void cmdSetShell(BuilderJob& job, const char* value);
void cmdSetGroup(BuilderJob& job, const char* value);
void cmdSetStepName(BuilderJob& job, const char* value);
void cmdSetDependency(BuilderJob& job, const char* value);
void cmdSetComment(BuilderJob& job, const char* value);
void cmdSetParPath(BuilderJob& job, const char* value);
void cmdSetResources(BuilderJob& job, const char* value);
void cmdSetCkptExecDir(BuilderJob& job, const char* value);
void cmdSetCkptLimit(BuilderJob& job, const char* value);
void cmdSetSubmitHost(BuilderJob& job, const char* value);
void cmdSetCpuLimit(BuilderJob& job, const char* value);
void cmdSetFileLimit(BuilderJob& job, const char* value);
void cmdSetCoreLimit(BuilderJob& job, const char* value);
void cmdSetRssLimit(BuilderJob& job, const char* value);
void cmdSetDataLimit(BuilderJob& job, const char* value);
void cmdSetStackLimit(BuilderJob& job, const char* value);
void cmdSetJobCPULimit(BuilderJob& job, const char* value);
void cmdSetWallClockLimit(BuilderJob& job, const char* value);
void cmdSetMPINetType(BuilderJob& job, const char* value);   // mpi_adapter
void cmdSetZCOMNetType(BuilderJob& job, const char* value);  // zcom_adapter
// Only a non-empty value is stored; an empty one keeps the image size.
void cmdSetImageSize(BuilderJob& job, const char* value);
// Only a non-empty value: its leading integer.
void cmdSetNumber(BuilderJob& job, const char* value);
// initialdir: the value's real path (realpath), or the value itself when it has none; a
// non-empty value then becomes the process's working directory.
void cmdSetWorkdir(BuilderJob& job, const char* value);
// job_name of the first record, with "Setting Job Name to" (or "Resetting ...") printed.
void cmdSetJobName(BuilderJob& job, const char* value);
// cluster_list of the first record, printed, and the Submit button relabelled.
void cmdSetCluster(BuilderJob& job, const char* value);
// Lower-cased; "yes"/"no" stored, another non-empty word prints 2539-125 and changes nothing.
void cmdSetBulkXfer(BuilderJob& job, const char* value);
// Lower-cased; "all"/"master" stored, another non-empty word prints 2539-126.
void cmdSetCopyEnv(BuilderJob& job, const char* value);
// Lower-cased; "shared", "not_shared", "slice_not_shared" stored, another non-empty word prints
// 2539-097 and sets found_errors.
void cmdSetNodeUsage(BuilderJob& job, const char* value);
// Stored; the form's MCM options button is sensitive exactly for "rset_mcm_affinity" (any case).
void cmdSetRset(BuilderJob& job, const char* value);
// Stored; a non-empty value then runs the checkpoint path check (cmdCheckCkptFileDir).
void cmdSetCkptFile(BuilderJob& job, const char* value);
void cmdSetCkptDir(BuilderJob& job, const char* value);
// Entry 0 of the cluster output (input) file list; an empty or single-blank value removes
// entry 0, moving the others up.
void cmdSetClusterOut(BuilderJob& job, const char* value);
void cmdSetClusterIn(BuilderJob& job, const char* value);

// ---- choice setters ------------------------------------------------------------------------

void cmdSetNotification(BuilderJob& job, int value);  // 0..4, others ignored
// 0 "serial", 1 "parallel", 2 "Gridframe"; another code is stored and the text kept.
void cmdSetJobType(BuilderJob& job, int value);
void cmdSetCheckpoint(BuilderJob& job, int value);    // then the checkpoint interlock
void cmdSetRestart(BuilderJob& job, int value);       // non-zero "yes", zero "no"
void cmdSetRestartCkpt(BuilderJob& job, int value);   // -1 none, 0 "no", other "yes"; interlock
void cmdSetSameNodes(BuilderJob& job, int value);     // -1 none, 0 "no", other "yes"
void cmdSetMachineorder(BuilderJob& job, int value);  // 1 "Machprio", 2 "cpus", 3 "NULL"
void cmdSetNodeModel(BuilderJob& job, int value);
void cmdSetLargePage(BuilderJob& job, int value);
void cmdSetNetMPI_ZCOM(BuilderJob& job, int value);
void cmdSetBlocking(BuilderJob& job, int value);  // 1 stores 0; 2, 3 stored; others ignored
void cmdSetMcm(BuilderJob& job, int value);       // 0..2 mcm_mem, 3..5 mcm_sni, 6..7 mcm_alloc
void cmdSetGFConnection(BuilderJob& job, int value);
void cmdSetGFRotate(BuilderJob& job, int value);
void cmdSetGFNodeMode(BuilderJob& job, int value);
void cmdSetGFRequest(BuilderJob& job, int value);

// ---- network selection ---------------------------------------------------------------------

// "" clears mpi_net and zcom_net; "MPI" sets mpi_net, "ZCOM" zcom_net; other names ignored.
void cmdSetNet(BuilderJob& job, const char* name);
// "MPI" clears mpi_net, "ZCOM" zcom_net; other names ignored.
void cmdClearNet(BuilderJob& job, const char* name);

// ---- defined with the field checks (BuilderChecks.cpp) -------------------------------------

// The checkpoint interlock on the current record and the form.
void bldManageCkpt(BuilderJob& job);
// The checkpoint path length check for the directory and file (nothing for an empty file).
void cmdCheckCkptFileDir(BuilderJob& job, const char* directory, const char* file);

// ---- defined with the requirement and preference expressions (BuilderExpr.cpp) -------------

// Prepares the current record for writing (the writer calls it for each step): version,
// submit_time, the requirements and preferences texts from their parts, submit_host. 1, or 0
// when the user's password entry cannot be found (those texts then stay as they were).
int set_proc(BuilderJob& job);

#endif
