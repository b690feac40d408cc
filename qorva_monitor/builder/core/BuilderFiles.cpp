/*
 * Carries a builder job between the form, files on disk and external commands. Save, View Entire
 * Job and Submit commit the form with press_enter before the job is written, while Restore fills
 * the job from a file. Save and Restore share keep_fileid: either one sets it, and
 * builder_save_name offers it the next time. The submit window's functions make a path with a
 * directory part absolute before build_chdir moves the whole process, because a relative one would
 * no longer name the file afterwards.
 */
#include "qorva_monitor/builder/core/BuilderFiles.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderReader.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/builder/core/BuilderWriter.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qorva_monitor/core/XqScripts.h"

namespace {

constexpr const char* kScriptWindow = "Script";
constexpr int kHelpReadError = 109;

std::string joined(const std::vector<string>& lines) {
  std::string out;
  // No separator is added: each script line carries its own newline.
  for (const string& l : lines) out += l.c_str();
  return out;
}

// path made absolute against the working directory, so that it still names the file once the
// working directory has moved to the file's own.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Whether path names a regular file that can be opened for reading.
bool readable_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging the event thread on a FIFO that has no writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // A directory opens for reading without error, so only the fstat can turn it away.
  bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  return ok;
}

}  // namespace

// ---- Save and Restore --------------------------------------------------------------------------

std::string builder_save_name(BuilderJob& job) {
  // A kept name wins over the job type, so a parallel step that was saved once is offered its name
  // again.
  if (!job.keep_fileid.empty()) return job.keep_fileid.c_str();
  if (job.BuilderProcs->job_type_code == 1) return "";
  std::string exe = job.form().getField("BuildExecutable");
  return exe.empty() ? "" : exe + ".cmd";
}

std::string Build_Dialogue_Save(BuilderJob& job) {
  // Taken before the commit, so nothing press_enter does to the fields can change the name
  // returned.
  std::string name = builder_save_name(job);
  press_enter(job);
  return name;
}

void check_for_file(BuilderJob& job, const std::string& path) {
  // Kept before the question is answered, so a No still leaves this name for the next Save prompt.
  job.keep_fileid = path.c_str();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    really_save(job, path);
    return;
  }
  close(fd);
  // The answer may come after this function has returned: path is captured by copy, but job by
  // reference, so the job must outlive the question.
  job.form().ask(
      kBuilderWindow, XQ_TITLE_ATTENTION, XQ_ASK_OVERWRITE, [&job, path] { really_save(job, path); }, nullptr, true);
}

void really_save(BuilderJob& job, const std::string& path) { cmdSaveJob(job, path.c_str(), 0); }

int read_input_file(BuilderJob& job, const std::string& path) {
  // A directory or a file that cannot be opened is refused before the reader starts, so the job
  // is not touched at all; the reader puts the job back itself when a file it opened fails.
  if (!readable_file(path)) {
    job.form().showError(kBuilderWindow, builder_format(XQ_ERR_READING_INPUT, path.c_str()), kHelpReadError);
    return -1;
  }
  if (build_restore_job(job, path.c_str()) != 1) return -1;
  // Reached only on success; after a failed restore the next Save still offers the earlier name.
  job.keep_fileid = path.c_str();
  return 0;
}

// ---- View Entire Job -----------------------------------------------------------------------------

namespace {
std::string g_last_view;  // the event thread's own
}  // namespace

std::string TEST_last_view_file() { return g_last_view; }

std::optional<std::vector<std::string>> BuildView(BuilderJob& job) {
  // mkstemp writes the final name over the X's, so this must be a writable array, not a pointer to
  // a literal.
  char name[] = "/tmp/xqorva_XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) g_last_view = name;
  if (fd < 0) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_NO_TEMP_FILE);
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_CANNOT_VIEW);
    return std::nullopt;
  }
  // Committed only once the file exists: a failed mkstemp returns with the form uncommitted.
  press_enter(job);
  std::optional<XqLines> lines;
  if (cmdSaveJobToFd(job, fd, name, 1) == BUILD_SAVE_WRITTEN) lines = cmdViewJob(name);
  // Comes before the check on lines so that the failure return leaves no file either.
  unlink(name);
  if (!lines || lines->empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_CANNOT_VIEW);
    return std::nullopt;
  }
  return lines;
}

