// The startd's scans of its execute directory: once at start-up and, for the terminated
// steps, at every run of the hourly timer.
//
// Thread safety: startupScan runs on the main thread before the startd's threads start;
// terminatedScan on the terminated-steps timer's thread.
#ifndef QV_STARTD_STARTDSCANS_H
#define QV_STARTD_STARTDSCANS_H

class Startd;

// 0, or -1 when the execute or terminated directory is unusable (logged; the caller exits).
int startupScan(Startd& startd);
void terminatedScan(Startd& startd);

#endif
