// QvUserCommand: the base of the commands and queries users, administrators and daemons send.
// It binds a request to who sent it: the user name and uid a parameter object carries are
// the sender's word, so for a peer that is not a daemon they are replaced by the
// authenticated ones (a differing claim is logged, not refused). A daemon relaying for a
// user (a schedd, the central manager, an inbound schedd) keeps the carried values, unless
// the subclass says the transaction is not one daemons relay (peerMayRelay).
//
// Parameter objects: anything with getUserName()/setUserName(const string&) and
// getUid()/setUid(int) (the data model's CmdParms).
//
// Thread safety: owned by the thread that runs the connection.
#ifndef QV_TRANSACTION_USERCOMMAND_H
#define QV_TRANSACTION_USERCOMMAND_H

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"

class QvUserCommand : public InboundTransAction {
 public:
  QvUserCommand(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

  int commandFilter() override { return 0; }

  // Puts the judged user name and uid into the parameter object and into userName().
  // Non-zero on success; 0 for a sender that was never authenticated (nothing changed).
  template <class Parms>
  int initialize_for_usercommand(Parms* parms) {
    if (parms == nullptr) return 0;
    string name = parms->getUserName();
    int uid = parms->getUid();
    if (!bindRequestUser(name, uid)) return 0;
    parms->setUserName(name);
    parms->setUid(uid);
    return 1;
  }
  // The same on the two fields themselves.
  int bindRequestUser(string& requestUser, int& requestUid);

  // The requester's rights on a step owned by owner: 2 administrator, 1 the owner, 0 none.
  int check_permission(const string& user, const string& owner) const;
  // The requester is an administrator (by userName()).
  int isAdministrator() const;
  // Ends a query's answer with the administrator integer.
  int send_ending_integer();

  const string& userName() const { return userName_; }

 protected:
  // Whether a daemon peer may speak for another user on this transaction.
  virtual bool peerMayRelay() const { return true; }

  string userName_;
};

#endif
