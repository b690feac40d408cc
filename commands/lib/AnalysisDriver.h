// The driver of qvq -s: it fetches the cluster's state (the active steps from the central
// manager and their schedds, the machines, the reservations and the cluster settings), builds
// the machine picture (AnalysisPicture.h) once, and then analyses every step of the requested
// jobs: its long block first, then the fixed sequence of checks, each of which may explain
// why the step waits and end its analysis, and for a step that passes them all the trial
// placement on the machines (PseudoAssign.h) with its success or fail report.
//
// A step with switch or multilink requirements is placed once per switch fabric, on the
// host-list machines connected to it (SwitchAnalysis.h), until one fabric takes it.
//
// Thread safety: the command's main thread only (the picture is process-wide).
#ifndef QV_COMMANDS_ANALYSISDRIVER_H
#define QV_COMMANDS_ANALYSISDRIVER_H

#include "commands/lib/AnalysisPicture.h"

class Job;

// Runs the analysis of the named jobs and steps (jobList/stepList hold jobCount/stepCount
// names; either may be null with a count of 0). Reads qvq_active_cm and qvq_host_list, which
// the caller sets first. Returns after the last step; the fatal errors (no answer from the
// central manager or a schedd, no machine, no host of the host list known) end the process
// with status 1, and "no job status" with status 0. Non-fatal failures leave get_rc() at 1.
void Process_QVQDS_Query(char** jobList, int jobCount, char** stepList, int stepCount);

// Prints 2512-281 and ends the process with status 1.
[[noreturn]] void AbortQuery();

// The analysis of one step over the picture already built: the long block, then either a
// diagnosis (not waiting, deferred) or the checks and the closing report. job is the library
// job the step came with (for the long block). Returns the result of the step's analysis
// (kExplained, kUndecided or kPassed), for tests.
int AnalyseStep(QVQ_STEP* step, Job* job);

// The success report of a step that passed every check: the simple banner, then the
// negotiator's text when it has one, else SUMMARY and the verdict (or the schedule report).
void Print_QVQDS_BasicSuccessReport(const QVQ_STEP* step);

#endif