// ---- script --------------------------------------------------------------------------------------

std::string BuildScript(BuilderJob& job) {
  job.form().raiseDialog(kScriptWindow);
  return joined(job.First_Proc->script_lines);
}

void Build_Save_Script(BuilderJob& job, const std::string& text) {
  std::vector<string> lines;
  // An empty text never reaches the reader; lines stays empty and the script is cleared below.
  if (!text.empty()) {
    std::optional<XqLines> read = cmdReadScriptFile(nullptr, text.c_str(), text.size());
    // The reader printed why; the job keeps its script.
    if (!read) return;
    for (const std::string& l : *read) lines.emplace_back(l.c_str());
  }
  std::vector<string>& script = job.First_Proc->script_lines;
  // Must be read before the move replaces the script, or the message would describe the new lines
  // instead of the old.
  const bool had = !script.empty();
  script = std::move(lines);
  xq_msg(XQ_MSG, had ? &XQ_MSG_BUILD_SCRIPT_CHANGED : &XQ_MSG_BUILD_SCRIPT_CREATED);
}

std::optional<std::string> read_file(BuilderJob& /*job*/, const std::string& path) {
  std::optional<XqLines> read = readable_file(path) ? cmdReadScriptFile(path.c_str(), nullptr, 0) : std::nullopt;
  if (!read || read->empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_SCRIPT_EMPTY, path.c_str());
    return std::nullopt;
  }
  std::string text;
  for (const std::string& l : *read) text += l;
  return text;
}

// ---- submission ----------------------------------------------------------------------------------

void Build_Dialogue_Submit(BuilderJob& job) {
  press_enter(job);
  cmdBuildJob(job);
}

std::string builder_submit_mask() {
  char real[PATH_MAX];
  if (!realpath(".", real)) return "*.cmd";
  return std::string(real) + "/*.cmd";
}

void build_chdir(const char* path) {
  // dirname may change its argument and return a pointer into it, so it works on a copy and its
  // result is copied too. "/a/b.cmd" gives "/a"; "b.cmd" and a null path give ".", which means no
  // move.
  std::string copy = path ? path : "";
  std::string dir = dirname(copy.data());
  if (dir != "." && chdir(dir.c_str()) != 0)
    xqorva_dprintf(XQ_TRACE, 0, "Cannot change directories to %s: errno %d\n", dir.c_str(), errno);
  xqorva_dprintf(XQ_TRACE, 0, "Changing directories to %s\n", dir.c_str());
}

void build_submit(BuilderJob& job, const std::string& path) {
  // Resolved before the move: "sub/a.cmd" would otherwise be looked up as "sub/sub/a.cmd".
  std::string file = absolute(path);
  build_chdir(file.c_str());
  cmdSubmit(job, file.c_str(), 0, 0);
}

std::string builder_edit_line(const char* edit_command, const std::string& path) {
  // The setting goes in unquoted so that it can carry options, as "xterm -e vi" does; only the
  // file name is quoted.
  std::string command = edit_command && *edit_command ? edit_command : "xterm -e vi";
  return command + " " + xq_shell_word(path.c_str());
}

std::string builder_shell_line(const char* shell_command) {
  return shell_command && *shell_command ? shell_command : "xterm";
}

void build_submit_edit(const std::string& path, const char* edit_command) {
  // A name without a directory stays as it was typed: the command runs where the file is.
  std::string file = path.find('/') == std::string::npos ? path : absolute(path);
  build_chdir(file.c_str());
  xq_runner().system(builder_edit_line(edit_command, file));
}

void build_submit_shell(const std::string& path, const char* shell_command) {
  // The path only selects the directory and is not passed to the shell command. A bare name
  // resolves to the current directory, so nothing moves.
  build_chdir(absolute(path).c_str());
  xq_runner().system(builder_shell_line(shell_command));
}
