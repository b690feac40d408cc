// The check behind effective-uid switches.
//
// seteuid changes the credentials of every thread of the process (glibc broadcasts it), so a
// daemon that switched its effective uid for one thread's file work would run all its other
// threads with the user's identity. Such a switch is allowed only while one thread runs; a
// multi-threaded daemon does file work as a user in a child (Process::runAsUser).
//
// Thread safety: thread-safe.
#ifndef QV_PROCESS_SINGLETHREADCHECK_H
#define QV_PROCESS_SINGLETHREADCHECK_H

// The number of threads of the process: the threads the library started plus the caller,
// or the kernel's count (/proc/self/task) when that is larger.
int processThreadCount();

// qvexcept()s (naming caller) when more than one thread runs; returns 0 otherwise.
int requireSingleThreaded(const char* caller);

#endif
