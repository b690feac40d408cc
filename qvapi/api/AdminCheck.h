// The courtesy check of the administrator commands: whether a configuration is in force and
// the caller's login name is one of QORVA_ADMIN's. It only spares a round trip; the daemons
// decide on the authenticated identity of each connection.
//
// Thread safety: reentrant.
#ifndef QV_API_ADMINCHECK_H
#define QV_API_ADMINCHECK_H

// 0 the caller is an administrator; -1 no configuration; -2 QORVA_ADMIN is empty; -3 the
// caller is not one of its names; -5 the caller's login name cannot be found.
int verifyAdminConfig();

#endif
