// The job query command's workload statistics listing (-w): for running steps, the CPU and
// real-memory figures the startd of each of their machines keeps, asked of each startd with
// the workload-statistics query. The central manager supplies the running steps and their
// machines unless the user named a host.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_WLMLISTING_H
#define QV_COMMANDS_WLMLISTING_H

#include <vector>

#include "lib/string.h"
#include "qvapi/log/Printer.h"

class QvQueryJobs;
class WlmStat;

// The statistics of the first step identifier of steps on the startd of the first host of
// hosts. 0, or -1 after a failure (2512-301 printed, the exit status set to 1). While a
// daemon is asked, library is the default printer (the interface's own explanations).
int ProcessWlmStat(const std::vector<string>& hosts, const std::vector<string>& steps, const Printer& library);

// The statistics of every running step that query (its selection already set) finds at the
// central manager cmHost, on every machine of each step in the step's order. A machine whose
// startd gives no usable answer prints 2512-301 and sets the exit status to 1; the walk goes
// on. A central manager that gives no answer prints 2512-301 naming the negotiator and sets
// the exit status to 1. 0, or -1 for a null query or a failed central manager.
int ProcessJobsForWlmStat(QvQueryJobs* query, const char* cmHost, const Printer& library);

// One machine's figures; -1 for a null answer, else 0.
int DisplayWlmStatInfo(const char* host, const WlmStat* stat);

#endif
