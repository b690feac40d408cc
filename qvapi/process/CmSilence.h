// What a daemon does first when its central manager stops answering: the opening every
// daemon's cmRecovery shares before it tells its master in its own way.
//
// Thread safety: reads only what the process fixed at configuration; callable from the
// queue threads that report the silence.
#ifndef QV_PROCESS_CMSILENCE_H
#define QV_PROCESS_CMSILENCE_H

#include "lib/string.h"

class QvMachine;
class QvNetProcess;

// When the central manager name has been silent for longer than process's cmTimeout(): logs
// that it timed out and returns process's local machine, whose master the daemon then tells.
// Null when the silence is not long enough (nothing logged) or when there is no local machine
// record yet (logged). No reference is taken.
QvMachine* cmTimedOut(const QvNetProcess& process, const string& name, int seconds);

#endif
