// qvmkres: asks for an advance reservation starting at a clock time (-t) for a number of
// minutes (-d), its machines chosen by exactly one method: a node count (-n), a host list or
// "all" (-h), an existing job step's requirements (-j) or a job command file (-f). -U and -G
// name who else may use it, -s and -i switch SHARED and REMOVE_ON_IDLE on, -g names the
// owning group. Prints the new reservation's id; exits 0 when made, 1 otherwise.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_MKRESCOMMAND_H
#define QV_COMMANDS_MKRESCOMMAND_H

// Runs the whole command and returns its exit status (refusals exit at once).
int qvmkresMain(int argc, char** argv);

#endif
