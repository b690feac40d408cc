/*
 * Adds, deletes, visits and shows the steps of a job, which form a doubly linked list with one
 * current step. Moving or adding first commits the form to the current step through press_enter,
 * then changes the current step, then shows it; in any other order the user's last edits would be
 * lost or land in the wrong step. First_Proc, BuilderProcs, Step_Num and Total_Num_Steps describe
 * the same list and must change together. The list is never left empty, since deleting the only
 * step resets the job instead.
 */
#include "qorva_monitor/builder/core/BuilderSteps.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderExpr.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderGeometry.h"
#include "qorva_monitor/builder/core/BuilderNetwork.h"
#include "qorva_monitor/builder/core/BuilderReader.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/base/hostname.h"

namespace {

// Needs a current step. The reference stays with that step, so take it again after BuilderProcs
// has changed.
BuilderProc& cur(BuilderJob& job) { return *job.BuilderProcs; }

// The job-wide values of the first step move to the new head of the list.
void move_job_values(BuilderProc& from, BuilderProc& to) {
  // Job-wide values are held only by the first step. Each source is cleared after the move,
  // because a moved-from string or vector has no promised content and could otherwise appear as a
  // second copy in the old step.
  to.job_name = std::move(from.job_name);
  from.job_name.clear();
  to.cluster_list = std::move(from.cluster_list);
  from.cluster_list.clear();
  to.script_lines = std::move(from.script_lines);
  from.script_lines.clear();
}

// Negative numbers mean not set and give an empty field; 0 is a real value and shows as "0".
std::string number_or_empty(int n) { return n >= 0 ? std::to_string(n) : std::string(); }

void set(BuilderForm& form, const char* handle, const string& value) { form.setField(handle, value.c_str()); }

// A combo box shows the item of the same text, or the blank item for an unset value.
void set_combo(BuilderForm& form, const char* handle, const string& value) {
  form.setField(handle, value.empty() ? " " : value.c_str());
}

// Writes a field and hands the same text to its setter (the defaults).
void default_field(BuilderJob& job, const char* handle, const char* text, BuilderTextSetter setter) {
  // Form and step get the same text at once, so they agree without waiting for the next commit.
  job.form().setField(handle, text);
  setter(job, text);
}

std::string user_name() {
  // The name already known comes first, then the password entry of the real user id. With neither,
  // the result is empty.
  if (!this_user.user_name.empty()) return this_user.user_name.c_str();
  if (struct passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return "";
}

// The choice toggles of a radio box: the one whose value is v on, the others off.
void show_choice(BuilderForm& form, const BuilderFieldRow& row, int v) {
  // If no toggle has the value v, the whole box ends up off.
  for (const BuilderToggleRow& t : row.toggles) form.setToggle(t.name, t.value == v, false);
}

// An unknown name falls back to the first row, so a misspelt name drives the wrong box without any
// message. The table must not be empty.
const BuilderFieldRow& radio_row(const std::vector<BuilderFieldRow>& rows, const char* name) {
  for (const BuilderFieldRow& r : rows)
    if (std::string(r.name) == name) return r;
  return rows.front();
}

bool is_yes(const string& s) { return strcasecmp(s.c_str(), "yes") == 0; }

// Walks to the step at position n (1-based) and shows it.
void go_to(BuilderJob& job, int n) {
  BuilderProc* p = job.First_Proc;
  // The walk stops at the last step, but Step_Num is set to n regardless. Callers must therefore
  // pass a position between 1 and the number of steps.
  for (int i = 1; i < n && p->next; ++i) p = p->next;
  job.BuilderProcs = p;
  job.Step_Num = n;
  Set_Fields(job);
}

}  // namespace

// ---- adding and deleting steps --------------------------------------------------------------

void BuildAdd(BuilderJob& job) {
  // Commits before Builder_Clear empties the form; the other way round the current step would take
  // over blank fields.
  press_enter(job);
  Builder_Clear(job);
  // The new step goes right after the current one: from step 2 of 3 the user arrives at step 3 of
  // 4, and the old third step becomes the fourth.
  ++job.Step_Num;
  ++job.Total_Num_Steps;
  BuilderProc* now = job.BuilderProcs;
  BuilderProc* p = create_next_proc(now);
  // now->next has to be read before it is overwritten below, or the steps that follow would be cut
  // off.
  p->next = now->next;
  if (now->next) now->next->previous = p;
  now->next = p;
  job.BuilderProcs = p;
  set_toggles(job);
}

void BuildAddFirst(BuilderJob& job) {
  press_enter(job);
  Builder_Clear(job);
  job.Step_Num = 1;
  ++job.Total_Num_Steps;
  BuilderProc* old = job.First_Proc;
  BuilderProc* p = create_next_proc(old);
  p->previous = nullptr;
  // The old first step becomes the second, so the job name, cluster list and script lines must
  // move to the new head to keep their job-wide meaning.
  move_job_values(*old, *p);
  p->next = old;
  old->previous = p;
  job.First_Proc = p;
  job.BuilderProcs = p;
  set_toggles(job);
}

void BuildDelete(BuilderJob& job) {
  // Returns without deleting anything itself; the work is done in the callback. That holds the job
  // by reference, so the job must still exist when the answer comes.
  job.form().ask(
      kBuilderWindow, XQ_TITLE_ATTENTION, XQ_ASK_DELETE_STEP, [&job] { really_delete(job); }, {}, true);
}

void really_delete(BuilderJob& job) {
  // No commit here, since the step on show is about to go.
  Builder_Clear(job);
  if (job.Total_Num_Steps <= 1) {
    new_job(job);
    return;
  }
  BuilderProc* gone = job.BuilderProcs;
  if (gone == job.First_Proc) {
    // The total is above 1 and this is the first step, so next cannot be null as long as the count
    // agrees with the list.
    BuilderProc* next = gone->next;
    move_job_values(*gone, *next);
    job.First_Proc = next;
    job.BuilderProcs = next;
    job.Step_Num = 1;
  } else {
    // The step before the deleted one is shown next: deleting step 3 of 4 leaves step 2 of 3.
    job.BuilderProcs = gone->previous;
    --job.Step_Num;
  }
  // For the old head, previous is null, so its successor gets a null previous and becomes a proper
  // first step.
  if (gone->previous) gone->previous->next = gone->next;
  if (gone->next) gone->next->previous = gone->previous;
  // The links are cleared so that the record handed to freeProc no longer points into the list
  // that stays. freeProc releases the contents; the record itself goes with delete.
  gone->next = gone->previous = nullptr;
  freeProc(gone);
  delete gone;
  --job.Total_Num_Steps;
  Set_Fields(job);
}

// ---- moving between steps --------------------------------------------------------------------

void BuildNext(BuilderJob& job) {
  // Checked before the commit, so at the last step only the message appears and nothing else
  // changes.
  if (cur(job).next == nullptr) {
    job.form().showError(kBuilderWindow, XQ_ERR_LAST_STEP.text, 0);
    return;
  }
  press_enter(job);
  job.BuilderProcs = cur(job).next;
  ++job.Step_Num;
  Set_Fields(job);
}

void BuildPrevious(BuilderJob& job) {
  if (cur(job).previous == nullptr) {
    job.form().showError(kBuilderWindow, XQ_ERR_FIRST_STEP.text, 0);
    return;
  }
  press_enter(job);
  job.BuilderProcs = cur(job).previous;
  --job.Step_Num;
  Set_Fields(job);
}

void BuildLast(BuilderJob& job) {
  // Already being at the end is answered with information and not with an error.
  if (cur(job).next == nullptr) {
    job.form().showInfo(kBuilderWindow, "last_step", XQ_INFO_LAST_STEP.text, 146);
    return;
  }
  press_enter(job);
  go_to(job, job.Total_Num_Steps);
}

void check_step_num(BuilderJob& job, const std::string& text) {
  char* end = nullptr;
  // strtol skips leading blanks and stops at the first character that is no digit, so "3x" counts
  // as 3. Text without a number leaves end at the start, which tells it apart from a typed 0.
  long n = std::strtol(text.c_str(), &end, 10);
  bool number = end != text.c_str();
  // The range is tested while n is still a long. An overflowing input becomes LONG_MAX or LONG_MIN
  // and is refused here, so the cast below cannot lose digits.
  if (!number || n < 1 || n > job.Total_Num_Steps) {
    job.form().showError(kBuilderWindow, XQ_ERR_STEP_RANGE.text, 145);
    return;
  }
  really_get(job, static_cast<int>(n));
}

void really_get(BuilderJob& job, int n) {
  press_enter(job);
  go_to(job, n);
}

void BuildNum(BuilderJob& job) {
  job.form().showInfo(kBuilderWindow, "num_step", builder_format(XQ_INFO_STEP_NUM, job.Step_Num), 140);
}

// ---- resets ----------------------------------------------------------------------------------

void BuildNewJob(BuilderJob& job) {
  job.form().ask(
      kBuilderWindow, XQ_TITLE_ATTENTION, XQ_ASK_NEW_JOB, [&job] { new_job(job); }, {}, true);
}

void new_job(BuilderJob& job) {
  // The list is rebuilt first, because the clearing below works on whichever step is current.
  fresh_procs(job);
  Build_Dialogue_Clear(job);
}

void Build_Dialogue_Clear(BuilderJob& job) {
  BuilderProc& p = cur(job);
  // Saved before the step is wiped: the job type is the one choice that survives a clear.
  int type = p.job_type_code;
  Builder_Clear(job);
  // The step is emptied and set up again in place. The record and its position in the list stay,
  // so p is still valid afterwards.
  freeProc(&p);
  Init_Proc(&p);
  cmdSetJobType(job, type);
  cmdSetNotification(job, 1);
  cmdSetCheckpoint(job, 0);
  cmdSetRestart(job, 0);
  // -1 stands for no choice, apart from 0 and 1; set_toggles shows it for any value other than
  // "yes".
  cmdSetRestartCkpt(job, -1);
  cmdSetSameNodes(job, -1);
  p.blocking_kind = 0;
  cmdSetNodeModel(job, 0);
}

void Build_Dialogue_Defaults(BuilderJob& job, const char* skelfile) {
  if (skelfile && *skelfile) {
    // A readable skeleton file decides everything and the built-in defaults are skipped. If it
    // fails, a message is printed and the defaults below apply, as they do for a null or empty
    // name.
    if (build_restore(job, skelfile, 1)) return;
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_NO_DEFAULT_FILE, skelfile);
  }
  BuilderForm& form = job.form();
  default_field(job, "BuildStdin", "/dev/null", cmdSetStdin);
  default_field(job, "BuildStdout", "/dev/null", cmdSetStdout);
  default_field(job, "BuildStderr", "/dev/null", cmdSetStderr);
  char cwd[PATH_MAX];
  // Without a working directory the field and the step are left as they are. If only realpath
  // fails, the unresolved name is used.
  if (getcwd(cwd, sizeof cwd)) {
    char real[PATH_MAX];
    const char* dir = realpath(cwd, real) ? real : cwd;
    default_field(job, "BuildWorkdir", dir, cmdSetWorkdir);
  }
  std::string mail = user_name() + "@" + OfficialHostname().c_str();
  default_field(job, "BuildNotifyUser", mail.c_str(), cmdSetNotifyUser);
  default_field(job, "BuildReqArchitecture", builder_info.arch.c_str(), cmdSetReqArchitecture);
  default_field(job, "BuildReqOpSys", builder_info.opsys.c_str(), cmdSetReqOpSys);
  // No_Class is the class of a job that names none (the configuration's own default), and a
  // cluster need not configure it: only a class the user's stanza names is filled in.
  if (builder_info.default_class != "No_Class")
    default_field(job, "BuildClass", builder_info.default_class.c_str(), cmdSetClass);
  set_default_toggles(job);
  cmdSetNotification(job, 1);
  cmdSetCheckpoint(job, 0);
  cmdSetRestart(job, 0);
  cmdSetRestartCkpt(job, -1);
  cmdSetSameNodes(job, -1);
  cmdSetNodeModel(job, 0);
  // The form needs the blank item of the combo box, while the step stores an empty text for the
  // same unset state.
  form.setField("BuildBulkXfer", " ");
  cmdSetBulkXfer(job, "");
}

