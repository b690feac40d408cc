/*
 * Keeps the list of step records that make up a job and stores form values in them. The BuilderJob
 * constructor makes the first record, create_next_proc makes further ones for the caller to link
 * in, and fresh_procs cuts the list back to one. Nearly all setters write to the record
 * BuilderProcs points at, so the step must be selected before they are called; job name and
 * cluster go to First_Proc instead. Some setters also check the value, print a message, or update
 * the form after storing.
 */
#include "qorva_monitor/builder/core/BuilderProc.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "qorva_monitor/core/XqDprintf.h"

// ---- BuilderJob ----------------------------------------------------------------------------

BuilderJob::BuilderJob() {
  // The member initialisers of BuilderProc already give the initial values, so a new record needs
  // no Init_Proc call.
  First_Proc = new BuilderProc;
  BuilderProcs = First_Proc;
}

// Frees what is reachable from First_Proc along next; a record from create_next_proc that was
// never linked in is not reached.
BuilderJob::~BuilderJob() {
  for (BuilderProc* p = First_Proc; p;) {
    // The link is read before the delete, since the record that holds it is gone afterwards.
    BuilderProc* next = p->next;
    delete p;
    p = next;
  }
}

BuilderProc* BuilderJob::step(int n) const {
  BuilderProc* p = First_Proc;
  for (int i = 1; p && i < n; ++i) p = p->next;
  // For n below 1 the loop does not run and p is still the first record, so the range test is
  // needed here. With n = 3 the loop follows next twice; past the end p is already null.
  return n >= 1 ? p : nullptr;
}

// ---- the step list -------------------------------------------------------------------------

void Init_Proc(BuilderProc* proc) {
  BuilderProc* next = proc->next;
  BuilderProc* previous = proc->previous;
  // The file lists are moved out before the record is overwritten and put back afterwards, so a
  // list with room for 10 entries still has 10, all empty. The counts return to 0 through the
  // default record.
  std::vector<string> out = std::move(proc->cluster_output_files);
  std::vector<string> in = std::move(proc->cluster_input_files);
  *proc = BuilderProc();
  for (string& s : out) s.clear();
  for (string& s : in) s.clear();
  proc->cluster_output_files = std::move(out);
  proc->cluster_input_files = std::move(in);
  proc->next = next;
  proc->previous = previous;
}

void freeProc(BuilderProc* proc) {
  // Assigning a default record would also reset the links, so they are saved first and the list
  // stays connected.
  BuilderProc* next = proc->next;
  BuilderProc* previous = proc->previous;
  *proc = BuilderProc();
  // The release leaves the lists empty; Init_Proc gives the record a new account list.
  proc->account_list.clear();
  proc->next = next;
  proc->previous = previous;
}

BuilderProc* create_next_proc(const BuilderProc* proc) {
  auto* p = new BuilderProc;
  // Only the new record's own back link is set. The given record is left unchanged and the new
  // one's next stays null until the caller links it.
  p->previous = const_cast<BuilderProc*>(proc);
  p->notification = proc->notification;
  p->checkpoint = proc->checkpoint;
  p->job_type_code = proc->job_type_code;
  p->restart = proc->restart;
  p->restart_from_ckpt = proc->restart_from_ckpt;
  p->restart_on_same_nodes = proc->restart_on_same_nodes;
  p->job_type = proc->job_type;
  return p;
}

void fresh_procs(BuilderJob& job) {
  BuilderProc* first = job.First_Proc;
  for (BuilderProc* p = first->next; p;) {
    BuilderProc* next = p->next;
    delete p;
    p = next;
  }
  // The code must be saved before freeProc, which resets it to 0.
  int code = first->job_type_code;
  first->next = nullptr;
  first->previous = nullptr;
  freeProc(first);
  Init_Proc(first);
  job.Total_Num_Steps = 1;
  job.Step_Num = 1;
  // BuilderProcs may still point at a record deleted above, and cmdSetJobType writes through it,
  // so it has to be set to the first record before that call. The call restores both the code and
  // the matching name.
  job.BuilderProcs = first;
  cmdSetJobType(job, code);
}

// ---- text setters --------------------------------------------------------------------------

void set_string(string& field, const char* value) {
  if (value && *value)
    field = value;
  else
    field.clear();
}

namespace {

// The current record, without a null test: BuilderProcs must point at a live record whenever a
// setter runs.
BuilderProc& cur(BuilderJob& job) { return *job.BuilderProcs; }

// Lower-cases value in place into a string the setters compare and store.
string lowered(const char* value) {
  string s(value);
  s.toLower();
  return s;
}

bool one_of(const string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (strcasecmp(s, w) == 0) return true;
  return false;
}

}  // namespace

