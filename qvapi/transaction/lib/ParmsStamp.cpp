#include "qvapi/transaction/lib/ParmsStamp.h"

#include <vector>

#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/security/Stamp.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/MachineQueue.h"

namespace {

// Takes the calling thread's transaction and peer away for the scope.
class NeutralRouting {
 public:
  NeutralRouting() : self_(Thread::current()), tx_(self_->transaction()), peer_(self_->peerMachine()) {
    self_->setTransaction(nullptr);
    self_->setPeerMachine(nullptr);
  }
  ~NeutralRouting() {
    self_->setTransaction(tx_);
    self_->setPeerMachine(peer_);
  }
  NeutralRouting(const NeutralRouting&) = delete;
  NeutralRouting& operator=(const NeutralRouting&) = delete;

 private:
  Thread* self_;
  TransAction* tx_;
  Machine* peer_;
};

Authenticator* orDefault(Authenticator* auth) {
  return auth != nullptr ? auth : MachineQueue::settings().authenticator;
}

}  // namespace

int stampEncoding(CmdParms& parms, Bytes& out) {
  std::vector<int> saved;
  saved.swap(parms.stamp);
  int ok = 0;
  MemoryStream ms;
  {
    NeutralRouting neutral;
    RouteWordScope word(ms, 0);
    Element* e = &parms;
    ok = ms.route(e);
  }
  parms.stamp.swap(saved);
  if (!ok) return -1;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(ms.bytes());
  out.assign(b, b + ms.size());
  return 0;
}

int stampParms(CmdParms& parms, int transaction, Authenticator* auth, string& err) {
  auth = orDefault(auth);
  if (auth == nullptr) {
    err = "no authentication service";
    return -1;
  }
  const int oldNumber = parms.commandNumber;
  parms.commandNumber = transaction;
  Bytes encoding;
  StampVector stamp;
  if (stampEncoding(parms, encoding) < 0) {
    parms.commandNumber = oldNumber;
    err = "cannot encode the parameters";
    return -1;
  }
  if (enCryptData(*auth, encoding, transaction, stamp, err) < 0) {
    parms.commandNumber = oldNumber;
    return -1;
  }
  parms.stamp.assign(stamp.begin(), stamp.end());
  return 0;
}

int verifyParmsStamp(CmdParms& parms, int transaction, Authenticator* auth, const SecurityPolicy& policy, string& why) {
  auth = orDefault(auth);
  if (auth == nullptr) {
    why = "no authentication service";
    return -1;
  }
  if (parms.commandNumber != transaction) {
    why.sprintf("parameters made for transaction %d", parms.commandNumber);
    return -1;
  }
  Bytes encoding;
  if (stampEncoding(parms, encoding) < 0) {
    why = "cannot encode the parameters";
    return -1;
  }
  StampVector stamp(parms.stamp.begin(), parms.stamp.end());
  return verifyStamp(*auth, stamp, encoding, transaction, policy, why);
}

int stampParmsTls(CmdParms& parms, int transaction, SSL* ssl, string& err) {
  if (ssl == nullptr) {
    err = "the connection is no TLS session";
    return -1;
  }
  const int oldNumber = parms.commandNumber;
  parms.commandNumber = transaction;
  Bytes encoding;
  StampVector stamp;
  if (stampEncoding(parms, encoding) < 0) {
    parms.commandNumber = oldNumber;
    err = "cannot encode the parameters";
    return -1;
  }
  if (enCryptDataTls(ssl, encoding, transaction, stamp, err) < 0) {
    parms.commandNumber = oldNumber;
    return -1;
  }
  parms.stamp.assign(stamp.begin(), stamp.end());
  return 0;
}

int verifyParmsStampTls(CmdParms& parms, int transaction, SSL* ssl, string& why) {
  if (ssl == nullptr) {
    why = "the connection is no TLS session";
    return -1;
  }
  if (parms.commandNumber != transaction) {
    why.sprintf("parameters made for transaction %d", parms.commandNumber);
    return -1;
  }
  Bytes encoding;
  if (stampEncoding(parms, encoding) < 0) {
    why = "cannot encode the parameters";
    return -1;
  }
  StampVector stamp(parms.stamp.begin(), parms.stamp.end());
  return verifyStampTls(ssl, stamp, encoding, transaction, why);
}
