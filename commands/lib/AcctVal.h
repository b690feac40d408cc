// qvacctval, the account validation exit: succeeds when the account a job asks for is one of
// the accounts its user may use.
//
//   qvacctval <user> <group> <requested account> <permitted account> ...
//
// Exit 0 when the requested account equals (exactly) one of the permitted ones, else 255 (also
// with fewer than four words). Only a sole "-v" prints the version line and exits 0: a word
// beginning with "-v" among the accounts is an account like any other, so that an account
// named "-v..." cannot pass the validation by itself.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_ACCTVAL_H
#define QV_COMMANDS_ACCTVAL_H

// The whole command; returns its exit status.
int qvacctvalMain(int argc, char** argv);

// Kept for callers of the exit's library interface: returns its argument unchanged.
int SetSyscalls(int value);

#endif
