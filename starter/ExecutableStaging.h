// The starter's exchanges with the schedd, and executable staging: the step's executable comes from the schedd (GetExecutable, 59) into a
// run directory of the step inside the execute directory (for a checkpointable step, inside
// or at its checkpoint execute directory), and the master task runs that copy.
//
// Identity: the starter stays root. The execute directory stays root's and closed to users;
// the run directory in it is made 0700 and given to the job's user (an existing one is reused
// only when it is a real directory of that user). The target file is opened by a short child
// that has taken the user's identity (O_WRONLY|O_CREAT|O_NOFOLLOW, 0775) and hands the
// descriptor back over a socket pair; the starter fills that descriptor with what the schedd
// sends, received first into a private file of its own in the execute directory. The starter
// never opens or changes into a user-named path itself.
//
// Thread safety: the starter's one thread.
#ifndef QV_STARTER_EXECUTABLESTAGING_H
#define QV_STARTER_EXECUTABLESTAGING_H

#include <sys/types.h>

#include "lib/string.h"
#include "qvapi/process/ChildIdentity.h"
#include "starter/StarterTransactions.h"

// GetExecutable (59): sends the step id, reads whether the schedd has the executable, then
// receives it through NetFile into spoolPath (a private file of the starter) and copies it
// into targetFd, which the caller opened (and named in its own message when it could not).
// succeeded() tells the outcome; each failure is logged here.
class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
 public:
  GetExecutableOutboundTransaction(const string& stepId, int targetFd, const string& targetPath,
                                   const string& spoolPath);
  void do_command() override;
  bool succeeded() const { return succeeded_; }

 private:
  string stepId_;
  int targetFd_;
  string targetPath_;
  string spoolPath_;
  bool succeeded_ = false;
};

class Credential;

// GetCredentials (81): sends the step id and decodes the schedd's answer into cred (the job's
// credential). succeeded() tells the outcome.
class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
 public:
  GetCredentialsOutboundTransaction(const string& stepId, Credential* cred);
  void do_command() override;
  bool succeeded() const { return succeeded_; }

 private:
  string stepId_;
  Credential* cred_;
  bool succeeded_ = false;
};

// The run directory for the user: made 0700 and given to uid/gid when missing; an existing
// one is reused only when it is a directory (not a link) owned by uid. 0 made, 1 reused, or
// -errno (EEXIST when something else stands there).
int prepareRunDir(const string& runDir, uid_t uid, gid_t gid);

// Opens path as identity in a child (O_WRONLY|O_CREAT|O_NOFOLLOW, mode 0775, never a link)
// and returns the descriptor the child passed back, or -errno of the child's open.
int openAsUser(const ChildIdentity& identity, const string& path);

// Opens an existing file at path as identity in a child (O_RDONLY|O_NOFOLLOW) and returns
// the descriptor, or -errno of the child's open.
int openAsUserForReading(const ChildIdentity& identity, const string& path);

// Whether the two descriptors hold the same bytes, read from their starts: 1 the same, 0
// different, -errno when a read failed.
int sameContent(int a, int b);

// Replaces the content of fd with the file at from. 0, or -errno.
int copyInto(int fd, const string& from);

#endif
