// qvstatus: lists the cluster's machines as the central manager sees them, with the cluster
// summary after the full listing, or its Gridframe machine (-b, -B, -P; GridframeListing.h).
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_MACHINESTATUSCOMMAND_H
#define QV_COMMANDS_MACHINESTATUSCOMMAND_H

struct OptionTable;

// qvstatus's options: which may not follow which, and the lists each needs.
const OptionTable& qvstatusOptionTable();

// Runs the whole command and returns its exit status (refusals exit at once).
int qvstatusMain(int argc, char** argv);

#endif
