// Stand-ins for the negotiator's inbound transaction classes that are not built: each is a
// row of the command table (cm/CmCommandTable.cpp) like a built class. One logs
// "transaction N (Class) is not built" and leaves its status 0: it reads nothing and answers
// nothing, the connection is closed, and the transaction counts as a failed inbound one on
// the peer's machine, so it never passes for success.
//
// Thread safety: as InboundTransAction (owned by the connection's thread).
#ifndef QV_CM_CMPLACEHOLDER_H
#define QV_CM_CMPLACEHOLDER_H

#include "qvapi/log/dprintf.h"
#include "qvapi/transaction/InboundTransAction.h"

class CmPlaceholder : public InboundTransAction {
 public:
  CmPlaceholder(QvStream& stream, Machine* machine, const char* className)
      : InboundTransAction(stream, machine), className_(className) {}
  void do_command() override {
    dprintfx(D_ALWAYS, "transaction %d (%s) is not built\n", transactionNumber(), className_);
    status_ = 0;
  }
  const char* className() const { return className_; }

 private:
  const char* className_;
};

#define QV_CM_PLACEHOLDER(Name)                                                         \
  class Name : public CmPlaceholder {                                                   \
   public:                                                                              \
    Name(QvStream& stream, Machine* machine) : CmPlaceholder(stream, machine, #Name) {} \
  };

QV_CM_PLACEHOLDER(QueryGridframe)

#undef QV_CM_PLACEHOLDER

#endif
