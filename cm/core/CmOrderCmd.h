// The favour commands: OrderJobCommand (42) sets or clears the favoured bit (0x4 of the
// step's flags) of the named steps and tells each step's schedd (JOB_FLAGS, 4);
// OrderUserCommand (41) sets or clears a user's favoured mark and re-sorts that user's steps
// in the queues ordered by it (the idle and group x class queues). Favoured steps sort
// first, then the steps of favoured users (step_prio_compare).
//
// Both are administrators' commands. Answer: one int, 0 for an administrator and -1 for
// anyone else, sent before any step is touched; after -1 nothing changes. A request that
// cannot be read or bound to its sender gets no answer. An unknown kind is answered 0 and
// logged, and changes nothing.
//
// The request's favour word is the record's: 1 favour, 0 take the favour back.
//
// Thread safety: owned by the connection's thread. Steps change under the Update Queues
// lock and each step's write lock (CmUserCmdSource).
#ifndef QV_CM_CMORDERCMD_H
#define QV_CM_CMORDERCMD_H

#include <vector>

#include "cm/core/CmUserCmd.h"

class OrderJobCommand : public UserCommand {
 public:
  enum Type { FAVOUR = 0, UNFAVOUR = 1 };

  OrderJobCommand(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  // Asks the negotiation thread for a cycle.
  ~OrderJobCommand() override;
  void do_command() override;
  // Refuses finished steps and steps already in the wanted state (logged).
  int check_step(Step* step) override;
  // Out of the queues, the bit changed, placed and queued again, JOB_FLAGS to the schedd.
  void process_step(Step* step) override;
};

class OrderUserCommand : public UserCommand {
 public:
  enum Type { FAVOUR = 0, UNFAVOUR = 1 };

  OrderUserCommand(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  ~OrderUserCommand() override;
  void do_command() override;
  // Take the user's collected steps out of the queues its mark orders, and put them back
  // once the mark has changed. Both answer 0.
  int order_user_dequeue(std::vector<Step*>* steps);
  int order_user_enqueue(std::vector<Step*>* steps);

 private:
  const char* orderingUser_ = "";
};

// The favour word of a QvFavorjobParms or QvFavoruserParms (1 favour, 0 unfavour) as the
// command's type; -1 for any other word.
int order_type_of(int favourWord);

#endif
