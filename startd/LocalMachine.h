// The startd's record of its own machine, tied to the startd: made at the first
// configuration, named, given the run policy and re-read at every configuration, measured at
// every poll and refreshed before every machine report.
//
// Thread safety: configureLocalMachine and releaseLocalMachine run on the main thread at
// start-up, reconfiguration and exit; the other calls are thread-safe (the record takes its
// own lock).
#ifndef QV_STARTD_LOCALMACHINE_H
#define QV_STARTD_LOCALMACHINE_H

class QvRunpolicy;
class Startd;
class StartdMachine;

// The record, or null before the first configuration.
StartdMachine* localStartdMachine();

// Makes the record on the first call (and installs the machine factory), then names it after
// this machine, hands it the run policy, re-reads its fixed values and sets its state.
void configureLocalMachine(Startd& startd, QvRunpolicy* policy);

// One poll: the load evaluation, and the refresh a machine report needs when one is due.
void pollLocalMachine(bool reportDue);

// Releases the record (the daemon's exit).
void releaseLocalMachine();

#endif
