// qvcancel and qvhold: select jobs by a job list or by users and hosts, and send the cancel or
// hold request to the central manager, which decides what the caller may do.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_CONTROLCOMMANDS_H
#define QV_COMMANDS_CONTROLCOMMANDS_H

// Each runs the whole command and returns its exit status (some refusals exit at once).
int qvcancelMain(int argc, char** argv);
int qvholdMain(int argc, char** argv);

#endif
