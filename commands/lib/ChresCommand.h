// qvchres: changes an existing advance reservation (-R): its start (-t, a clock time or a
// shift in minutes), its duration (-d, new or shifted), its machines by exactly one method (a
// node count or shift -n, a host list, "all" or hosts added or removed -h, a job step's
// requirements -j, a job command file -f), the users and groups who may use it (-U, -G: new
// lists or names added or removed), its SHARED and REMOVE_ON_IDLE modes (-s, -i) and its
// owner and owning group (-u, -g). Each option becomes one entry of the change list handed to
// qv_change_reservation. Exits 0 when the request was accepted (or nothing was asked), 1
// otherwise.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_CHRESCOMMAND_H
#define QV_COMMANDS_CHRESCOMMAND_H

// Runs the whole command and returns its exit status (refusals exit at once).
int qvchresMain(int argc, char** argv);

#endif
