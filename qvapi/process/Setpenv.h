// qvsetpenv: executes a program under a user's login environment.
//
// The caller has already taken on the user's identity (ChildIdentity::applyInChild in a
// child, or qv_linux_setpcred in a single-threaded program); qvsetpenv refuses to run when
// the real or effective uid is not the user's, so a failed switch never runs the user's
// program as root. The environment is the login environment merged with env:
//   USER, LOGNAME, HOME, SHELL from the account (whatever env says of them: the starter
//   hands them over empty); PATH from env when it names one, else QV_LOGIN_PATH; then every
//   other entry of env in order. A name given twice keeps its first value (the one getenv
//   would have found); an entry without "=" is dropped.
// Then it executes:
//   flag 1 (SETPENV_SHELL): the user's shell with "-c" and "exec <line>";
//   flag 9 (SETPENV_ARGV): argv as given, argv[0] being the program's path (no PATH search).
// It returns only on failure, with -errno (the caller's child then exits with that).
//
// The argument lists and the environment are built on the heap: call it in the child of a
// single-threaded program (the starter) or in a program's own main (the user proxy).
//
// Thread safety: not for multi-threaded callers (it ends in exec).
#ifndef QV_PROCESS_SETPENV_H
#define QV_PROCESS_SETPENV_H

#include "qvapi/process/ArgList.h"

struct ChildIdentity;

constexpr int SETPENV_SHELL = 1;
constexpr int SETPENV_ARGV = 9;

// The PATH of a login environment when the caller's list names none.
extern const char* const QV_LOGIN_PATH;

// Fills out (cleared first) with the merged environment described above. Returns the
// number of entries.
int buildLoginEnv(const ChildIdentity& identity, char* const* env, ArgList& out);

// flag 1 with a command line.
int qvsetpenv(const ChildIdentity& identity, int flag, char* const* env, const char* program);
// flag 9 with a null-terminated argument vector.
int qvsetpenv(const ChildIdentity& identity, int flag, char* const* env, char* const* argv);
// The same for an account named by user (looked up here: -ENOENT when there is none).
int qvsetpenv(const char* user, int flag, char* const* env, const char* program);
int qvsetpenv(const char* user, int flag, char* const* env, char* const* argv);

// Whether an entry of a user-supplied list ("NAME=value") names a variable that changes how
// programs or shells of another account load and run: LD_*, BASH_ENV, ENV, IFS, PATH.
bool isUnsafeUserVariable(const char* entry);
// Appends to out the entries of env that are safe to pass to a program run as the
// administrative account (the administrator's epilog); returns how many were dropped.
int filterUserVariables(char* const* env, ArgList& out);

#endif
