// RemoteAnswer: the port on which a command waits for the answers of a request that is carried
// out after the command's own connection has ended — a job sent to another cluster, a command
// carried out in another cluster, a job move. The command names the port in the request
// (RemoteCmdParms::socketPort or Job::commandPort); the daemons send each answer there as a
// return data transaction (136) on a connection of its own.
//
// Who may answer: only a daemon of this cluster. A connection is read only when its MUNGE
// credential was made for this port, vouches for root or for this process's own user, and its
// auth record says it comes from the schedd (or, where the caller allows it, the negotiator).
// Anything else — a command, a user's program, a credential for another port, a record that is
// no return data — is logged and dropped: it neither ends the wait nor adds a text.
//
// Information answers (ReturnData::dataType RETURN_INFORMATION) are handed to the caller as
// they come; the first outcome (RETURN_OUTCOME) ends the wait.
//
// Thread safety: owned by the one thread that waits on it.
#ifndef QV_API_REMOTEANSWER_H
#define QV_API_REMOTEANSWER_H

#include <functional>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/api/ApiSettings.h"

class Authenticator;
class QvError;
class FileDesc;
class ReturnData;

class RemoteAnswerListener {
 public:
  // Listens on a free port of this machine. ok() tells whether it does and whether settings
  // give a MUNGE service to check the answers with; why() says what is missing.
  explicit RemoteAnswerListener(const ApiSettings& settings, bool acceptNegotiator = false);
  ~RemoteAnswerListener();
  RemoteAnswerListener(const RemoteAnswerListener&) = delete;
  RemoteAnswerListener& operator=(const RemoteAnswerListener&) = delete;

  bool ok() const { return listener_ != nullptr && auth_ != nullptr; }
  const string& why() const { return why_; }
  // The port to name in the request; -1 when not listening.
  int port() const;

  // Waits at most waitMs (monotonic clock) for the outcome. Every information answer before
  // it goes to onInfo (may be empty) in the order it came. Returns 0 with *outcome set (one
  // reference, the caller releases it), or -1 when the time ran out (*outcome null).
  int waitForOutcome(int waitMs, const std::function<void(const ReturnData&)>& onInfo, ReturnData** outcome);

  // The number of connections dropped as not coming from a daemon of this cluster (or
  // unreadable); for tests.
  int TEST_ignored() const { return ignored_; }

 private:
  // Reads one answer from c; null (why set) when c is not a daemon of this cluster or sent no
  // return data. The answer is acknowledged with 1.
  ReturnData* read(FileDesc* c, int timeoutMs, string& why);

  std::unique_ptr<FileDesc> listener_;
  Authenticator* auth_;
  bool acceptNegotiator_;
  string why_;
  int ignored_ = 0;
};

// The texts of a wait, in the order they came, for an interface call to hand back as its error
// chain: information (code 0, informational) and, last, the outcome's text.
struct AnswerTexts {
  struct Entry {
    int code;
    int severity;
    string text;
  };
  std::vector<Entry> entries;
  void add(int code, int severity, const string& text) {
    if (text.length() > 0) entries.push_back({code, severity, text});
  }
  // Puts the entries in front of *err (when err is given) so that explaining the chain shows
  // them in the order they came, before whatever *err held.
  void prependTo(QvError** err) const;
};

#endif
