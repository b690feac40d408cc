// The user's order of a user x class queue (cm::repair_user_order, CmUserOrder.cpp): for tests,
// the switch between its two ways of passing keys along and a count of the in-place one.
//
// Thread safety: the switch and the count are atomics; flip the switch only while no filing
// runs.
#ifndef QV_CM_CMUSERORDER_H
#define QV_CM_CMUSERORDER_H

// On (true), every repair exchanges keys step by step, each step leaving and re-entering the
// ordered queues, also where writing the counts in place would do (the default, false). A
// filing must leave the same queues and keys either way. Tests only.
void TEST_repairExchangeByExchange(bool on);
// How many repairs wrote the counts in place since the process started. Tests only.
int TEST_countsWrittenInPlace();

#endif
