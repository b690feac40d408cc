/*
 * Turns the linked steps of a BuilderJob into a job command file and hands a written file to
 * qvsubmit. The whole text is first put together in memory by job_text, which visits the steps in
 * order, and only then does save open and fill the file, so a refused value costs nothing on disk.
 * Save and Submit share that path and differ in the descriptor they pass and in which question
 * they ask when found_errors is set. The checks made while writing do not stop the file: they
 * raise a dialog and set found_errors, which the caller looks at.
 */
#include "qorva_monitor/builder/core/BuilderWriter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qorva_monitor/core/XqScripts.h"

namespace {

// The title and text pairs below belong to two questions: the Save pair is asked before anything
// is written, the Submit pair after the temporary file is complete.
const XqMessage XQ_TITLE_CONTINUE_SAVE{34, 64, "Continue Save"};
const XqMessage XQ_ASK_CONTINUE_SAVE{34, 38,
                                     "Errors occurred during creation of cmd file.  Do you really want to save it?"};
const XqMessage XQ_TITLE_CONTINUE_SUBMIT{34, 63, "Continue Submit"};
const XqMessage XQ_ASK_CONTINUE_SUBMIT{34, 37,
                                       "Errors occurred during creation of cmd file.  Continue submit with errors?"};
// The file errors are the common set's (catalogue set 1).
const XqMessage XQ_ERR_OPEN_FAILED{1, 289, "2539-101 Open failed for file %1$s, errno = %2$d."};
const XqMessage XQ_ERR_WRITE_FAILED{1, 290, "2539-102 Unable to write to file %1$s."};

// Help number passed to showError with the error about a restart that names no checkpoint file.
constexpr int kHelpNoCkptFile = 223;
// How many temporary names are tried before the submission gives up.
constexpr int kTempTries = 10000;

// Formats the message's own compiled-in text, without a catalogue lookup. The arguments go
// straight to snprintf, so pass C strings and ints that match the conversions, not string objects.
template <typename... A>
std::string format(const XqMessage& m, A... args) {
  // A longer text is cut at 4095 characters; only dialog texts pass through here, never the job
  // file.
  char buf[4096];
  snprintf(buf, sizeof buf, m.text, args...);
  return buf;
}

// A printf text as a string.
__attribute__((format(printf, 1, 2))) string printed(const char* fmt, ...) {
  // Enough for the short integer statements built with it. Text of free length must go through
  // JobText instead, since anything past 255 characters is cut here.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return string(buf);
}

// Case does not matter, so "YES" and "yes" both switch the checkpoint group on.
bool is_yes(const string& s) { return strcasecmp(s, "yes") == 0; }

// Decides whether tasks_per_node, total_tasks and the network statements are written; under
// QV_DEFAULT they are dropped even when the step holds values for them.
bool not_default_scheduler() { return strcasecmp(config_info.sched_type, "QV_DEFAULT") != 0; }
// The narrower condition, needed for blocking and task_geometry.
bool backfill_or_gang() {
  return strcasecmp(config_info.sched_type, "BACKFILL") == 0 || strcasecmp(config_info.sched_type, "GANG") == 0;
}

// The job's text as it is put together, with the first value found that holds a line end.
class JobText {
 public:
  // "# @ keyword = value" and a line end; nothing for an empty value.
  void statement(const char* keyword, const string& value) {
    // This test keeps a keyword from being written with an empty value, so callers pass optional
    // text fields without testing them first.
    if (value.empty()) return;
    // The value is appended even when the check fails; save asks badKeyword before it uses the
    // text.
    checkValue(keyword, value);
    text_ += "# @ ";
    text_ += keyword;
    text_ += " = ";
    text_ += value.c_str();
    text_ += '\n';
  }
  // A number always has text, so the empty test never drops it. Callers must test for their own
  // unset mark first, such as user_priority >= 0.
  void statement(const char* keyword, int value) { statement(keyword, string(value)); }
  // A piece of a statement the caller puts together itself.
  void raw(const char* piece) { text_ += piece; }
  // For a value inside a statement pieced together with raw: it gets the same line end check,
  // which raw does not make. Anything the user typed belongs here, not in raw.
  void value(const char* keyword, const string& v) {
    checkValue(keyword, v);
    text_ += v.c_str();
  }

