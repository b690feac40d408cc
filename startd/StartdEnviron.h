// The environment the startd hands its starters: every entry of the current one, with
// ":/etc:/usr/etc" added to an entry that begins with "PATH", or DefaultPath added when none
// does.
//
// Thread safety: reentrant; installStartdEnviron() must run before other threads read the
// environment.
#ifndef QV_STARTD_STARTDENVIRON_H
#define QV_STARTD_STARTDENVIRON_H

#include <string>
#include <vector>

extern const char* const DefaultPath;  // "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"

std::vector<std::string> startdEnvironment(char* const* env);

// Replaces the process environment with startdEnvironment(environ) (logged under
// D_FULLDEBUG). The strings stay allocated for the life of the process.
void installStartdEnviron();

#endif
