// qvckpt: asks the schedd of a running step for a checkpoint of it, after which the step goes
// on (the default), is ended (-k) or is put on user hold (-u); waits for the outcome unless
// -r. On this platform it works only when KRESTLINE_ENABLEMENT is true, and never with -X.
// Every error ends it with status 255 (-1); only a checkpoint reported done without status
// ends with 1.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_CKPTCOMMAND_H
#define QV_COMMANDS_CKPTCOMMAND_H

// Runs the whole command and returns its exit status (refusals exit at once).
int qvckptMain(int argc, char** argv);

#endif