  const std::string& text() const { return text_; }
  const char* badKeyword() const { return bad_.empty() ? nullptr : bad_.c_str(); }

 private:
  // Only the first offending keyword is kept, so the dialog names the one that comes earliest in
  // the file.
  void checkValue(const char* keyword, const string& v) {
    if (bad_.empty() && strchr(v, '\n')) bad_ = keyword;
  }
  std::string text_;
  std::string bad_;
};

// The five option fields of a network statement, each after a comma, cut after the last one
// present; the level counts only with the mode US.
void network_options(JobText& out, const char* keyword, const string& usage, const string& mode, const string& level,
                     const string& instances, const string& rcxt) {
  // The position of a field gives its meaning, so an absent one stays as an empty string instead
  // of being removed. A level of HIGH with mode IP becomes empty here.
  string fields[5] = {usage, mode, strcasecmp(mode, "US") == 0 ? level : string(),
                      instances.empty() ? string() : string("instances=") + instances,
                      rcxt.empty() ? string() : string("rcxtblocks=") + rcxt};
  // Finds the last field present, so that no commas trail after it. With only the mode IP set,
  // last is 1 and the loop below writes ",,IP"; with nothing set it stays -1 and nothing is
  // written.
  int last = -1;
  for (int i = 0; i < 5; ++i)
    if (!fields[i].empty()) last = i;
  for (int i = 0; i <= last; ++i) {
    out.raw(",");
    out.value(keyword, fields[i]);
  }
}

// The node line of a parallel step: the minimum and maximum when set.
void node_line(JobText& out, const BuilderProc& p) {
  // Remembers whether the line has been started, since the maximum either continues it or starts
  // it. Minimum 2 and maximum 4 give "node = 2,4", a maximum of 4 alone gives "node = ,4", and two
  // negative values give no line.
  bool min_written = false;
  if (p.min_nodes >= 0) {
    out.raw(printed("# @ node = %d", p.min_nodes));
    min_written = true;
  }
  if (p.max_nodes >= 0)
    out.raw(printed(min_written ? ",%d\n" : "# @ node = ,%d\n", p.max_nodes));
  else if (min_written)
    out.raw("\n");
}

// Writes the statements of the one node model chosen. Values left in the record from another model
// are ignored, so the form need not clear them.
void node_statements(JobText& out, const BuilderProc& p) {
  const bool not_default = not_default_scheduler();
  const bool bf_gang = backfill_or_gang();
  switch (p.node_model) {
    case 1:
      node_line(out, p);
      if (not_default) out.statement("tasks_per_node", p.tasks_per_node);
      break;
    case 2:
      // This model writes the minimum alone: with 2 and 4 in the record the line is "node = 2".
      if (p.min_nodes >= 0) out.raw(printed("# @ node = %d\n", p.min_nodes));
      if (not_default) out.statement("total_tasks", p.total_tasks);
      break;
    case 3:
      // A blocking integer that was never given leaves the statement out (the form checks have
      // reported it).
      if (bf_gang && p.blocking_kind == 2) out.statement("blocking", p.blocking);
      if (bf_gang && p.blocking_kind == 3) out.statement("blocking", "unlimited");
      if (not_default) out.statement("total_tasks", p.total_tasks);
      break;
    case 4:
      if (bf_gang) out.statement("task_geometry", p.task_geometry);
      break;
    // A step with no model chosen still gets its node line, but no task counts.
    default: node_line(out, p);
  }
}

void network_statements(JobText& out, const BuilderProc& p) {
  // A network without its adapter is left out: the form checks have reported it.
  if (strcasecmp(p.mpi_net, "MPI") == 0 && !p.mpi_adapter.empty()) {
    // With mpi_zcom set to 1 one statement covers both protocols, which is why the ZCOM statement
    // further down also requires mpi_zcom to be 0.
    const char* keyword = p.mpi_zcom == 1 ? "network.MPI_ZCOM" : "network.MPI";
    out.raw("# @ ");
    out.raw(keyword);
    out.raw(" = ");
    out.value(keyword, p.mpi_adapter);
    network_options(out, keyword, p.mpi_usage, p.mpi_mode, p.mpi_level, p.mpi_instances, p.mpi_rcxtblocks);
    out.raw("\n");
  }
  if (!p.zcom_net.empty() && p.mpi_zcom == 0 && strcmp(p.zcom_net, "ZCOM") == 0 && !p.zcom_adapter.empty()) {
    out.raw("# @ network.ZCOM = ");
    out.value("network.ZCOM", p.zcom_adapter);
    network_options(out, "network.ZCOM", p.zcom_usage, p.zcom_mode, p.zcom_level, p.zcom_instances, p.zcom_rcxtblocks);
    out.raw("\n");
  }
}

// Takes the job as well as the step because a size of 0 is reported here: it raises the dialog and
// sets found_errors.
void gridframe_statements(BuilderJob& job, JobText& out, const BuilderProc& p) {
  // Indexed by gf_connection, where 0 means no choice; the range test before its use keeps the
  // null entry from being read.
  static const char* const kConnection[] = {nullptr, "torus", "mesh", "prefer_torus"};
  switch (p.gf_request) {
    case 1:
      // A negative size is an unset one. A size of 0 is written all the same, and the error flag
      // leaves the decision to the user.
      if (p.gf_size >= 0) out.statement("gf_size", p.gf_size);
      if (p.gf_size == 0) {
        job.form().raiseDialog("Gridframe");
        job.found_errors = 1;
      }
      break;
    case 2:
      // A first dimension of 0 marks the whole shape as not given.
      if (p.gf_shape[0] != 0)
        out.raw(printed("# @ gf_shape = %dx%dx%d\n", p.gf_shape[0], p.gf_shape[1], p.gf_shape[2]));
      if (p.gf_rotate == 2) out.raw("# @ gf_rotate = false\n");
      if (p.gf_rotate == 1) out.raw("# @ gf_rotate = true\n");
      break;
    case 3: out.statement("gf_partition", p.gf_partition); break;
  }
  if ((p.gf_request == 1 || p.gf_request == 2) && p.gf_connection >= 1 && p.gf_connection <= 3)
    out.statement("gf_connection", kConnection[p.gf_connection]);
  // The node mode goes with every kind of request, while the connection above is left out for a
  // partition.
  if (p.gf_request != 0) {
    if (p.gf_node_mode == 1) out.raw("# @ gf_node_mode = CO\n");
    if (p.gf_node_mode == 2) out.raw("# @ gf_node_mode = VN\n");
  }
}

// The statements of one step. Returns whether the step asks for the checkpoint files group
// (the file is then made executable).
bool step_statements(BuilderJob& job, JobText& out, const BuilderProc& p) {
  // These tables are indexed by the codes in the record, so their order must follow the codes;
  // each use tests the range first.
  static const char* const kNotification[] = {"always", "complete", "error", "never", "start"};
  static const char* const kCheckpoint[] = {"no", "yes", "interval"};
  static const char* const kLargePage[] = {nullptr, "Y", "M", "N"};
  const bool gridframe = p.job_type_code == 2;

  out.statement("job_type", p.job_type);
  out.statement("executable", p.executable);
  out.statement("arguments", p.arguments);
  out.statement("input", p.input);
  out.statement("output", p.output);
  out.statement("error", p.error);
  // Bounded by both the count and the vector's size, as the two are separate fields. An entry of a
  // single blank stands for no file and is passed over.
  for (int i = 0; i < p.cluster_output_count && i < static_cast<int>(p.cluster_output_files.size()); ++i)
    if (strcmp(p.cluster_output_files[i], " ") != 0) out.statement("cluster_output_file", p.cluster_output_files[i]);
  // An entry that is none is left out as well: the keyword is never written empty.
  for (int i = 0; i < p.cluster_input_count && i < static_cast<int>(p.cluster_input_files.size()); ++i)
    out.statement("cluster_input_file", p.cluster_input_files[i]);
  out.statement("initialdir", p.initialdir);
  out.statement("notify_user", p.notify_user);
  // One statement carries both parts, each with its own leading blank, so a date alone, a time
  // alone or both come out without stray blanks.
  if (!p.start_date.empty() || !p.start_time.empty()) {
    out.raw("# @ startdate =");
    if (!p.start_date.empty()) {
      out.raw(" ");
      out.value("startdate", p.start_date);
    }
    if (!p.start_time.empty()) {
      out.raw(" ");
      out.value("startdate", p.start_time);
    }
    out.raw("\n");
  }
  if (p.user_priority >= 0) out.statement("user_priority", p.user_priority);
  out.statement("image_size", p.image_size);
  out.statement("class", p.class_);
  out.statement("hold", p.hold);
  // Only the first account of the list is written.
  if (!p.account_list.empty()) out.statement("account_no", p.account_list[0]);
  out.statement("environment", p.environment);
  out.statement("env_copy", p.env_copy);
  out.statement("shell", p.shell);
  out.statement("group", p.group);
  out.statement("step_name", p.step_name);
  out.statement("dependency", p.dependency);
  if (p.number != 0) out.statement("number", p.number);
  out.statement("comment", p.comment);
  if (p.notification >= 0 && p.notification <= 4) out.statement("notification", kNotification[p.notification]);
  // A Gridframe step gets none of the checkpoint statements, even when its record still holds
  // checkpoint values.
  if (!gridframe) {
    if (p.checkpoint >= 0 && p.checkpoint <= 2) out.statement("checkpoint", kCheckpoint[p.checkpoint]);
    out.statement("restart_from_ckpt", p.restart_from_ckpt);
  }
  out.statement("restart", p.restart);
  out.statement("restart_on_same_nodes", p.restart_on_same_nodes);
  out.statement("requirements", p.requirements);
  out.statement("preferences", p.preferences);
  out.statement("Cpu_Limit", p.cpu_limit);
  out.statement("Core_Limit", p.core_limit);
  out.statement("Data_Limit", p.data_limit);
  out.statement("File_Limit", p.file_limit);
  out.statement("Stack_Limit", p.stack_limit);
  out.statement("Rss_Limit", p.rss_limit);
  out.statement("job_cpu_limit", p.job_cpu_limit);
  out.statement("wall_clock_limit", p.wall_clock_limit);
  out.statement("node_usage", p.node_usage);
  out.statement("resources", p.resources);
  if (p.job_type_code == 1) {
    node_statements(out, p);
    if (not_default_scheduler()) network_statements(out, p);
  }
  if (gridframe) gridframe_statements(job, out, p);
  // The condition that writes the checkpoint files is also the return value, so the file is made
  // executable exactly when a step belongs to this group, even if all four fields are empty.
  const bool ckpt_group = !gridframe && (p.checkpoint != 0 || is_yes(p.restart_from_ckpt));
  if (ckpt_group) {
    out.statement("ckpt_file", p.ckpt_file);
    out.statement("ckpt_dir", p.ckpt_dir);
    out.statement("ckpt_execute_dir", p.ckpt_execute_dir);
    out.statement("ckpt_time_limit", p.ckpt_time_limit);
  }
  if (p.large_page >= 1 && p.large_page <= 3) out.statement("large_page", kLargePage[p.large_page]);
  out.statement("bulkxfer", p.bulkxfer);
  out.statement("rset", p.rset);
  // The three choices share one run of codes: 0 to 2 for memory, 3 to 5 for sni, 6 and 7 for
  // allocation, with -1 for none. Code 4 in mcm_sni, for example, reads kSni[1]. Each word brings
  // its own leading blank.
  if (strcasecmp(p.rset, "rset_mcm_affinity") == 0 && (p.mcm_mem != -1 || p.mcm_sni != -1 || p.mcm_alloc != -1)) {
    static const char* const kMem[] = {" mcm_mem_req", " mcm_mem_pref", " mcm_mem_none"};
    static const char* const kSni[] = {" mcm_sni_req", " mcm_sni_pref", " mcm_sni_none"};
    static const char* const kAlloc[] = {" mcm_distribute", " mcm_accumulate"};
    out.raw("# @ mcm_affinity_options =");
    if (p.mcm_mem >= 0 && p.mcm_mem <= 2) out.raw(kMem[p.mcm_mem]);
    if (p.mcm_sni >= 3 && p.mcm_sni <= 5) out.raw(kSni[p.mcm_sni - 3]);
    if (p.mcm_alloc == 6 || p.mcm_alloc == 7) out.raw(kAlloc[p.mcm_alloc - 6]);
    out.raw("\n");
  }
  // Closes the step; what follows in the file belongs to the next one.
  out.raw("# @ queue\n\n");
  return ckpt_group;
}

// The whole job's text, every step prepared for writing; the current step is put back.
JobText job_text(BuilderJob& job, bool* executable) {
  JobText out;
  BuilderProc* remembered = job.BuilderProcs;
  BuilderProc& first = *job.First_Proc;
  *executable = false;
  // Looks at the first step alone. The text is still completed after the error, so the user can
  // decide to keep the file.
  if (first.job_type_code != 2 && is_yes(first.restart_from_ckpt) && first.ckpt_file.empty()) {
    BuilderForm& form = job.form();
    form.raiseDialog("Ckpt");
    form.showError("Ckpt", format(XQ_MSG_BUILD_ALSO_SPECIFY, "Restart From Ckpt", "Ckpt File"), kHelpNoCkptFile);
    job.found_errors = 1;
    job.saw_NO_CKPT_FILE = 1;
  }
  out.raw("#!/bin/ksh\n");
  out.statement("job_name", first.job_name);
  out.statement("cluster_list", first.cluster_list);
  for (BuilderProc* p = job.First_Proc; p; p = p->next) {
    // set_proc is given only the job, so the current step must be moved to p first. It runs before
    // step_statements, which then reads the prepared record.
    job.BuilderProcs = p;
    set_proc(job);
    if (step_statements(job, out, *p)) *executable = true;
  }
  out.raw("\n");
  // Script lines carry their own line ends and go in unchecked, unlike the statement values.
  for (const string& line : first.script_lines) out.raw(line);
  job.BuilderProcs = remembered;
  return out;
}

// umask can be read only by setting it, so the old value is put back at once.
mode_t creation_mask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Writes text to the open fd (closed here). false after any failed write, flush or close.
bool write_all(int fd, const std::string& text, bool executable, bool temporary) {
  FILE* fp = fdopen(fd, "w");
  if (!fp) {
    close(fd);
    return false;
  }
  // The flush below and the close at the end run even after a failed write; the "&& ok" stands
  // last so that an earlier failure is kept without skipping them.
  bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
  ok = fflush(fp) == 0 && ok;
  if (ok && executable) {
    // The checkpoint group makes the file a program the system may start again; a temporary
    // file stays the owner's alone.
    mode_t mode = 0777 & ~creation_mask();
    // With a creation mask of 022 a saved file gets 0755 and a temporary one 0700.
    if (temporary) mode &= 0700;
    // A failure here is only traced: the text is complete, and the save still counts as written.
    if (fchmod(fileno(fp), mode) != 0)
      xqorva_dprintf(XQ_TRACE, 0, "cmdSaveJob: cannot make the file executable: errno %d\n", errno);
  }
  ok = fclose(fp) == 0 && ok;
  return ok;
}

// The common body of both entry points: fd -1 means open path here, any other value is the
// caller's temporary file. In the second case this function owns the descriptor and closes it on
// every way out.
int save(BuilderJob& job, const char* path, int quiet, int fd) {
  BuilderForm& form = job.form();
  // The flag is cleared before asking, so the save started by Yes does not ask again.
  if (quiet == 0 && job.found_errors) {
    job.found_errors = 0;
    // The answer comes later (or at once with the Prompt setting off); Yes saves again with a
    // copy of the path.
    auto result = std::make_shared<int>(BUILD_SAVE_ASKED);
    // The caller's path may be gone when the answer comes, so the answer holds a copy; the job is
    // held by reference and must outlive the question. The shared result lets an answer given
    // inside ask reach the return below.
    std::string copy = path;
    form.ask(
        kBuilderWindow, XQ_TITLE_CONTINUE_SAVE, XQ_ASK_CONTINUE_SAVE,
        [&job, copy, result] { *result = cmdSaveJob(job, copy.c_str(), 0); }, nullptr, false);
    if (fd >= 0) close(fd);
    return *result;
  }
  bool executable = false;
  JobText text = job_text(job, &executable);
  // Must come before the open, whose O_TRUNC would already have emptied the old file.
  if (const char* bad = text.badKeyword()) {
    if (fd >= 0) close(fd);
    form.showError(kBuilderWindow, format(XQ_MSG_BUILD_VALUE_LINE_END, bad, path), 0);
    return BUILD_SAVE_FAILED;
  }
  const bool temporary = fd >= 0;
  if (fd < 0) {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
      form.showError(kBuilderWindow, format(XQ_ERR_OPEN_FAILED, path, errno), 0);
      return BUILD_SAVE_FAILED;
    }
  }
  if (!write_all(fd, text.text(), executable, temporary)) {
    form.showError(kBuilderWindow, format(XQ_ERR_WRITE_FAILED, path), 0);
    return BUILD_SAVE_FAILED;
  }
  if (quiet == 0) xq_msg(XQ_MSG, &XQ_MSG_BUILD_FILE_WRITTEN, path);
  return BUILD_SAVE_WRITTEN;
}

}  // namespace