// ---- showing a step --------------------------------------------------------------------------

void set_toggles(BuilderJob& job) {
  BuilderForm& form = job.form();
  BuilderProc& p = cur(job);
  const auto& a = builder_radio_fields();
  const auto& b = builder_radio_fields_b();
  show_choice(form, radio_row(a, "JobType"), p.job_type_code);
  show_choice(form, radio_row(a, "Notification"), p.notification);
  show_choice(form, radio_row(b, "Checkpoint"), p.checkpoint);
  // Accepts "yes" in any case and shows everything else as no. The two restart choices below want
  // exactly "yes" and have -1, not 0, as their other value.
  show_choice(form, radio_row(a, "Restart"), is_yes(p.restart) ? 1 : 0);
  show_choice(form, radio_row(b, "RestartCkpt"), p.restart_from_ckpt == "yes" ? 1 : -1);
  show_choice(form, radio_row(a, "SameNodes"), p.restart_on_same_nodes == "yes" ? 1 : -1);
  const auto& nodes = builder_node_fields();
  show_choice(form, radio_row(nodes, "node_model"), p.node_model);
  Build_NodeModel(job, p.node_model);
  // The step stores 0 for no blocking but the toggle for it has the value -1, hence the
  // translation.
  show_choice(form, radio_row(nodes, "Blocking"), p.blocking_kind == 0 ? -1 : p.blocking_kind);
  // These toggles live in a window of their own, so they are set only while it exists.
  if (form.windowExists("MCMopts")) {
    set_mcm_mem_toggles(job, p.mcm_mem);
    set_mcm_sni_toggles(job, p.mcm_sni);
    set_mcm_alloc_toggles(job, p.mcm_alloc);
  }
}

