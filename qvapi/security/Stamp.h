// Authenticity stamps on parameter objects that daemons pass on for users (holds, checkpoint
// orders, remote commands, queries). A stamp is a credential from the authentication service
// whose payload is the SHA-256 of the parameters' encoding (route word 0, stamp left out) and
// the transaction number, so the stamp proves who made the parameters and that nothing in
// them changed since.
//
// Between clusters the authentication services differ, so a stamp that crosses a TLS link is
// instead an HMAC-SHA256 keyed from that TLS session's exported keying material: both ends
// derive the key, and no key is ever stored.
//
// The stamp vector's form: word 0 the kind (1 credential, 2 session HMAC), word 1 the byte
// count, then the bytes four to a word, big-endian, zero-padded.
//
// Thread safety: stateless functions; thread-safe.
#ifndef QV_SECURITY_STAMP_H
#define QV_SECURITY_STAMP_H

#include <openssl/types.h>

#include <vector>

#include "lib/string.h"
#include "qvapi/security/Authenticator.h"
#include "qvapi/security/SecurityPolicy.h"

using StampVector = std::vector<unsigned>;

// SHA-256 over encoding followed by the transaction number as one XDR int. 0 or <0.
int stampDigest(const Bytes& encoding, int transaction, Bytes& digest);

// Replaces stamp with a credential over the digest. 0, or <0 with err set (stamp untouched).
int enCryptData(Authenticator& auth, const Bytes& encoding, int transaction, StampVector& stamp, string& err);

// 0 when stamp is a credential from a daemon account (root or the administrative account)
// over exactly this encoding and transaction; <0 with why set otherwise. A credential is
// accepted once per host (the service's replay cache).
int verifyStamp(Authenticator& auth, const StampVector& stamp, const Bytes& encoding, int transaction,
                const SecurityPolicy& policy, string& why);

// The stamp for parameters sent over the TLS session ssl. 0 or <0.
int enCryptDataTls(SSL* ssl, const Bytes& encoding, int transaction, StampVector& stamp, string& err);
// Checks a stamp received over the TLS session ssl: only a session HMAC of ssl over exactly
// this encoding and transaction is taken (never a credential stamp). 0 or <0 with why set.
int verifyStampTls(SSL* ssl, const StampVector& stamp, const Bytes& encoding, int transaction, string& why);

#endif
