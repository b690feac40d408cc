// Authenticity stamps on parameter records that daemons pass on for users (checkpoint
// orders, and any other CmdParms a daemon relays). The stamp covers the record's encoding in
// the ordinary form (route word 0) with the stamp itself left empty, and the transaction
// number, which is also written into the record's command number first.
//
// The encoding is made with no running transaction and no peer machine on the calling
// thread, so the sender and the receiver always encode the same bytes whatever conversation
// each of them is in.
//
// Thread safety: the functions work on the caller's record (needs external locking on it);
// otherwise thread-safe.
#ifndef QV_TRANSACTION_LIB_PARMSSTAMP_H
#define QV_TRANSACTION_LIB_PARMSSTAMP_H

#include "lib/string.h"
#include "qvapi/security/Authenticator.h"
#include "qvapi/security/SecurityPolicy.h"

class CmdParms;

// The bytes a stamp covers. 0, or -1 when the record cannot be encoded.
int stampEncoding(CmdParms& parms, Bytes& out);
// Sets the command number to transaction and stamps the record with a credential of auth
// (null: the machine queues' authenticator). 0, or <0 with err set (stamp left as it was).
int stampParms(CmdParms& parms, int transaction, Authenticator* auth, string& err);
// 0 when the record's stamp is a daemon's credential over exactly this record and
// transaction; <0 with why set otherwise.
int verifyParmsStamp(CmdParms& parms, int transaction, Authenticator* auth, const SecurityPolicy& policy, string& why);

#endif
