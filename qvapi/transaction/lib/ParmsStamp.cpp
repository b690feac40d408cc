/*
 * Makes and checks the stamps on parameter records. Both directions build their bytes with
 * stampEncoding, so signer and checker work on the same form of the record. stampWith and
 * verifyWith hold the shared steps and take the signing or checking itself as a function; the
 * public stamp and verify functions settle the key source, an authenticator or a TLS session,
 * refuse when there is none, and pass a lambda down. The record is changed for a moment even while
 * verifying, so no other thread may use it meanwhile.
 */
#include "qvapi/transaction/lib/ParmsStamp.h"

#include <functional>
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
  // The initialisers of tx_ and peer_ read through self_, which works because self_ is declared
  // first; keep the fields in that order.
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
  // The swap leaves an empty stamp to encode and keeps the real one without copying it. A stamp
  // cannot cover itself, so signer and checker must both encode it empty.
  saved.swap(parms.stamp);
  int ok = 0;
  MemoryStream ms;
  {
    NeutralRouting neutral;
    RouteWordScope word(ms, 0);
    Element* e = &parms;
    ok = ms.route(e);
  }
  // Done before the result is looked at, so the record gets its stamp back after a failed encoding
  // too. On that path out is left untouched.
  parms.stamp.swap(saved);
  if (!ok) return -1;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(ms.bytes());
  out.assign(b, b + ms.size());
  return 0;
}

namespace {

using Sign = std::function<int(const Bytes& encoding, StampVector& stamp, string& err)>;
using Check = std::function<int(const StampVector& stamp, const Bytes& encoding, string& why)>;

// Sets the command number to transaction and stamps the record by sign; the number is put back
// when it cannot.
int stampWith(CmdParms& parms, int transaction, const Sign& sign, string& err) {
  const int oldNumber = parms.commandNumber;
  // Must come before the encoding, which is to cover the new number. On success the number stays
  // in the record, where verifyWith compares it.
  parms.commandNumber = transaction;
  Bytes encoding;
  StampVector stamp;
  if (stampEncoding(parms, encoding) < 0) {
    parms.commandNumber = oldNumber;
    err = "cannot encode the parameters";
    return -1;
  }
  if (sign(encoding, stamp, err) < 0) {
    parms.commandNumber = oldNumber;
    return -1;
  }
  parms.stamp.assign(stamp.begin(), stamp.end());
  return 0;
}

// Checks by check that the record's stamp covers this record made for transaction.
int verifyWith(CmdParms& parms, int transaction, const Check& check, string& why) {
  // A stamp made for one transaction is refused for another before any encoding: with
  // commandNumber 36 and transaction 139, why names 36 and the result is -1.
  if (parms.commandNumber != transaction) {
    why.sprintf("parameters made for transaction %d", parms.commandNumber);
    return -1;
  }
  Bytes encoding;
  if (stampEncoding(parms, encoding) < 0) {
    why = "cannot encode the parameters";
    return -1;
  }
  // Copied out only now that stampEncoding has put the stamp back into the record.
  const StampVector stamp(parms.stamp.begin(), parms.stamp.end());
  return check(stamp, encoding, why);
}

}  // namespace

int stampParms(CmdParms& parms, int transaction, Authenticator* auth, string& err) {
  auth = orDefault(auth);
  // Still null when the caller gave none and the queue settings hold none either.
  if (auth == nullptr) {
    err = "no authentication service";
    return -1;
  }
  return stampWith(
      parms, transaction,
      [auth, transaction](const Bytes& encoding, StampVector& stamp, string& e) {
        return enCryptData(*auth, encoding, transaction, stamp, e);
      },
      err);
}

int verifyParmsStamp(CmdParms& parms, int transaction, Authenticator* auth, const SecurityPolicy& policy, string& why) {
  auth = orDefault(auth);
  if (auth == nullptr) {
    why = "no authentication service";
    return -1;
  }
  // The lambda holds policy by reference, which is enough because verifyWith calls it before
  // returning and does not keep it.
  return verifyWith(
      parms, transaction,
      [auth, transaction, &policy](const StampVector& stamp, const Bytes& encoding, string& w) {
        return verifyStamp(*auth, stamp, encoding, transaction, policy, w);
      },
      why);
}

int stampParmsTls(CmdParms& parms, int transaction, SSL* ssl, string& err) {
  if (ssl == nullptr) {
    err = "the connection is no TLS session";
    return -1;
  }
  return stampWith(
      parms, transaction,
      [ssl, transaction](const Bytes& encoding, StampVector& stamp, string& e) {
        return enCryptDataTls(ssl, encoding, transaction, stamp, e);
      },
      err);
}

int verifyParmsStampTls(CmdParms& parms, int transaction, SSL* ssl, string& why) {
  if (ssl == nullptr) {
    why = "the connection is no TLS session";
    return -1;
  }
  return verifyWith(
      parms, transaction,
      [ssl, transaction](const StampVector& stamp, const Bytes& encoding, string& w) {
        return verifyStampTls(ssl, stamp, encoding, transaction, w);
      },
      why);
}
