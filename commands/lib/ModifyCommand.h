// qvmodify: one change to one job step after submission (execution factor, consumable CPUs or
// memory, minutes added to the wall-clock limits, class, account number, preemptable, system
// priority, or a Gridframe attribute), given by its own option or as keyword=value with -k.
// The value is checked here; the central manager decides whether the requester may make the
// change. Exit status 0 when the request was taken, 1 otherwise.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_MODIFYCOMMAND_H
#define QV_COMMANDS_MODIFYCOMMAND_H

// Runs the whole command and returns its exit status (refusals exit at once).
int qvmodifyMain(int argc, char** argv);

#endif