int cmdSaveJob(BuilderJob& job, const char* path, int quiet) { return save(job, path, quiet, -1); }

int cmdSaveJobToFd(BuilderJob& job, int fd, const char* path, int quiet) { return save(job, path, quiet, fd); }

int builder_temp_file(std::string* path) {
  for (int n = 0; n < kTempTries; ++n) {
    string name;
    name.sprintf("/tmp/CON%d.%d.cmd", static_cast<int>(getpid()), n);
    // O_EXCL makes the test for the name and the creation one step, so an existing file is never
    // opened or cut. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = name.c_str();
      return fd;
    }
    // ELOOP: a link planted under the name; it is passed over like any existing file.
    if (errno != EEXIST && errno != ELOOP) return -1;
  }
  // Gives the caller's message a definite reason once all the names are used up.
  errno = EEXIST;
  return -1;
}

std::string cmdBuildJob(BuilderJob& job) {
  std::string path;
  int fd = builder_temp_file(&path);
  if (fd < 0) {
    job.form().showError(kBuilderWindow, format(XQ_ERR_OPEN_FAILED, "/tmp/CON*.cmd", errno), 0);
    return "";
  }
  // Quiet 1 skips the Continue Save question, so found_errors is still set below for the submit
  // question. The descriptor is already closed when this returns, and only the name is left to
  // remove.
  if (cmdSaveJobToFd(job, fd, path.c_str(), 1) != BUILD_SAVE_WRITTEN) {
    unlink(path.c_str());
    return "";
  }
  if (job.found_errors) {
    job.found_errors = 0;
    // No leaves nothing behind: the temporary file is the builder's own.
    job.form().ask(
        kBuilderWindow, XQ_TITLE_CONTINUE_SUBMIT, XQ_ASK_CONTINUE_SUBMIT,
        [&job, path] { cmdSubmit(job, path.c_str(), 1, 1); }, [path] { unlink(path.c_str()); }, true);
  } else {
    cmdSubmit(job, path.c_str(), 1, 1);
  }
  // With a question still open the name is returned too, though nothing has been submitted yet.
  return path;
}

std::string builder_submit_line(const BuilderJob& job, const char* path, int temporary) {
  // A temporary file is submitted without -X even when a cluster is chosen. Both words are quoted,
  // so blanks and shell characters in a path stay part of it.
  if (!temporary && !job.submit_cluster.empty())
    return "qvsubmit -X " + xq_shell_word(job.submit_cluster) + " " + xq_shell_word(path);
  return "qvsubmit " + xq_shell_word(path);
}

void cmdSubmit(BuilderJob& job, const char* path, int quiet, int temporary) {
  if (quiet == 0) xq_msg(XQ_MSG, &XQ_MSG_BUILD_SUBMITTING, path);
  // Counted before the command starts, so a completion that comes at once finds it.
  ++cmd_Pending_Submits;
  job.form().runSubmit(builder_submit_line(job, path, temporary), path, temporary != 0);
}
