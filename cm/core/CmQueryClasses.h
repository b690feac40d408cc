// The class query (119): for each class found on the machines of the cluster, the sum over
// the machines of its usable and free slots and the OR of the limits that hold them down,
// routed under 0x38000077 as four vectors (names, maximum slots, free slots, constraints)
// and the administrator integer.
//
// Constraint bits: 0x1 the free slots are held down by a machine's maximum starters, 0x2 the
// maximum slots are, 0x4 the free slots are held down by the class's maximum running steps.
//
// Thread safety: owned by the connection's thread. The machines' run classes and the class
// records are read under the Update Queues lock, each machine under its own lock.
#ifndef QV_CM_CMQUERYCLASSES_H
#define QV_CM_CMQUERYCLASSES_H

#include <functional>

#include "cm/core/CmUserCmd.h"
#include "lib/Vector.h"
#include "qvapi/transaction/OutboundTransAction.h"

class QvMachine;

class QueryClassesInboundTransaction : public UserCommand {
 public:
  static constexpr unsigned kRouteWord = routeWord(kOriginNegotiator, kOriginTool, tx::QueryClasses);
  // Query flag: only the classes of the class list.
  static constexpr int kListedClasses = 0x20;
  // A class's limit: its maximum running steps (negative: none) and its running steps;
  // false when the negotiator has no record of the class.
  using ClassLimits = std::function<bool(const string& name, int& maxRunning, int& running)>;

  QueryClassesInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {
    takeRemoteCommands();
  }
  void do_command() override;
  // Adds the machine's run classes to the four vectors. Needs the Update Queues lock and the
  // machine's lock.
  void AddMachineClasses(QvMachine* m);

  // The class limits the query reads (null: the negotiator's class records).
  static void TEST_setClassLimits(ClassLimits limits);

  Vector<string> class_names;
  Vector<int> free_slots;
  Vector<int> maximum_slots;
  Vector<int> constraints;
};

#endif
