// Names of the transaction numbers, for traces and messages (the table is names.def).
//
// Thread safety: immutable data; thread-safe.
#ifndef QV_TRANSACTION_TRANSACTIONNAMES_H
#define QV_TRANSACTION_TRANSACTIONNAMES_H

// Transaction numbers run from 0 to kTransactionCount - 1.
constexpr int kTransactionCount = 160;

// The name of transaction number; "Unknown" for an unused or out-of-range number.
const char* transaction_name(int number);
// Whether number is a transaction the system uses.
bool transaction_known(int number);

#endif
