// Authenticity stamps on parameter records that daemons pass on for users (checkpoint
// orders, and any other CmdParms a daemon relays). The stamp covers the record's encoding in
// the ordinary form (route word 0) with the stamp itself left empty, and the transaction
// number, which is also written into the record's command number first.
//
// Within a cluster the stamp is a credential of the authentication service (stampParms). A
// record sent to another cluster over a TLS link carries instead the HMAC keyed from that
// session (stampParmsTls), made on the connection it is about to go out on; the receiver checks
// it against its own end of the same session (verifyParmsStampTls).
//
// The encoding is made with no running transaction and no peer machine on the calling
// thread, so the sender and the receiver always encode the same bytes whatever conversation
// each of them is in.
//
// Thread safety: the functions work on the caller's record (needs external locking on it);
// otherwise thread-safe.
#ifndef QV_TRANSACTION_LIB_PARMSSTAMP_H
#define QV_TRANSACTION_LIB_PARMSSTAMP_H

#include <openssl/types.h>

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

// Sets the command number to transaction and stamps the record with the HMAC of the TLS
// session ssl (null: none, which fails). 0, or <0 with err set (number and stamp as they were).
int stampParmsTls(CmdParms& parms, int transaction, SSL* ssl, string& err);
// 0 when the record's stamp is the HMAC of the TLS session ssl over exactly this record and
// transaction; <0 with why set otherwise (a credential stamp is never taken over TLS).
int verifyParmsStampTls(CmdParms& parms, int transaction, SSL* ssl, string& why);

#endif
