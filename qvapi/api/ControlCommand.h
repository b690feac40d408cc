// The control command object of qvctl: reads the configuration, makes a courtesy check that
// the caller is an administrator, parses the control keyword into a CtlParms and sends the
// control transaction (71) to a machine's master, or (purge, code 9) to its schedd.
//
// The check here only spares an administrator's typo a round trip: the master and the schedd
// decide on the authenticated identity of the connection, never on the names in the record.
//
// Operation codes (CtlParms::operation):
//    0 start          1 stop           2 recycle        3 reconfig       4 drain
//    5 drain startd   6 drain schedd   7 drain startd <classes>|allclasses
//    8 flush          9 purge <machines>                10 suspend       11 resume
//   12 resume startd 13 resume schedd 14 resume startd <classes>|allclasses
//   15 capture <event>  16 version     17 purgeschedd   18 start drained
// The class list (7, 14) and the event name (15, as the one entry) go to classList, the
// machines of purge (9) to hostNames and to the command's hostList, which the schedd's purge
// reads.
//
// Thread safety: owned by one thread (the command's main thread).
#ifndef QV_API_CONTROLCOMMAND_H
#define QV_API_CONTROLCOMMAND_H

#include "lib/string.h"

class CtlParms;

class ControlCommand {
 public:
  // The daemons sendTransaction reaches.
  static constexpr int kSchedd = 1;
  static constexpr int kMaster = 3;
  // The status word after a refusal for lack of administrator rights.
  static constexpr int kNotAdministrator = -3;

  // Brings up the process object, which reads the configuration; a failure there is thrown
  // as a QvError* the caller explains and deletes.
  explicit ControlCommand(const char* program);
  ControlCommand(const ControlCommand&) = delete;
  ControlCommand& operator=(const ControlCommand&) = delete;

  // 0 the command may go on; -1 no configuration; -2 QORVA_ADMIN is empty; -3 the caller is
  // not one of QORVA_ADMIN's names (qvctl accepts that for "start" only); -5 the caller's
  // login name cannot be found. (-4, the DCE group refusal, never happens: DCE is never in
  // force.)
  int verifyConfig();

  // Checks the class list of a drain (count 0, hosts null) or resume (count 1, hosts the
  // one-entry null-terminated list of the target machine) with classes: 1 when every class
  // has a class stanza and every host a machine stanza; 0 when one has not (logged);
  // -1 no class list; -2 no configuration. On a failure, why (when given) is set to the
  // reason in words, e.g. "class night is not configured", for the caller to tell its user.
  int verifyClasses(CtlParms* parms, int count, char** hosts, string* why = nullptr);

  // Sends parms as the control transaction to daemon (kMaster or kSchedd) on host (null:
  // this machine). Non-zero when the daemon accepted it; 0 when it was not sent, not
  // answered or refused, with status() telling a refusal: kNotAdministrator when the daemon
  // refused the caller, -1 another refusal, 0 when nothing was answered.
  int sendTransaction(CtlParms* parms, int daemon, const char* host);

  int status() const { return status_; }
  void setStatus(int s) { status_ = s; }
  const string& program() const { return program_; }

 private:
  string program_;
  int status_ = 0;
};

// Parses the control keyword and its words, argv[first .. argc-1], into p (operation and
// lists). 0 parsed; -1 purge without a machine list; -2 no keyword, an unknown keyword or
// words the keyword does not take; -3 capture without an event name. On failure p keeps
// what it held.
int setCtlParms(CtlParms& p, int argc, char** argv, int first);

#endif
