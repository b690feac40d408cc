/*
 * Passes a command from another cluster on to the daemon that acts on it, the central manager or,
 * for a checkpoint, a schedd, and reports the outcome to the waiting command through its own
 * cluster's outbound schedd. In each transaction do_command sends the parameters with exchange
 * and, once a reply is in, builds the answer from it. When the exchange fails it sends no answer
 * and leaves that to reInit, which either asks for another attempt or gives up and reports the
 * failure. The address of every answer comes from the routing data in the parameters.
 */
#include "schedd/RemoteCmdDelivery.h"

#include <errno.h>

#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/stream/QvStream.h"

namespace {

// The number the answers of a delivered command carry.
constexpr int kRemoteCmd = tx::RemoteCmd;

string sentToCm(const string& cluster) {
  string text;
  dprintfToBuf(text, kRemoteMessage, 54, 13, "The remote command has been sent to the central manager in cluster %s.\n",
               cluster.c_str());
  return text;
}

// Serves both a command that never got through and, for modify, a nonzero reply from the central
// manager.
string cmFailed(const string& cluster) {
  string text;
  dprintfToBuf(text, kRemoteMessage, 56, 24,
               "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
               "RemoteCmd: ", cluster.c_str());
  return text;
}

}  // namespace

// ---- cancel, hold, priority -------------------------------------------------------------------

void UserCmdOutboundTransaction::do_command() {
  // Reset on entry because a retry runs this again on the same object, after a failed attempt left
  // -1 here.
  result_ = 0;
  int reply = -1;
  if (!exchange(reply, "(CONVOY)UserCmdOutbound: Cannot send parameters to CM.\n",
                "(CONVOY)UserCmdOutbound: Error sending endofrecord.\n",
                "(CONVOY)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. \n")) {
    result_ = -1;
    return;
  }
  // Any reply, even a refusal, ends the attempts: the command was delivered, and the refusal
  // travels in the answer's rc instead of causing a retry.
  status_ = 1;
  const RemoteCmdParms& r = routing();
  dprintfx(D_CONVOY, "(CONVOY) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", reply);
  dprintfx(D_CONVOY,
           "(CONVOY)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. OrigHostName = %s, "
           "SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
           r.origHostName.c_str(), r.socketPort, r.origClusterName.c_str(), result_);
  string text;
  // The reply is mapped to the rc the command sees: 0 becomes 1, -1 stays -1, and any other value
  // becomes -2 with the number kept in the text. A reply of 7 thus gives rc -2 and "answered the
  // remote command with error 7".
  int rc = 1;
  if (reply == 0) {
    text = sentToCm(r.remoteCluster);
  } else if (reply == -1) {
    // The central manager's owner test refused it: the command says the user may not.
    rc = -1;
    text.sprintf("RemoteCmd: The central manager in cluster %s refused the remote command.\n", r.remoteCluster.c_str());
  } else {
    rc = -2;
    text.sprintf("RemoteCmd: The central manager in cluster %s answered the remote command with error %d.\n",
                 r.remoteCluster.c_str(), reply);
  }
  dprintfx(rc == 1 ? D_CONVOY : D_ALWAYS, "(CONVOY) %s: %s", "UserCmdOutboundTransaction::do_command", text.c_str());
  remoteCmdAnswer(r, RETURN_VIA_SCHEDD, RETURN_OUTCOME, kRemoteCmd, rc, text);
}

// Returns 1 to try again and 0 to stop, and stores the same value in _reinit_rc. The attempts
// argument is ignored; retryAgain decides.
int UserCmdOutboundTransaction::reInit(int /*attempts*/) {
  if (retryAgain()) return _reinit_rc = 1;
  dprintfx(D_ALWAYS, "(CONVOY)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", retries_);
  const string text = cmFailed(routing().remoteCluster);
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "UserCmdOutboundTransaction::reInit", text.c_str());
  // -9 tells a command that could not be delivered from one the central manager refused (-1) or
  // answered with an error (-2).
  remoteCmdAnswer(routing(), RETURN_VIA_SCHEDD, RETURN_OUTCOME, kRemoteCmd, -9, text);
  return _reinit_rc = 0;
}

// ---- modify -----------------------------------------------------------------------------------

