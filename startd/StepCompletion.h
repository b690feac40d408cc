// The completion a step transaction posts when it is done: the waiter takes the semaphore, hands
// it to the transaction, and takes it again to wait until the transaction gives it back.
//
// A completion guards nothing and is given back by another thread, so it goes through the
// semaphore's inner lock, which the thread-safety analysis does not track as a capability.
//
// Thread safety: thread-safe.
#ifndef QV_STARTD_STEPCOMPLETION_H
#define QV_STARTD_STEPCOMPLETION_H

#include "qvapi/thread/Semaphore.h"

// Takes done, waiting while it is held (by the waiter itself, until the transaction gives it).
inline void takeDone(Semaphore& done) { done.internal()->lockExclusive(); }
// Takes done if it is free: 1 taken, 0 not.
inline int tryTakeDone(Semaphore& done) { return done.internal()->tryExclusive(); }
// Gives done back.
inline void giveDone(Semaphore& done) { done.internal()->release(); }

#endif
