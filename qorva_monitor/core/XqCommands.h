// The command lines of the detail, status and control windows: the system's own commands
// (qvq, qvstatus, qvctl, qvclass) with the ids or names of the selected lines, their output
// captured into lines for a details window, and the machine control commands.
//
// Every id, name, class and typed text is one shell word on the line (xq_shell_word).
// Captured output is split into pieces of at most 80 characters (1023 for the resource and
// cluster listings), each piece one line of the result; a longer output line is split.
//
// Thread safety: owned by the front end's event thread.
#ifndef QV_MONITOR_CORE_XQCOMMANDS_H
#define QV_MONITOR_CORE_XQCOMMANDS_H

#include <string>
#include <vector>

#include "lib/string.h"

struct qproc;

using XqLines = std::vector<std::string>;

// " -X 'cluster' " while the front end watches a remote cluster (XCluster), else "".
std::string X_option();
// text split into pieces of at most width characters; a piece ends after a line end.
XqLines xq_split_output(const std::string& text, size_t width);

// Job details; each takes the selected rows.
XqLines cmdJobDetails(const std::vector<const qproc*>& jobs);
XqLines cmdFormatExStatus(const std::vector<const qproc*>& jobs, bool longForm);
XqLines cmdJobResUse(const std::vector<const qproc*>& jobs, const char* host);
XqLines cmdJobStatusReport(const std::vector<const qproc*>& jobs, const char* host);
XqLines cmdJobStatusGF(const std::vector<const qproc*>& jobs);

// Machine details; each takes the selected machine names.
XqLines cmdHostStatusLong(const std::vector<string>& machines);
XqLines cmdMachineAdapters(const std::vector<string>& machines);
XqLines cmdMachineMCMs(const std::vector<string>& machines);
XqLines cmdHostFloatingResources();
XqLines cmdHostResources(const std::vector<string>& machines);
XqLines cmdHostStatusX();
XqLines cmdHostClusters();
// prefix is one of the fixed Gridframe listing commands ("qvstatus -b " ...).
XqLines cmdMachineGF(const char* prefix);
XqLines cmdHostVersion(const std::vector<string>& machines);
XqLines cmdClassDetails(const char* className);

// The verb of a machine action code (" drain startd" ...); args are the typed text of capture
// (38) or the classes of drain and resume by class (115, 116). "" for an unknown code.
std::string xq_control_verb(int code, const std::vector<string>& args);
// hostReallyControl: the verb of code, then cmdHostControl.
void hostReallyControl(int code, const std::vector<string>& args, const std::vector<string>& machines);
// Runs the control command for every selected machine (administrators only, 2539-059), the
// master's start for code 69; reconfigures after start, reconfig and recycle; asks for a
// machine refresh 5 seconds later.
void cmdHostControl(int code, const std::string& verb, const std::vector<string>& machines);
// qvctl purgeschedd for every selected machine (administrators only).
void cmdHostPurge(const std::vector<string>& machines);

#endif
