// Command objects of the public interface: cancel (39), hold (40), priority (38), favour user
// (41) and favour job (42). A command fills the parameter record with its setter and hands
// it to sendTransaction(), which sends it to the central manager and reads the one reply
// int (0 accepted, negative refused):
//    1  sent and accepted;
//   -1  refused: the daemon found the caller without the authority for it;
//    0  not sent (no daemon reached, or no reply came).
// The user name and uid in the record are this process's, for the daemon's logs; the daemon
// goes by the authenticated identity of the connection, and it alone decides rights.
//
// Constructing a command brings up the process object (ApiProcess::create), which reads the
// configuration; a failure there is thrown as a QvError* the caller explains and deletes.
//
// Thread safety: owned by one thread (a command's main thread).
#ifndef QV_API_COMMANDS_H
#define QV_API_COMMANDS_H

#include <vector>

#include "lib/string.h"

class CmdParms;
class QvCancelParms;
class QvFavorjobParms;
class QvFavoruserParms;
class QvHoldParms;
class QvPrioParms;

class QvCommand {
 public:
  virtual ~QvCommand() = default;
  QvCommand(const QvCommand&) = delete;
  QvCommand& operator=(const QvCommand&) = delete;

  // 0 when a configuration is in force, -1 when none could be read.
  int verifyConfig();
  // Sends parms (the command's own record class) to daemon (QueryDaemon; the central
  // manager for the commands) on host (null: the configured one). See above for results; a
  // record of another class is not sent (0).
  int sendTransaction(CmdParms* parms, int daemon, const char* host);
  // Sends parms to cluster of this multicluster set (RemoteCmd, see RemoteCommand.h) and waits
  // for the outcome there; information texts that come before it are printed as they come.
  // The same results as sendTransaction: 1 (the answer's result 0 or 1), -1 (its result -1:
  // refused for lack of authority), 0 not sent — then *failure (when given) holds the text
  // that says why (the answer's, or this side's), for the command to print before its "not
  // sent" line. A cluster that is this cluster is sent to the central manager as usual.
  int sendRemoteCommand(CmdParms* parms, const char* cluster, string* failure = nullptr);

  const string& program() const { return program_; }
  int transaction() const { return transaction_; }

 protected:
  QvCommand(const char* program, int transaction);
  virtual bool ownRecord(CmdParms* parms) const = 0;

 private:
  string program_;
  int transaction_;
};

class QvCancelCommand : public QvCommand {
 public:
  // The flag of a machine clean-up: every job on the hosts is vacated, the hosts marked down.
  static constexpr int kForceHosts = 0x1;
  explicit QvCancelCommand(const char* program);
  using QvCommand::sendTransaction;
  // The clean-up of machines that are gone for good (an administrator's request; the
  // central manager decides): the clean-machine command (21) with the host names, which has
  // no answer. 1 when it was sent, 0 when not.
  int sendTransaction(const std::vector<string>& hosts);

 protected:
  bool ownRecord(CmdParms* parms) const override;
};

class QvHoldCommand : public QvCommand {
 public:
  explicit QvHoldCommand(const char* program);

 protected:
  bool ownRecord(CmdParms* parms) const override;
};

class QvPrioCommand : public QvCommand {
 public:
  explicit QvPrioCommand(const char* program);

 protected:
  bool ownRecord(CmdParms* parms) const override;
};

class QvFavorjobCommand : public QvCommand {
 public:
  explicit QvFavorjobCommand(const char* program);

 protected:
  bool ownRecord(CmdParms* parms) const override;
};

class QvFavoruserCommand : public QvCommand {
 public:
  explicit QvFavoruserCommand(const char* program);

 protected:
  bool ownRecord(CmdParms* parms) const override;
};

// The setters of the records. Lists are null-terminated (null = absent). Each returns 0, or
// non-zero when the request could not select anything or a kind is out of range; the record
// is unchanged then.
//
// Cancel and hold need at least one of the lists; hold types are 0 user hold, 1 system hold,
// 2 release, 3 release of the move hold.
int setQvCancelParms(QvCancelParms& p, char** users, char** hosts, char** steps, char** jobs);
int setQvHoldParms(QvHoldParms& p, int holdType, char** users, char** hosts, char** steps, char** jobs);
// Priority type 0 sets value, 1 adds it (signed); steps or jobs needed.
int setQvPrioParms(QvPrioParms& p, int prioType, int value, char** steps, char** jobs);
// Favour type 0 favours, 1 takes the favour back; steps or jobs needed.
int setQvFavorjobParms(QvFavorjobParms& p, int favorType, char** steps, char** jobs);
// Favour type as above; users needed.
int setQvFavoruserParms(QvFavoruserParms& p, int favorType, char** users);

#endif
