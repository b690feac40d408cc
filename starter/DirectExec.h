// DirectExec: whether the master task's command line may be executed without the shell that
// would otherwise run it as "<shell> -c 'exec <line>'", and the argument vector it becomes.
//
// The shell is left out only where it could do nothing but split the line into words and
// exec the first: the line holds no character that the shell would expand, redirect or
// interpret (only plain words, blanks, single quotes, and double quotes without "$", "`" or
// "\"), the program is named by a path (no PATH search), and the shell is a POSIX shell that
// reads no start-up file for "-c" with the task's environment (sh, dash, bash without
// BASH_ENV, ksh, mksh, ash; never zsh or the csh family, which read their own files). Every
// other line keeps the shell. The caller still falls back to the shell form when the direct
// exec fails, so a missing or unrunnable program fails as the shell would have failed it.
//
// Thread safety: pure functions.
#ifndef QV_STARTER_DIRECTEXEC_H
#define QV_STARTER_DIRECTEXEC_H

#include <vector>

#include "lib/string.h"

namespace direct_exec {

// Splits line as a POSIX shell would split "exec <line>" into the words after "exec".
// Returns false (words unspecified) when the line holds anything beyond plain words and
// simple quoting, or no word at all.
bool splitPlainWords(const string& line, std::vector<string>* words);

// Whether shell, run as "shell -c ..." with the environment env (null-terminated, may be
// null), reads no start-up file and runs no function or alias of the user's that could stand
// in for "exec".
bool shellIsTransparent(const string& shell, char* const* env);

// The argument vector to execute line with in place of "<shell> -c 'exec <line>'", or false
// when the shell is needed (see above): the first word must name the program by a path
// (it holds a "/") and not start with "-".
bool directArgv(const string& shell, char* const* env, const string& line, std::vector<string>* argv);

}  // namespace direct_exec

#endif
