#include "qvapi/transaction/lib/LibraryCommands.h"

#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/lib/BinaryControl.h"
#include "qvapi/transaction/lib/ProtocolReset.h"

int registerLibraryCommands(CommandTable& table) {
  struct Entry {
    int number;
    CommandRun run;
  } entries[] = {
      {36, &CommandDriver<InProtocolResetCommand>::run},
      {kControlLogging, &CommandDriver<BinaryControlCommandIn>::run},
      {kControlSaveLogs, &CommandDriver<BinaryControlCommandIn>::run},
  };
  int n = 0;
  for (const Entry& e : entries) {
    if (table.set(e.number, transaction_name(e.number), e.run) < 0) return -1;
    n++;
  }
  return n;
}