// Each setter in this group replaces one text of the current step; a null or empty value clears
// it.
void cmdSetExecutable(BuilderJob& job, const char* v) { set_string(cur(job).executable, v); }
void cmdSetParameters(BuilderJob& job, const char* v) { set_string(cur(job).arguments, v); }
void cmdSetStdin(BuilderJob& job, const char* v) { set_string(cur(job).input, v); }
void cmdSetStdout(BuilderJob& job, const char* v) { set_string(cur(job).output, v); }
void cmdSetStderr(BuilderJob& job, const char* v) { set_string(cur(job).error, v); }
void cmdSetNotifyUser(BuilderJob& job, const char* v) { set_string(cur(job).notify_user, v); }
void cmdSetStartDate(BuilderJob& job, const char* v) { set_string(cur(job).start_date, v); }
void cmdSetStartTime(BuilderJob& job, const char* v) { set_string(cur(job).start_time, v); }
void cmdSetClass(BuilderJob& job, const char* v) { set_string(cur(job).class_, v); }
void cmdSetHold(BuilderJob& job, const char* v) { set_string(cur(job).hold, v); }
void cmdSetAccountNo(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  // freeProc leaves the account list empty, so the two entries are restored before entry 0 is
  // written. Entry 1 is not touched by the value.
  if (p.account_list.size() < 2) p.account_list.resize(2);
  set_string(p.account_list[0], v);
}
void cmdSetEnvironment(BuilderJob& job, const char* v) { set_string(cur(job).environment, v); }
void cmdSetShell(BuilderJob& job, const char* v) { set_string(cur(job).shell, v); }
void cmdSetGroup(BuilderJob& job, const char* v) { set_string(cur(job).group, v); }
void cmdSetStepName(BuilderJob& job, const char* v) { set_string(cur(job).step_name, v); }
void cmdSetDependency(BuilderJob& job, const char* v) { set_string(cur(job).dependency, v); }
void cmdSetComment(BuilderJob& job, const char* v) { set_string(cur(job).comment, v); }
void cmdSetParPath(BuilderJob& job, const char* v) { set_string(cur(job).parallel_path, v); }
void cmdSetResources(BuilderJob& job, const char* v) { set_string(cur(job).resources, v); }
void cmdSetCkptExecDir(BuilderJob& job, const char* v) { set_string(cur(job).ckpt_execute_dir, v); }
void cmdSetCkptLimit(BuilderJob& job, const char* v) { set_string(cur(job).ckpt_time_limit, v); }
void cmdSetSubmitHost(BuilderJob& job, const char* v) { set_string(cur(job).submit_host, v); }
void cmdSetCpuLimit(BuilderJob& job, const char* v) { set_string(cur(job).cpu_limit, v); }
void cmdSetFileLimit(BuilderJob& job, const char* v) { set_string(cur(job).file_limit, v); }
void cmdSetCoreLimit(BuilderJob& job, const char* v) { set_string(cur(job).core_limit, v); }
void cmdSetRssLimit(BuilderJob& job, const char* v) { set_string(cur(job).rss_limit, v); }
void cmdSetDataLimit(BuilderJob& job, const char* v) { set_string(cur(job).data_limit, v); }
void cmdSetStackLimit(BuilderJob& job, const char* v) { set_string(cur(job).stack_limit, v); }
void cmdSetJobCPULimit(BuilderJob& job, const char* v) { set_string(cur(job).job_cpu_limit, v); }
void cmdSetWallClockLimit(BuilderJob& job, const char* v) { set_string(cur(job).wall_clock_limit, v); }
void cmdSetMPINetType(BuilderJob& job, const char* v) { set_string(cur(job).mpi_adapter, v); }
void cmdSetZCOMNetType(BuilderJob& job, const char* v) { set_string(cur(job).zcom_adapter, v); }

void cmdSetImageSize(BuilderJob& job, const char* v) {
  // An empty value keeps the old size here, whereas the plain text setters would clear it.
  if (v && *v) set_string(cur(job).image_size, v);
}

void cmdSetNumber(BuilderJob& job, const char* v) {
  // atoi reads the leading digits, so "12abc" stores 12 and a text with no leading number stores
  // 0.
  if (v && *v) cur(job).number = atoi(v);
}

void cmdSetWorkdir(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  if (!v || !*v) {
    p.initialdir.clear();
    return;
  }
  char real[PATH_MAX];
  // The path is resolved before chdir, while a relative value still refers to the old working
  // directory. With "src" typed in /home/work, "/home/work/src" is stored and then entered. If
  // realpath fails, the text is stored as typed. The chdir affects the whole process, not just
  // this job.
  set_string(p.initialdir, realpath(v, real) ? real : v);
  // The builder's relative names (Save, Restore, the scripts) are taken from the job's
  // directory, as the user typed them there. A directory that cannot be entered keeps the
  // current one; the submit command reports the initial directory itself.
  if (chdir(p.initialdir) != 0)
    xqorva_dprintf(XQ_TRACE, 0, "cmdSetWorkdir: cannot change to %s: errno %d\n", p.initialdir.c_str(), errno);
}

