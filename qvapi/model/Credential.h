// Credential: who a job runs as — user and group names and ids, and flags. It carries no
// secret (no tokens exist in this system); a secret attribute added later is flagged in the
// attribute table and so never reaches queries or history files.
//
// Thread safety: needs external locking (the owning job's lock).
#ifndef QV_MODEL_CREDENTIAL_H
#define QV_MODEL_CREDENTIAL_H

#include <sys/types.h>

#include "qvapi/model/ModelContext.h"

class Credential : public ModelContext {
 public:
  enum Flags {
    CRED_FLAG_1 = 0x1,
    CRED_FLAG_4 = 0x4,
    CRED_DCE = 0x10,
    CRED_FROM_SCHEDD = 0x1000,  // fetch the credential from the schedd
  };

  Credential() = default;
  int sub_type() const override { return QV_Credential; }
  void visitFields(FieldVisitor& v) override;

  // Fills uid, group, gid and home directory from the local account of name. 0 found, 1 not
  // a local user (nothing changes; errorMsg() says so).
  int getCredentials(const char* name);
  // Whether the recorded ids are those of the local account of the user name (and group).
  bool verifyUid() const;
  bool verifyGid() const;
  // The user is root.
  bool isPrivileged() const { return uid == 0; }
  // Re-reads the home directory of the user. 0, or 1 when the user is not local.
  int resetHomeDir();
  // The text of the last failure of getCredentials/resetHomeDir ("" none).
  const string& errorMsg() const { return error_; }
  void removeCredentials();

  string userName;
  int uid = -1;
  string groupName;
  int gid = -1;
  int flags = 0;
  string homeDir;

 private:
  string error_;
};

#endif