void ModifyCmdOutboundTransaction::do_command() {
  dprintfx(D_CONVOY, "(CONVOY)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
  result_ = 0;
  int reply = -1;
  if (!exchange(reply, "(CONVOY)ModifyCmdOutbound: Cannot send parameters to CM.\n",
                "(CONVOY)ModifyCmdOutbound: Error sending endofrecord.\n",
                "(CONVOY)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n")) {
    result_ = -1;
    return;
  }
  dprintfx(D_CONVOY, "(CONVOY) ModifyCmdOutbound::do_command: Received ack = %d.\n", reply);
  std::vector<int> codes;
  std::vector<string> names;
  QvStream& s = *stream_;
  // A nonzero reply is followed by two arrays, integer codes and then strings, and they must be
  // read in that order. After a zero reply nothing more is read and both vectors stay empty.
  if (reply != 0) {
    result_ = -2;
    s.decode();
    ElementPtr c = Element::route_decode(s);
    ElementPtr n = c != nullptr ? Element::route_decode(s) : nullptr;
    // n is also null when the first array could not be decoded, so this test must come first to
    // keep c from being used while null.
    if (n == nullptr || readArray(c.get(), QV_INTEGER, codes) != 0 || readArray(n.get(), QV_STRING, names) != 0) {
      dprintfx(D_ALWAYS, "(CONVOY)ModifyCmdOutbound: Cannot receive the results of the modify request from CM.\n");
      result_ = -1;
      // Results that cannot be read fail the attempt although the central manager has replied: -1
      // replaces the -2 set above and no answer goes out from here, so another attempt would send
      // the whole request again.
      status_ = 0;
      return;
    }
    s.skiprecord();
  }
  status_ = 1;
  const RemoteCmdParms& r = routing();
  auto* rd = new ModifyReturnData(RETURN_VIA_SCHEDD);
  rd->get_ref(QV_FUNC_NAME);
  // Here rc is 0 for success and -2 for an error reply, unlike the cancel, hold and priority
  // answer, where success is 1.
  rd->rc = result_;
  rd->flags = 1;
  rd->desthostname = r.origHostName;
  rd->socketport = r.socketPort;
  rd->cmd = kRemoteCmd;
  rd->timestamp = static_cast<int>(qv_time());
  // Empty vectors are not copied, so after a zero reply the return data keeps the results and
  // texts it was constructed with.
  if (!codes.empty()) rd->results = codes;
  if (!names.empty()) rd->texts = names;
  if (result_ != 0) {
    dprintfx(D_ALWAYS,
             "(CONVOY)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. transaction_rc = "
             "%d\n",
             result_);
    const string text = cmFailed(r.remoteCluster);
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "ModifyCmdOutboundTransaction::do_command", text.c_str());
    rd->addMessage(text);
  } else {
    dprintfx(D_CONVOY, "(CONVOY)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
    rd->addMessage(sentToCm(r.remoteCluster));
  }
  remoteDataAnswer(rd, r.origClusterName, r.localOutboundSchedd);
  rd->rel_ref(QV_FUNC_NAME);
}

int ModifyCmdOutboundTransaction::reInit(int /*attempts*/) {
  if (retryAgain()) return _reinit_rc = 1;
  dprintfx(D_ALWAYS, "(CONVOY)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", retries_);
  const string text = cmFailed(routing().remoteCluster);
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "ModifyCmdOutboundTransaction::reInit", text.c_str());
  // With no results to return, a plain command answer is enough in place of ModifyReturnData. The
  // code for giving up is -1 here, where the other two commands use -9.
  remoteCmdAnswer(routing(), RETURN_VIA_SCHEDD, RETURN_OUTCOME, kRemoteCmd, -1, text);
  return _reinit_rc = 0;
}

// ---- checkpoint -------------------------------------------------------------------------------

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CkptParms* parms)
    : RemoteParmsOutboundTransaction(tx::CkptOrder, parms), ckpt_(parms) {}

void CkptCmdOutboundTransaction::do_command() {
  dprintfx(D_CONVOY, "(CONVOY)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n",
           ckpt_->stepId.c_str(), ckpt_->type_name());
  result_ = 0;
  int reply = -1;
  string sendFailed, ackFailed;
  sendFailed.sprintf("(CONVOY)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n",
                     ckpt_->stepId.c_str(), errno);
  ackFailed.sprintf("(CONVOY)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, errno=%d.\n",
                    ckpt_->stepId.c_str(), errno);
  // The same text is logged for a record that could not be ended and for a missing
  // acknowledgement.
  if (!exchange(reply, sendFailed.c_str(), ackFailed.c_str(), ackFailed.c_str())) {
    result_ = -1;
    return;
  }
  // The value of the reply is logged but not tested, so whatever the schedd answers counts as
  // delivered.
  status_ = 1;
  dprintfx(D_CONVOY, "(CONVOY) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", reply);
  // An answer sent here as well would reach the waiting command before the checkpoint has ended.
  if (ckpt_->waitFlag != 0) return;  // the checkpoint's own update answers the waiting command
  const RemoteCmdParms& r = routing();
  dprintfx(D_CONVOY,
           "(CONVOY)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local inboundSchedd. "
           "OrigHostName = %s, SocketPort = %d, cluster name = %s, transaction_return_code = %d\n",
           r.origHostName.c_str(), r.socketPort, r.origClusterName.c_str(), result_);
  string text;
  dprintfToBuf(text, kRemoteMessage, 54, 14, "The remote command has been sent to the Schedd in cluster %s.\n",
               r.remoteCluster.c_str());
  dprintfx(D_CONVOY, "(CONVOY) %s: %s", "CkptCmdOutboundTransaction::do_command", text.c_str());
  // rc 0 says only that the order reached the schedd, not that a checkpoint was taken.
  remoteCmdAnswer(r, RETURN_VIA_SCHEDD, RETURN_OUTCOME, kRemoteCmd, 0, text);
}

// Each failed attempt is logged before the retry decision, so the log shows the ones that are
// tried again as well as the last.
int CkptCmdOutboundTransaction::reInit(int /*attempts*/) {
  dprintfx(D_ALWAYS, "(CONVOY)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n",
           ckpt_->stepId.c_str());
  if (retryAgain()) return _reinit_rc = 1;
  dprintfx(D_ALWAYS,
           "(CONVOY)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. "
           "Giving up.\n",
           ckpt_->stepId.c_str(), retries_);
  result_ = -1;
  string text;
  dprintfToBuf(text, kRemoteMessage, 6, 14,
               "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be sent "
               "to the %3$s on node %4$s.\n",
               "CkptCmd", ckpt_->stepId.c_str(), "Schedd", routing().remoteInboundSchedd.c_str());
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "CkptCmdOutboundTransaction::reInit", text.c_str());
  // waitFlag is not looked at here: an order that was never delivered brings no checkpoint update,
  // so a waiting command needs this answer too.
  remoteCmdAnswer(routing(), RETURN_VIA_SCHEDD, RETURN_OUTCOME, kRemoteCmd, -9, text);
  return _reinit_rc = 0;
}
