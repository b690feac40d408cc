// The checkpoint/restart group calls. Without a checkpoint product a process is its own
// group: getcrid gives back the process id it is given; the others do nothing and succeed.
//
// Thread safety: thread-safe (no state).
#ifndef QV_PLATFORM_CRID_H
#define QV_PLATFORM_CRID_H

#include <sys/types.h>

int mkcrid(int flags);
int setcrid(int crid);
int getcrid(pid_t pid);
// Restarts from ckptFile (errors to errorFile) with the restart data: 0.
int restart(const char* ckptFile, const char* errorFile, const char* data, int length);
int restart_wait(int a, int b, int c);

#endif
