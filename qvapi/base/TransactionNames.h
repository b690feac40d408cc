// Transaction numbers by name, and the names of the numbers, for traces and messages (the
// table is names.def).
//
// Thread safety: immutable data; thread-safe.
#ifndef QV_BASE_TRANSACTIONNAMES_H
#define QV_BASE_TRANSACTIONNAMES_H

// Transaction numbers run from 0 to kTransactionCount - 1.
constexpr int kTransactionCount = 160;

// One constant per row of names.def: tx::JobArrived is 34. A number is written only here;
// registrations, sends and comparisons use the constant.
namespace tx {
enum TransactionNumber : int {
#define QV_TRANSACTION(n, name) name = n,
#include "qvapi/base/names.def"
#undef QV_TRANSACTION
};
}  // namespace tx

// The name of transaction number; "Unknown" for an unused or out-of-range number.
const char* transaction_name(int number);
// Whether number is a transaction the system uses.
bool transaction_known(int number);

#endif
