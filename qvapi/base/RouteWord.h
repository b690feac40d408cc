// Route words: the word a record travels under names the program that sent it, the program
// it goes to and the transaction. Layout: (from << 28) | ((to << 24) & 0x0F000000) |
// (number & 0x00FFFFFF). The origin codes are also the sender codes of the auth record.
//
// Thread safety: constants and a constexpr function; thread-safe.
#ifndef QV_BASE_ROUTEWORD_H
#define QV_BASE_ROUTEWORD_H

#include <cstdlib>

#include "qvapi/base/TransactionNames.h"

// Route codes of the programs (the high nibble of the route word, and the sender code of
// the auth record).
enum TransactionOrigin {
  kOriginCommand = 1,
  kOriginSchedd = 2,
  kOriginNegotiator = 3,
  kOriginStartd = 4,
  kOriginStarter = 5,
  kOriginTool = 8,
  kOriginMaster = 9,
};

// The route word of transaction `number` sent by `from` to `to`. Every word a program names
// is written with it, never as a literal; only OutboundTransAction::routeFlag packs the
// nibbles a transaction was given. A word routes between two programs, so from == to is
// refused: it fails to compile where the call is a constant expression (a kRouteWord
// constant) and aborts otherwise. The number is a tx:: name, so a number with no row in
// names.def does not compile either.
constexpr unsigned routeWord(TransactionOrigin from, TransactionOrigin to, tx::TransactionNumber number) {
  if (from == to) std::abort();
  return (static_cast<unsigned>(from) << 28) | ((static_cast<unsigned>(to) << 24) & 0x0F000000u) |
         (static_cast<unsigned>(number) & 0x00FFFFFFu);
}

#endif
