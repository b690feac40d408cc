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
    if (table.set(e.number, transaction_name(e.number), e.run) < 0) return -1;
    n++;
  }
  return n;
}

}  // namespace

int registerLibraryCommands(CommandTable& table) {
  return fill(table, {
                         {36, &CommandDriver<InProtocolResetCommand>::run},
                         {kControlLogging, &CommandDriver<BinaryControlCommandIn>::run},
                         {kControlSaveLogs, &CommandDriver<BinaryControlCommandIn>::run},
                     });
}

int registerLibraryCommandSet(CommandTable& table, LibraryCommandSet set) {
  switch (set) {
    case kStartdGangCommands:
      return fill(table, {
                             {kDeliverMatrix, &CommandDriver<DeliverGangSchedulingMatrixIn>::run},
                             {kDeliverMatrixList, &CommandDriver<DeliverGangSchedulingMatrixListIn>::run},
                             {kCancelMatrix, &CommandDriver<CancelGangSchedulingMatrixIn>::run},
                             {kSendMatrix, &CommandDriver<DeliverGangSchedulingMatrixListIn>::run},
                         });
    case kMasterHierarchyCommands:
      return fill(table, {
                             {102, &CommandDriver<HierarchicalFailureIn>::run},
                             {103, &CommandDriver<HierarchicalMessageIn>::run},
                         });
    case kNegotiatorGangCommands:
      return fill(table, {{kCannotSendMatrix, &CommandDriver<CannotSendGangSchedulingMatrixIn>::run}});
  }
  return -1;
}
