/*
 * Builds an array of names from names.def on first use; a number without a row keeps a null entry,
 * which transaction_known reports as unknown.
 */
#include "qvapi/base/TransactionNames.h"

namespace {

struct NameTable {
  const char* names[kTransactionCount] = {};
  NameTable() {
#define QV_TRANSACTION(n, name)                                             \
  static_assert(n >= 0 && n < kTransactionCount, #name " is out of range"); \
  names[n] = #name;
#include "qvapi/base/names.def"
#undef QV_TRANSACTION
  }
};

const NameTable& table() {
  static const NameTable t;
  return t;
}

}  // namespace

bool transaction_known(int number) {
  // The range is checked first so that the array is never indexed outside its bounds.
  return number >= 0 && number < kTransactionCount && table().names[number] != nullptr;
}

const char* transaction_name(int number) { return transaction_known(number) ? table().names[number] : "Unknown"; }
