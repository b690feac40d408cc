// qvmovejob: asks that one job move to another cluster (-C cluster_name -j job_id). The
// central manager and the job's schedd carry the move out and send its outcome back; the
// command prints only what comes back. Exit status 0 when the move was accepted, 1 otherwise.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_MOVEJOBCOMMAND_H
#define QV_COMMANDS_MOVEJOBCOMMAND_H

// Runs the whole command and returns its exit status.
int qvmovejobMain(int argc, char** argv);

#endif
