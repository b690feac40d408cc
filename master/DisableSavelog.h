// DisableSavelog (121): a local daemon could not write to the SAVELOG directory. The first
// report after a configuration mails the administrators and switches log saving off; later
// ones change nothing until the configuration is read again. No data, no answer. Only a
// daemon of this machine may send it: anyone else could switch log saving off.
//
// Thread safety: each object is owned by the thread running it.
#ifndef QV_MASTER_DISABLESAVELOG_H
#define QV_MASTER_DISABLESAVELOG_H

#include "qvapi/transaction/InboundTransAction.h"

class DisableSavelogCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

#endif
