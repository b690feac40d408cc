// The job builder's setters that check a value against other fields (priority, node counts,
// tasks and blocking, network options and numbers, the Gridframe request, the checkpoint
// path), the interlocks that keep the checkpoint and network parts of the form consistent,
// the form commit that pushes every field of the window and its dialogs into the current step
// (press_enter) and the form reset (Builder_Clear, set_default_toggles).
//
// A dialog check raises the dialog that holds the field, shows an error dialog in it and sets
// found_errors, at most once per form commit: each check has a once-flag of the BuilderJob
// (saw_XEMSG089 ...) that the commit clears before and after it runs the fields. A message
// check prints a catalogued message of set 33 to the message area. No check stops the commit:
// every field is committed and every problem reported; the caller decides by found_errors.
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it changes.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERCHECKS_H
#define QV_MONITOR_BUILDER_CORE_BUILDERCHECKS_H

#include "qorva_monitor/builder/core/BuilderProc.h"

// The leading integer of a text as the builder reads it (blanks, a sign, digits; 0 when none).
long builder_leading_int(const char* text);

// User priority: a negative value, or 0 written with other characters than blank, "+", "-"
// and "0", prints 2539-067 (and 2539-068 when a priority was set before, else sets
// found_errors) and keeps the priority; above 100 prints 2539-069 and stores 100.
void cmdSetPriority(BuilderJob& job, const char* value);
// Node counts: empty unsets (-1); not above 0 prints 2539-091 (2539-092), stores 0 for 0 and
// sets found_errors; a minimum above the maximum (node model 1) is a 2539-089 dialog check.
void cmdSetMinNode(BuilderJob& job, const char* value);
void cmdSetMaxNode(BuilderJob& job, const char* value);
void cmdSetTasksPerNode(BuilderJob& job, const char* value);
void cmdSetTotalTasks(BuilderJob& job, const char* value);
void cmdSetBlockingInteger(BuilderJob& job, const char* value);
// The task geometry: stored only when the geometry check (with its dialog) finds it valid.
void cmdSetTaskGeometry(BuilderJob& job, const char* value);

// Network options by index (MPI 0..1 / ZCOM 2..3 usage and mode; MPI 0..2 / ZCOM 3..5 level).
void cmdSetNetUsage1(BuilderJob& job, int index);
void cmdSetNetMode1(BuilderJob& job, int index);
void cmdSetNetSClass1(BuilderJob& job, int index);
// The same by a toggle's name ("*MPI_shared", "*ZCOM_US", ...).
void cmdSetNetUsage(BuilderJob& job, const char* toggle);
void cmdSetNetMode(BuilderJob& job, const char* toggle);
void cmdSetNetSClass(BuilderJob& job, const char* toggle);
void cmdSetMpiInstances(BuilderJob& job, const char* value);
void cmdSetZcomInstances(BuilderJob& job, const char* value);
void cmdSetMpiRcxtBlocks(BuilderJob& job, const char* value);
void cmdSetZcomRcxtBlocks(BuilderJob& job, const char* value);

// The Gridframe request values; they act only on a Gridframe step whose request kind matches.
void cmdSetGFSize(BuilderJob& job, const char* value);
void cmdSetGFShape(BuilderJob& job, const char* value);
void cmdSetGFPartition(BuilderJob& job, const char* value);

// 1 when the step is parallel, adapters are configured and the MPI or ZCOM box is on.
int is_net_set(BuilderJob& job);
// Commits the network selection of one protocol ("MPI" or "ZCOM"); 0, or 1 after an error.
int set_get_net(BuilderJob& job, const char* protocol);

// The form commit: every field of the form and its dialogs handed to its setter; answers the
// number of network selections that failed.
int press_enter(BuilderJob& job);
// Empties the form and its dialogs and puts the choice rows to their defaults.
void Builder_Clear(BuilderJob& job);
void set_default_toggles(BuilderJob& job);
// Empties rows 0 .. rows-1 of a cluster file window ("ClusterInput" / "ClusterOutput").
void clear_cluster_files(BuilderJob& job, const char* window, int rows);

#endif
