// The job builder's file routines (reading a script or a job command file, saving a typed
// script to the front end's temporary script file and reading it back) and the completion of a
// builder submission (removing its temporary job file, refreshing the job list once the last
// running submission has ended).
//
// The temporary script file is created once per process from "/tmp/xqorva_XXXXXX" (mkstemp,
// mode 0600), reused afterwards, and removed when the program exits. A submission's file is
// removed with unlink: its name never passes through a shell.
//
// Thread safety: owned by the front end's event thread; the script file name and
// cmd_Pending_Submits are plain globals.
#ifndef QV_MONITOR_CORE_XQSCRIPTS_H
#define QV_MONITOR_CORE_XQSCRIPTS_H

#include <cstddef>
#include <optional>
#include <string>

#include "qorva_monitor/core/XqCommands.h"

// The script lines of path: every line but empty ones and those starting with "#", each with
// its line end. 0 when the file cannot be opened (script untouched), else 1.
int cmdGetScript(const char* path, std::string& script);
// With text (length bytes), saves it to the temporary script file first (a line end added when
// it has none) and reads that file; else reads path. The lines, each with its line end, or
// nothing when a file could not be created, written in full or read (its message printed).
std::optional<XqLines> cmdReadScriptFile(const char* path, const char* text, size_t length);
// The lines of path, each with its line end; nothing when it cannot be opened.
std::optional<XqLines> cmdViewJob(const char* path);

// The temporary script file's name, "" before the first save.
const std::string& xq_script_file();
// Removes the temporary script file (also done at exit); the next save creates a new one.
void xq_remove_script_file();

// A builder submission: the temporary job command file that was submitted.
struct XqSubmission {
  std::string file;
};
// The submissions still running (raised by each submission, lowered by cmdSubmit_Refresh).
extern int cmd_Pending_Submits;
// A submission's command has ended: removes its file, then cmdSubmit_Refresh. Takes ownership
// of record (null is ignored).
void cmdSubmit_Cleanup(XqSubmission* record);
// Lowers cmd_Pending_Submits; when that was the last running one, refreshes the job list.
// Takes ownership of record.
void cmdSubmit_Refresh(XqSubmission* record);

#endif
