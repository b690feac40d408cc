// qvpreempt: preempts job steps by a method (suspend, the default; vacate; remove; system or
// user hold), or resumes steps preempted by suspension (-r). The steps are named by a job list,
// or by users (-u) and hosts (-h). The command fills one preempt record and hands it to the
// library, which sends it to the central manager; the central manager decides who may ask
// (administrators only) and answers before it chooses the steps. A job list word names a
// whole job ([host.]jobid) or one step ([host.]jobid.stepid); the library refuses any other.
//
// Why a request was not sent (the library's explanation, a refusal by the central manager
// included) is printed on standard error as the command's own lines, also with -q; the sent
// and not-sent lines go to standard output unless -q.
//
// The exit status is the library's return code (-1 gives 255, -2 gives 254); a code whose
// low byte is 0 but which is not 0 exits 255, so a failure never reads as success. Usage
// refusals exit 255 with nothing sent; -? exits 1, -H and -v 0.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_PREEMPTCOMMAND_H
#define QV_COMMANDS_PREEMPTCOMMAND_H

// Runs the whole command and returns its exit status (refusals exit at once).
int qvpreemptMain(int argc, char** argv);

// The exit status for the library's return code rc.
int preemptExitStatus(int rc);

#endif
