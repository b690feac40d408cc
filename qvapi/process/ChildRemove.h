// Removing a directory's contents from a forked child before exec: system calls only.
//
// A child of a multi-threaded daemon must not allocate (opendir and closedir do): another
// thread may have held an allocator lock at the fork, and the child would wait for it
// forever. These walk the tree through descriptors with getdents64 into stack buffers and
// never follow a symbolic link: a link is removed, not what it names.
//
// Thread safety: async-signal-safe; no shared state.
#ifndef QV_PROCESS_CHILDREMOVE_H
#define QV_PROCESS_CHILDREMOVE_H

// Removes everything inside the directory open on dirfd (the directory itself stays).
// 0 when it is empty afterwards, 1 otherwise. Deeper than maxDepth levels counts as a
// failure (the stack holds one buffer per level).
int childRemoveContents(int dirfd, int maxDepth = 256);

#endif
