// qvprio, qvfavorjob and qvfavoruser: change the user priority of job steps, or favour job
// steps or users in the central manager's queues, and send the change to the central
// manager, which decides what the caller may do.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_PRIOFAVORCOMMANDS_H
#define QV_COMMANDS_PRIOFAVORCOMMANDS_H

// Each runs the whole command and returns its exit status (refusals exit at once).
int qvprioMain(int argc, char** argv);
int qvfavorjobMain(int argc, char** argv);
int qvfavoruserMain(int argc, char** argv);

#endif