void cmdSetJobName(BuilderJob& job, const char* v) {
  BuilderProc& first = *job.First_Proc;
  // The message depends on whether a name was there before, so it is printed before the new one is
  // stored.
  xq_msg(XQ_MSG, first.job_name.empty() ? &XQ_MSG_BUILD_SET_JOB_NAME : &XQ_MSG_BUILD_RESET_JOB_NAME, v ? v : "");
  set_string(first.job_name, v);
}

void cmdSetCluster(BuilderJob& job, const char* v) {
  xq_msg(XQ_MSG, &XQ_MSG_BUILD_SET_CLUSTER, v ? v : "");
  set_string(job.First_Proc->cluster_list, v);
  job.form().relabelSubmit(v ? v : "");
}

void cmdSetBulkXfer(BuilderJob& job, const char* v) {
  string s = lowered(v);
  // An empty text skips the word test and clears the field below; a wrong word returns early and
  // keeps the old value.
  if (!s.empty() && !one_of(s, {"yes", "no"})) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_BULKXFER, s.c_str());
    return;
  }
  set_string(cur(job).bulkxfer, s);
}

void cmdSetCopyEnv(BuilderJob& job, const char* v) {
  string s = lowered(v);
  if (!s.empty() && !one_of(s, {"all", "master"})) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_COPY_ENV, s.c_str());
    return;
  }
  set_string(cur(job).env_copy, s);
}

void cmdSetNodeUsage(BuilderJob& job, const char* v) {
  string s = lowered(v);
  if (!s.empty() && !one_of(s, {"shared", "not_shared", "slice_not_shared"})) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_NODE_USAGE, s.c_str());
    // Unlike the two setters above, a bad word here also marks the job as having errors.
    job.found_errors = 1;
    return;
  }
  set_string(cur(job).node_usage, s);
}

void cmdSetRset(BuilderJob& job, const char* v) {
  set_string(cur(job).rset, v);
  // The null test comes first, so clearing the value also turns the button off.
  job.form().setSensitive("BuildMCMopts", v && strcasecmp(v, "rset_mcm_affinity") == 0);
}

void cmdSetCkptFile(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  set_string(p.ckpt_file, v);
  // The check runs after the store because it looks at directory and file together and must see
  // the new half of the pair. Clearing either half skips it.
  if (v && *v) cmdCheckCkptFileDir(job, p.ckpt_dir, p.ckpt_file);
}

void cmdSetCkptDir(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  set_string(p.ckpt_dir, v);
  if (v && *v) cmdCheckCkptFileDir(job, p.ckpt_dir, p.ckpt_file);
}

namespace {

// Entry 0 of a cluster file list: the value replaces it; an empty or single-blank value then
// removes it, the later entries moving up one place (in the window's rows too) and the next
// one shown in the form's field.
void set_cluster_first(BuilderJob& job, std::vector<string>& list, int& count, int slots, const char* window,
                       const char* field, const char* v) {
  BuilderForm& form = job.form();
  // A list without room gets at least one entry, so that list[0] exists whatever slots holds.
  if (list.empty()) list.resize(slots > 0 ? slots : 1);
  list[0] = v ? v : "";
  // The entry just written counts as in use. If the value turns out to be empty, the decrement at
  // the end brings the count back to 0.
  if (count == 0) count = 1;
  bool shown = form.windowExists(window);
  if (shown) form.setClusterFile(window, 0, list[0].c_str());
  if (!list[0].empty() && strcmp(list[0], " ") != 0) return;
  // The field must be filled before the loop, which moves entry 1 away.
  if (count > 1 && list.size() > 1 && !list[1].empty()) form.setField(field, list[1].c_str());
  // Removing the first of "a", "b", "c" moves "b" to 0 and "c" to 1 and empties entry 2, so the
  // count goes from 3 to 2. The vector keeps its size, as that is the list's room.
  for (int i = 1; i < count && i < static_cast<int>(list.size()); ++i) {
    list[i - 1] = std::move(list[i]);
    // A moved-from string need not be empty, so the old place is cleared explicitly.
    list[i].clear();
    if (shown) {
      form.setClusterFile(window, i - 1, list[i - 1].c_str());
      form.setClusterFile(window, i, "");
    }
  }
  // With a single entry the loop moves nothing over entry 0, so a lone blank would otherwise
  // remain in it.
  if (count == 1) list[0].clear();
  --count;
}

}  // namespace

void cmdSetClusterOut(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  set_cluster_first(job, p.cluster_output_files, p.cluster_output_count, job.cluster_outfile_slots, "ClusterOutput",
                    "BuildClusterOutput", v);
}

