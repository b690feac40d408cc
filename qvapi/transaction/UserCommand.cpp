/*
 * Ties a request to its sender through the connection's identity and answers questions about
 * rights from that identity's policy; bindRequestUser has to succeed first, as isAdministrator
 * judges the userName_ it stores.
 */
#include "qvapi/transaction/UserCommand.h"

#include "qvapi/security/Identity.h"
#include "qvapi/security/RequestIdentity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"

int QvUserCommand::bindRequestUser(string& requestUser, int& requestUid) {
  const Identity* id = identity();
  if (id == nullptr) return 0;
  if (authenticatedRequestUser(*id, peerMayRelay(), requestUser, requestUid) < 0) return 0;
  userName_ = requestUser;
  return 1;
}

int QvUserCommand::check_permission(const string& user, const string& owner) const {
  const Identity* id = identity();
  if (id == nullptr || id->policy() == nullptr) return 0;
  return permissionFor(*id->policy(), user, owner);
}

int QvUserCommand::isAdministrator() const {
  const Identity* id = identity();
  // An empty userName_ means nobody was bound yet, so the answer is 0 without asking the policy.
  if (id == nullptr || id->policy() == nullptr || userName_.empty()) return 0;
  return id->policy()->isAdministrator(userName_.c_str());
}

int QvUserCommand::send_ending_integer() { return ::send_ending_integer(*stream_, isAdministrator()); }
