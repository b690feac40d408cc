// CommandTable: what a process answers, one entry per transaction number: the command's
// name and the run function of its driver (CommandDriver<CMD>::run). Several numbers may
// share one driver.
//
// The process framework fills the library's entries first, then the program's (a later
// entry for a number replaces an earlier one), all before the listeners start. A program
// writes its entries as one table of CommandRow, one row per transaction (number, name,
// handler class), and fills them in its initCommandTable() step; a handler that is not built
// yet is a row too, whose run function says so and closes the connection.
//
// Thread safety: filled by one thread before it is shared; read-only afterwards.
#ifndef QV_TRANSACTION_COMMANDTABLE_H
#define QV_TRANSACTION_COMMANDTABLE_H

#include "lib/string.h"
#include "qvapi/base/TransactionNames.h"

class Machine;
class QvStream;

// Runs one received transaction; 1 = the connection may carry another, 0 = close it.
using CommandRun = int (*)(QvStream& stream, Machine* machine, void* data);

struct CommandEntry {
  string name;
  CommandRun run = nullptr;
};

// One row of a program's table. handler names the class that serves the transaction (the
// class to come, for a stand-in).
struct CommandRow {
  int number;
  const char* name;
  const char* handler;
  CommandRun run;
};

class CommandTable {
 public:
  static constexpr int kSize = kTransactionCount;

  // Fills entry number. 0, or -1 for a number outside 0..kSize-1 or a null run.
  int set(int number, const char* name, CommandRun run);
  // Fills the rows in order. 0, or -1 when a row was refused (the rows after it are filled).
  int fill(const CommandRow* rows, int count);
  template <int N>
  int fill(const CommandRow (&rows)[N]) {
    return fill(rows, N);
  }
  // The row for number in rows (the last one, as fill leaves it), or null.
  static const CommandRow* rowOf(const CommandRow* rows, int count, int number);
  // The filled entry for number, or null.
  const CommandEntry* find(int number) const;

 private:
  CommandEntry entries_[kSize];
};

#endif