void cmdSetClusterIn(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  set_cluster_first(job, p.cluster_input_files, p.cluster_input_count, job.cluster_infile_slots, "ClusterInput",
                    "BuildClusterInput", v);
}

// ---- choice setters ------------------------------------------------------------------------

void cmdSetNotification(BuilderJob& job, int v) {
  if (v >= 0 && v <= 4) cur(job).notification = v;
}

void cmdSetJobType(BuilderJob& job, int v) {
  static const char* const kNames[] = {"serial", "parallel", "Gridframe"};
  BuilderProc& p = cur(job);
  p.job_type_code = v;
  // The name follows the code only for 0 to 2; kNames has no entry for other codes.
  if (v >= 0 && v <= 2) p.job_type = kNames[v];
}

void cmdSetCheckpoint(BuilderJob& job, int v) {
  cur(job).checkpoint = v;
  // The interlock works on the current record, so it runs after the new value is in place.
  bldManageCkpt(job);
}

void cmdSetRestart(BuilderJob& job, int v) { cur(job).restart = v ? "yes" : "no"; }

void cmdSetRestartCkpt(BuilderJob& job, int v) {
  // A null pointer makes set_string clear the text, which gives the third state beside "yes" and
  // "no".
  set_string(cur(job).restart_from_ckpt, v == -1 ? nullptr : v == 0 ? "no" : "yes");
  bldManageCkpt(job);
}

void cmdSetSameNodes(BuilderJob& job, int v) {
  set_string(cur(job).restart_on_same_nodes, v == -1 ? nullptr : v == 0 ? "no" : "yes");
}

void cmdSetMachineorder(BuilderJob& job, int v) {
  static const char* const kNames[] = {"Machprio", "cpus", "NULL"};
  // Choices count from 1 and the table from 0, so 2 picks "cpus". The third name is the literal
  // word "NULL", not an absent value.
  if (v >= 1 && v <= 3) cur(job).machine_order = kNames[v - 1];
}

// The codes of these three setters are stored as given, with no range test.
void cmdSetNodeModel(BuilderJob& job, int v) { cur(job).node_model = v; }
void cmdSetLargePage(BuilderJob& job, int v) { cur(job).large_page = v; }
void cmdSetNetMPI_ZCOM(BuilderJob& job, int v) { cur(job).mpi_zcom = v; }

void cmdSetBlocking(BuilderJob& job, int v) {
  // Choice 1 means no blocking, which the record holds as 0, while 2 and 3 are stored unchanged.
  // The record therefore never gets a 1 from here.
  if (v == 1)
    cur(job).blocking_kind = 0;
  else if (v == 2 || v == 3)
    cur(job).blocking_kind = v;
}

// One run of codes serves three independent options, and the range decides the field: 4 sets
// mcm_sni to 4 and leaves mcm_mem and mcm_alloc alone. The codes are stored without being shifted
// to start at 0.
void cmdSetMcm(BuilderJob& job, int v) {
  BuilderProc& p = cur(job);
  if (v >= 0 && v <= 2)
    p.mcm_mem = v;
  else if (v >= 3 && v <= 5)
    p.mcm_sni = v;
  else if (v == 6 || v == 7)
    p.mcm_alloc = v;
}

void cmdSetGFConnection(BuilderJob& job, int v) { cur(job).gf_connection = v; }
void cmdSetGFRotate(BuilderJob& job, int v) { cur(job).gf_rotate = v; }
void cmdSetGFNodeMode(BuilderJob& job, int v) { cur(job).gf_node_mode = v; }
void cmdSetGFRequest(BuilderJob& job, int v) { cur(job).gf_request = v; }

// ---- network selection ---------------------------------------------------------------------

void cmdSetNet(BuilderJob& job, const char* name) {
  BuilderProc& p = cur(job);
  // Only an empty or null name clears, and it clears both protocols. Choosing one leaves the other
  // as it is, so a step can have MPI and ZCOM selected together. The names are compared with case,
  // so "mpi" changes nothing.
  if (!name || !*name) {
    p.mpi_net.clear();
    p.zcom_net.clear();
  } else if (strcmp(name, "MPI") == 0) {
    p.mpi_net = "MPI";
  } else if (strcmp(name, "ZCOM") == 0) {
    p.zcom_net = "ZCOM";
  }
}

void cmdClearNet(BuilderJob& job, const char* name) {
  // Null is ignored here, whereas cmdSetNet takes it as a request to clear both. Only the
  // selection text is emptied; the adapter, usage and other settings of that protocol stay in the
  // record.
  if (!name) return;
  if (strcmp(name, "MPI") == 0)
    cur(job).mpi_net.clear();
  else if (strcmp(name, "ZCOM") == 0)
    cur(job).zcom_net.clear();
}
