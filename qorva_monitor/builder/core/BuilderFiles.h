// The job builder's files, script and submission, without Motif: the names the Save and
// Restore prompts start with and what their OK does, View Entire Job through a private
// temporary file, the script window's Ok and Get, Submit from the builder, and the Submit a Job
// window of the main window (its directory mask, OK, Edit, Shell and the directory change they
// make). The Motif side (qorva_monitor/builder/ui) shows the prompts and windows and calls these.
//
// Every command line these build names its file as one shell word (xq_shell_word): a file
// called "my job.cmd" or "a;b" reaches the command as one argument and runs nothing else.
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it changes; the
// working directory they change is the process's.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERFILES_H
#define QV_MONITOR_BUILDER_CORE_BUILDERFILES_H

#include <optional>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderProc.h"
#include "qorva_monitor/builder/core/BuilderSteps.h"  // XQ_TITLE_ATTENTION

inline constexpr XqMessage XQ_TITLE_SAVE{34, 46, "Save"};
inline constexpr XqMessage XQ_TITLE_RESTORE{34, 47, "Restore from File"};
inline constexpr XqMessage XQ_ASK_OVERWRITE{34, 33, "Attention! File already exists.  Overwrite it?"};
inline constexpr XqMessage XQ_ERR_READING_INPUT{34, 25, "Error reading input file, %1$s."};
inline constexpr XqMessage XQ_TITLE_VIEW_JOB{34, 93, "View the Entire Job"};
inline constexpr XqMessage XQ_TITLE_GET_SCRIPT{34, 50, "Get Script File"};

// The name the Save prompt starts with: the kept name; else for a parallel step none, for any
// other the Executable field's text and ".cmd" (none when the field is empty).
std::string builder_save_name(BuilderJob& job);
// Save: the initial name, then the form committed (press_enter). The ui then asks for the file.
std::string Build_Dialogue_Save(BuilderJob& job);
// OK of the Save prompt: the name is kept; an existing (readable) file is overwritten only after
// the "Attention" question (really_save), a new one is written at once.
void check_for_file(BuilderJob& job, const std::string& path);
// The job written to path (cmdSaveJob, not quiet).
void really_save(BuilderJob& job, const std::string& path);

// OK of the Restore prompt: the file read into the builder. The job held before is kept until
// the file has been read; a file that cannot be read (none, a directory, no permission) shows
// "Error reading input file, <path>." in the builder window and puts the previous steps back
// on show. Success keeps the name. 0 or -1.
int read_input_file(BuilderJob& job, const std::string& path);
// View Entire Job: the form committed, the job written quietly to a new private file from
// "/tmp/xqorva_XXXXXX", its lines read back and the file removed. Nothing (2539-123 and 2539-147,
// or 2539-147 alone when nothing came back) on failure; no file is left either way.
std::optional<std::vector<std::string>> BuildView(BuilderJob& job);
// For testing: the name of the private file the last View made ("" before any).
std::string TEST_last_view_file();

// The script window ("Script", its text "BuildScript"): every opening raises the window and
// answers the first step's script lines as one text, which the window shows when it is not
// empty.
std::string BuildScript(BuilderJob& job);
// Ok: the text's lines replace the first step's script lines (an empty text removes them);
// 33/111 when it had some, else 33/112.
void Build_Save_Script(BuilderJob& job, const std::string& text);
// OK of the Get prompt: the file's script lines as one text, for the window to show (stored by
// Ok only); a file that yields nothing prints 2539-148 and answers nothing.
std::optional<std::string> read_file(BuilderJob& job, const std::string& path);

// Submit from the builder: the form committed, then cmdBuildJob (its temporary file, the
// "Continue Submit" question when the job has errors).
void Build_Dialogue_Submit(BuilderJob& job);

// The Submit a Job window's directory mask: the real working directory and "/*.cmd", or
// "*.cmd" when it cannot be found.
std::string builder_submit_mask();
// Changes the working directory to the path's directory unless that is "."; traces "Changing
// directories to %s".
void build_chdir(const char* path);
// OK: to the file's directory, then the file submitted (with submit_cluster when set).
void build_submit(BuilderJob& job, const std::string& path);
// The editor and shell command lines: the setting (defaults "xterm -e vi" and "xterm") and,
// for the editor, the file's name as one shell word.
std::string builder_edit_line(const char* edit_command, const std::string& path);
std::string builder_shell_line(const char* shell_command);
// Edit and Shell: to the file's directory, then the command started through the runner.
void build_submit_edit(const std::string& path, const char* edit_command);
void build_submit_shell(const std::string& path, const char* shell_command);

#endif
