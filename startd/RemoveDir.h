// RemoveDir: the program qvremovedir, which empties an ended step's directory as the step's
// owner, in a process of its own.
//
// The startd renames an ended step's directory and then starts this program for it (by
// posix_spawn, as root: the startd itself is never forked and never changes identity):
//
//   qvremovedir <execute directory> <directory> <uid> <gid> <groups>
//
// Arguments, all checked before anything is touched: <execute directory> and <directory> are
// absolute paths without empty, "." or ".." components, and <directory> is one entry directly
// inside <execute directory>. <uid> and <gid> are decimal numbers, <groups> the owner's
// supplementary groups as decimal numbers separated by commas (may be empty).
//
// As root the program opens the execute directory and, in it, the step's directory (never
// through a link: the execute directory is closed to users, so the owner could not reach it).
// Then it takes the owner's groups, gid and uid, in that order, each checked, with the check
// that root cannot be regained, and empties the directory through its descriptor without ever
// following a link (childRemoveContents). What the owner may not remove stays. The emptied
// directory itself stays too: its parent is root's, so the startd removes it when it reaps
// the program. The removal runs as root only when the owner is root and the directory is
// root's.
//
// Exit status: 0 the directory is empty; 1 something is left that the owner may not remove;
// 2 the arguments were refused; 3 a directory could not be opened; 4 the identity could not
// be taken (or would be root for a directory that is not root's). Every failure writes one
// line, "qvremovedir: ...", on standard error, which the startd logs.
//
// Thread safety: a single-threaded program's main; no state between calls.
#ifndef QV_STARTD_REMOVEDIR_H
#define QV_STARTD_REMOVEDIR_H

// The exit statuses above.
enum RemoveDirStatus {
  kRemoveDirEmptied = 0,
  kRemoveDirLeft = 1,
  kRemoveDirRefused = 2,
  kRemoveDirCannotOpen = 3,
  kRemoveDirIdentity = 4,
};

// The program's name, as the startd finds it beside Qorva_starter.
constexpr const char* kRemoveDirProgram = "qvremovedir";

// The program: argv as above. Messages go to standard error.
int removeDirMain(int argc, char** argv);

#endif
