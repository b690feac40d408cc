/*
 * Fills a CommandTable with the handlers that the library itself provides. Both public functions
 * hand a fixed list of number and handler pairs to fill, which first registers the data model's
 * allocators and then sets the entries one by one. registerLibraryCommands holds the list common
 * to the daemons; registerLibraryCommandSet chooses one by role.
 */
#include "qvapi/transaction/lib/LibraryCommands.h"

#include <vector>

#include "qvapi/model/ModelContext.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/lib/BinaryControl.h"
#include "qvapi/transaction/lib/GangMatrix.h"
#include "qvapi/transaction/lib/Hierarchical.h"
#include "qvapi/transaction/lib/ProtocolReset.h"

namespace {

struct Entry {
  int number;
  CommandRun run;
};

int fill(CommandTable& table, const std::vector<Entry>& entries) {
  // The handlers decode records of the data model by their sub types.
  model_register_allocators();
  int n = 0;
  for (const Entry& e : entries) {
    // The first entry refused ends the fill with -1; the entries set before it stay in the table.
    if (table.set(e.number, transaction_name(e.number), e.run) < 0) return -1;
    n++;
  }
  return n;
}

}  // namespace

int registerLibraryCommands(CommandTable& table) {
  return fill(table, {
                         {tx::ProtocolReset, &CommandDriver<InProtocolResetCommand>::run},
                         {tx::ControlLogging, &CommandDriver<BinaryControlCommandIn>::run},
                         {tx::ControlSavelogs, &CommandDriver<BinaryControlCommandIn>::run},
                     });
}

int registerLibraryCommandSet(CommandTable& table, LibraryCommandSet set) {
  switch (set) {
    case kStartdGangCommands:
      // The list handler also serves SendGangSchedulingMatrixCmd, so three classes answer four
      // numbers and a full fill returns 4.
      return fill(table,
                  {
                      {tx::DeliverGangSchedulingMatrix, &CommandDriver<DeliverGangSchedulingMatrixIn>::run},
                      {tx::DeliverGangSchedulingMatrixList, &CommandDriver<DeliverGangSchedulingMatrixListIn>::run},
                      {tx::CancelGangSchedulingMatrix, &CommandDriver<CancelGangSchedulingMatrixIn>::run},
                      {tx::SendGangSchedulingMatrixCmd, &CommandDriver<DeliverGangSchedulingMatrixListIn>::run},
                  });
    case kMasterHierarchyCommands:
      return fill(table, {
                             {tx::HierarchicalFailure, &CommandDriver<HierarchicalFailureIn>::run},
                             {tx::HierarchicalMessage, &CommandDriver<HierarchicalMessageIn>::run},
                         });
    case kNegotiatorGangCommands:
      return fill(table,
                  {{tx::CannotSendGangSchedulingMatrixCmd, &CommandDriver<CannotSendGangSchedulingMatrixIn>::run}});
  }
  // Reached for a value that matches no case above; the table is then untouched.
  return -1;
}
