// What the transactions of a remote user command share on the schedd: the base of the
// outbound transactions that carry a command's parameter record (RemoteParmsOutboundTransaction:
// the record, the retry count and limit, the result word), their one exchange (the record in a
// record of its own, then the receiver's one-int reply), and where their answers go.
//
// Answers: remoteCmdAnswer builds the return data for the command the routing data names
// (sendCmdReturnData); remoteDataAnswer sends an answer the caller built to a schedd of the
// origin cluster (sendReturnData). A test installs hooks in their place
// (TEST_setRemoteAnswerHooks) to see every answer.
//
// Thread safety: a transaction is owned by the sending thread of its queue; the answer
// functions and their hooks are thread-safe.
#ifndef QV_SCHEDD_REMOTEPARMSTRANSACTION_H
#define QV_SCHEDD_REMOTEPARMSTRANSACTION_H

#include <functional>

#include "lib/string.h"
#include "qvapi/log/debug.h"
#include "qvapi/transaction/OutboundTransAction.h"

class CmdParms;
class RemoteCmdParms;
class ReturnData;

// The text of a catalogued message, formatted without a time header, as remote answers carry it.
constexpr uint64_t kRemoteMessage = D_ALWAYS | D_NLS | D_NOHEADER;

// sendCmdReturnData's arguments: (return type, data type, command number, status, text).
int remoteCmdAnswer(const RemoteCmdParms& routing, int returnType, int dataType, int command, int rc,
                    const string& text);
// sendReturnData(rd, cluster, host); rd keeps the caller's reference.
int remoteDataAnswer(ReturnData* rd, const string& cluster, const string& host);

struct RemoteAnswerHooks {
  std::function<int(const RemoteCmdParms&, int returnType, int dataType, int command, int rc, const string& text)> cmd;
  std::function<int(ReturnData* rd, const string& cluster, const string& host)> data;
};
// Empty hooks put the library's senders back.
void TEST_setRemoteAnswerHooks(RemoteAnswerHooks hooks);

class RemoteParmsOutboundTransaction : public OutboundTransAction {
 public:
  // Failed attempts retried before the transaction gives up: four attempts in all.
  static constexpr int kRetryLimit = 3;

  // Takes over the caller's reference on parms (never null; it carries routing data).
  RemoteParmsOutboundTransaction(int number, CmdParms* parms);
  ~RemoteParmsOutboundTransaction() override;

  CmdParms* parms() const { return parms_; }
  // The routing data of the parameters (the constructor gives parameters without any an
  // empty record).
  const RemoteCmdParms& routing() const;
  int retries() const { return retries_; }
  int result() const { return result_; }

 protected:
  // Routes the parameters, ends the record, reads one int and skips the rest of its record.
  // On failure logs (always) the text of the step that failed and sets the status to 0.
  bool exchange(int& reply, const char* sendFailed, const char* eorFailed, const char* ackFailed);
  // The retry decision: true while the count, raised by one, does not exceed the limit.
  bool retryAgain() { return ++retries_ <= retriesAllowed_; }

  CmdParms* parms_;  // one reference
  int retries_ = 0;
  int retriesAllowed_ = kRetryLimit;
  int result_ = 0;
};

#endif
