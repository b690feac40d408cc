// Closing a forked child's descriptors before exec.
//
// A child that must leave nothing of its parent open (the job's own process, whose standard
// files are opened afresh) closes a whole range of descriptors but one. close_range(2) does
// that in one system call; on a kernel without it each descriptor is closed in turn, so the
// result is the same either way.
//
// Thread safety: async-signal-safe (system calls only); meant for the child between fork and
// exec. The test switch is an atomic flag.
#ifndef QV_PROCESS_CHILDFDS_H
#define QV_PROCESS_CHILDFDS_H

// Closes every descriptor from low to high (both included) except keep (-1: none kept).
// Nothing for low > high or a negative low.
void closeChildDescriptors(int low, int high, int keep);

// Makes closeChildDescriptors take the one-by-one path, as on a kernel without close_range.
void TEST_set_close_range_missing(bool missing);

#endif