void Set_Fields(BuilderJob& job) {
  // Several fields below are written only when the step has a value, such as the resources, the
  // networks and the Gridframe size. Without this clearing they would keep the text of the step
  // shown before.
  Builder_Clear(job);
  BuilderForm& form = job.form();
  BuilderProc& p = cur(job);
  set(form, "BuildExecutable", p.executable);
  set(form, "BuildArguments", p.arguments);
  set(form, "BuildStdin", p.input);
  set(form, "BuildStdout", p.output);
  set(form, "BuildStderr", p.error);
  set(form, "BuildWorkdir", p.initialdir);
  set(form, "BuildNotifyUser", p.notify_user);
  set(form, "BuildStartTime", p.start_time);
  set(form, "BuildStartDate", p.start_date);
  form.setField("BuildPriority", number_or_empty(p.user_priority));
  set(form, "BuildImageSize", p.image_size);
  set(form, "BuildClass", p.class_);
  set(form, "BuildAccountNo", p.account_list.empty() ? string() : p.account_list[0]);
  set(form, "BuildEnvironment", p.environment);
  set(form, "BuildShell", p.shell);
  set(form, "BuildStepName", p.step_name);
  set(form, "BuildDepend", p.dependency);
  set(form, "BuildComment", p.comment);
  // The cluster fields belong to a multicluster only, and they show just the first file of each
  // list.
  if (!config_info.mcluster_name.empty()) {
    set(form, "BuildClusterInput", p.cluster_input_count > 0 ? p.cluster_input_files[0] : string());
    set(form, "BuildClusterOutput", p.cluster_output_count > 0 ? p.cluster_output_files[0] : string());
  }
  set_combo(form, "BuildHold", p.hold);
  set_combo(form, "BuildGroup", p.group);
  set_combo(form, "BuildNodeUsage", p.node_usage);
  set_combo(form, "BuildBulkXfer", p.bulkxfer);
  set_combo(form, "BuildCopyEnvironment", p.env_copy);
  set_combo(form, "BuildRset", p.rset);
  // Indexed by the stored code: 1 is Yes, 2 is Mandatory and 3 is No. Code 0, or one out of range,
  // shows the blank item.
  static const char* const kLargePage[] = {" ", "Yes", "Mandatory", "No"};
  form.setField("BuildLargePage", p.large_page >= 1 && p.large_page <= 3 ? kLargePage[p.large_page] : " ");
  set_toggles(job);

  // Paired by position with the rows of the requirement table, and prf below likewise with the
  // preference table. Reordering either side alone would put values into the wrong fields.
  const string* req[] = {&p.req_arch,         &p.req_opsys,        &p.req_disk,         &p.req_memory,
                         &p.req_large_memory, &p.req_total_memory, &p.req_machine,      &p.req_feature,
                         &p.req_pool,         &p.req_version,      &p.req_connectivity, &p.req_other};
  const string* prf[] = {&p.prf_arch,         &p.prf_opsys,        &p.prf_disk,         &p.prf_memory,
                         &p.prf_large_memory, &p.prf_total_memory, &p.prf_machine,      &p.prf_feature,
                         &p.prf_pool,         &p.prf_version,      &p.prf_connectivity, &p.prf_other};
  const auto& rq = builder_requirement_fields();
  const auto& pf = builder_preference_fields();
  // The bound of 12 is the length of the pointer array, so a longer table cannot read past it.
  for (size_t i = 0; i < rq.size() && i < 12; ++i) set(form, rq[i].handle, *req[i]);
  for (size_t i = 0; i < pf.size() && i < 12; ++i) set(form, pf[i].handle, *prf[i]);

  // The same pairing by position, here with the eight limit rows.
  const string* limits[] = {&p.cpu_limit,  &p.data_limit,  &p.core_limit,    &p.rss_limit,
                            &p.file_limit, &p.stack_limit, &p.job_cpu_limit, &p.wall_clock_limit};
  const auto& lm = builder_limit_fields();
  for (size_t i = 0; i < lm.size() && i < 8; ++i) set(form, lm[i].handle, *limits[i]);

  if (!p.resources.empty()) build_restore_resources(job, p.resources.c_str());

  form.setField(kBuildMinNodes, number_or_empty(p.min_nodes));
  form.setField(kBuildMaxNodes, number_or_empty(p.max_nodes));
  set(form, kBuildTotalTasks, p.total_tasks);
  set(form, kBuildTaskGeometry, p.task_geometry);
  set(form, kBuildBlockingInteger, p.blocking);
  set(form, kBuildTasksPerNode, p.tasks_per_node);

  // The network statements, as the reader takes them from a file.
  auto statement = [](const string& adapter, const string& usage, const string& mode, const string& level) {
    std::string s = adapter.c_str();
    // Empty parts are left out together with their comma: css0 with usage shared, no mode and
    // level low becomes "css0,shared,low".
    for (const string* part : {&usage, &mode, &level})
      if (!part->empty()) s += std::string(",") + part->c_str();
    return s;
  };
  if (!p.mpi_net.empty()) {
    std::string s = statement(p.mpi_adapter, p.mpi_usage, p.mpi_mode, p.mpi_level);
    build_set_network(job, 0, s.c_str(), "file", 1);
  }
  // The numbers the statement does not carry, so the commit below keeps them.
  for (int protocol = 0; protocol < 2; ++protocol) {
    const BuilderNetHandles& h = builder_net_handles(protocol);
    set(form, h.instances, protocol == 0 ? p.mpi_instances : p.zcom_instances);
    set(form, h.rcxtblocks, protocol == 0 ? p.mpi_rcxtblocks : p.zcom_rcxtblocks);
  }
  if (!p.zcom_net.empty()) {
    std::string s = statement(p.zcom_adapter, p.zcom_usage, p.zcom_mode, p.zcom_level);
    build_set_network(job, 1, s.c_str(), "file", 1);
  }

  set(form, "BuildCkptFile", p.ckpt_file);
  set(form, "BuildCkptDir", p.ckpt_dir);
  set(form, "BuildCkptExecDir", p.ckpt_execute_dir);
  set(form, "BuildCkptTimeLimit", p.ckpt_time_limit);

  if (p.gf_size > 0) form.setField("BuildGFSize", std::to_string(p.gf_size));
  // A first dimension of 0 means that no shape was given. The sizes 2, 2 and 1 show as "2x2x1".
  if (p.gf_shape[0] != 0)
    form.setField("BuildGFShape", std::to_string(p.gf_shape[0]) + "x" + std::to_string(p.gf_shape[1]) + "x" +
                                      std::to_string(p.gf_shape[2]));
  set(form, "BuildGFPartition", p.gf_partition);

  // Commits the form straight back into the step just shown. Every stored value must be on the
  // form by now, because a field left blank above would be taken as blank.
  press_enter(job);
}
