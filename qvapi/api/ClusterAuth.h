// qv_cluster_auth: makes the security material the clusters of a multicluster set use to
// authenticate one another: a private key, its public key, a self-signed certificate for
// the cluster's TLS gateways, and an empty directory for the keys of trusted clusters.
//
// Files (all in one directory, which is made 0700 or must already be a directory of ours,
// not a link; it is set to 0700):
//   "cluster_private_key.pem"  0600  the private key (EC P-256)
//   "cluster_public_key.pem"   0600  its public key
//   "cluster_certificate.pem"  0600  the certificate, CN = this host's official name
//   "authorized_keys/"         0700  where the administrator puts the other clusters' keys
// The work is done by the "openssl" program found on PATH, run by argv through the process
// layer (no shell), with a file-creation mask of 077, into temporary names that are renamed
// into place only when every step succeeded. Existing keys are never overwritten: remove
// them first to make new ones. Key material is never logged.
//
// Thread safety: reentrant (nothing is shared between calls; the directory is the caller's
// to keep others out of while it runs).
#ifndef QV_API_CLUSTERAUTH_H
#define QV_API_CLUSTERAUTH_H

class QvError;

// One request of the list.
struct QV_CLUSTER_AUTH_PARAM {
  int type;         // QV_CLUSTER_AUTH_CREATE_KEYS is the only operation
  char* directory;  // null or "": SPOOL + "/cluster_auth"
};

constexpr int QV_CLUSTER_AUTH_CREATE_KEYS = 0;

// params: a null-terminated list of request records (at least one). Returns 0 when every
// request was carried out (*err then holds an informational text naming what was written);
// -1 for an invalid request, an unusable directory or keys that already exist; -2 when the
// openssl program is missing or one of its steps failed (nothing is left behind). Every
// failure adds a text to the chain in *err.
int qv_cluster_auth(int version, QvError** err, QV_CLUSTER_AUTH_PARAM** params);

// Test hook: the program run in place of "openssl" found on PATH (null: back to PATH).
void TEST_setClusterAuthProgram(const char* path);

#endif
