// CommandDriver<CMD>::run: the run function of a command-table entry. It builds the command
// CMD(stream, machine) for the transaction just received, counts it on the peer machine,
// applies the command's filter, runs its body and releases it.
//
// Sequence: build; take a reference (traced under D_LOCKING with this function's full
// signature); a peer that failed validation (negative machine value) gets validateFailure()
// and nothing else; otherwise data is stored, the machine's inbound count (kind 2) goes up,
// and either the filter refuses (catalogue 28/1 under 0x88) or reExecute runs until done and
// thread control is given up; a status of 0 then counts as a failed inbound (kind 3). The
// result is 1 when the status is non-zero and the stream still has its socket. The last
// reference deletes the command unless its body took one of its own.
//
// NotBuilt<CMD>::run stands in for a handler a program has not built yet: it logs and
// answers 0, so the listener closes the connection without an answer.
//
// In a program's table (CommandRow): QV_COMMAND(number, name, Class) is the row of a built
// handler class, QV_NOT_BUILT(number, name, Class) the row of one to come, served by
// NotBuilt<Class> (Class need only be declared). A table whose handler classes are defined
// in the files beside their helpers names each with QV_COMMAND_ELSEWHERE(Class) (a class of
// the global namespace), and that file ends with QV_COMMAND_DRIVER(Class).
//
// Thread safety: stateless; runs on the listener's thread for the connection.
#ifndef QV_TRANSACTION_COMMANDDRIVER_H
#define QV_TRANSACTION_COMMANDDRIVER_H

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/TransAction.h"

template <class CMD>
class CommandDriver {
 public:
  static int run(QvStream& stream, Machine* machine, void* data);
};

// Not inline, so that a table may name the driver of a class it only declares
// (QV_COMMAND_ELSEWHERE) while the class's own file makes it (QV_COMMAND_DRIVER).
template <class CMD>
int CommandDriver<CMD>::run(QvStream& stream, Machine* machine, void* data) {
  CMD* cmd = new CMD(stream, machine);
  cmd->get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__, cmd->display_ref());
  if (isFailedValidation(machine)) {
    cmd->validateFailure();
  } else {
    cmd->setData(data);
    if (machine != nullptr) machine->transactionCounter().incrData(TransActionCounter::INBOUND);
    if (cmd->commandFilter() != 0) {
      dprintfx(D_NLS | D_DAEMON, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
      stream.setRequestUnread(true);
    } else {
      while (cmd->reExecute() == 0) {
      }
      Thread::loseControl();
    }
    if (cmd->status() == 0 && machine != nullptr)
      machine->transactionCounter().incrData(TransActionCounter::FAILED_INBOUND);
  }
  int result = cmd->status() != 0 && stream.get_fd() >= 0;
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
           cmd->display_ref() - 1);
  cmd->rel_ref(nullptr);
  return result;
}

template <class CMD>
class NotBuilt {
 public:
  static int run(QvStream& /*stream*/, Machine* /*machine*/, void* /*data*/) {
    dprintfx(D_ALWAYS, "%s: the handler is not built (%s); closing the connection\n", dprintf_command(),
             __PRETTY_FUNCTION__);
    return 0;
  }
};

#define QV_COMMAND_ELSEWHERE(Class) \
  class Class;                      \
  extern template class CommandDriver<Class>;
#define QV_COMMAND_DRIVER(Class) template class CommandDriver<Class>;
#define QV_COMMAND(number, name, Class) \
  CommandRow { number, name, #Class, &CommandDriver<Class>::run }
#define QV_NOT_BUILT(number, name, Class) \
  CommandRow { number, name, #Class, &NotBuilt<Class>::run }

#endif
