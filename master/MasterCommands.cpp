/*
 * Answers the Control transaction and lists the commands the master serves. A Control request is
 * decoded, its sender is taken from the connection's authenticated identity and checked against
 * the administrator list, the answer goes out, and only then is the order run here or handed to
 * forwardControl. The parameters are reference counted, and do_command keeps its own reference
 * until it has finished with them. The table rows bind transaction numbers to handler classes, and
 * initMasterCommandTable fills the caller's table from them.
 */
#include "master/MasterCommands.h"

#include <sys/types.h>

#include "master/CmrCommands.h"
#include "master/ControlForwarding.h"
#include "master/DisableSavelog.h"
#include "master/Master.h"
#include "master/RequestSchedType.h"
#include "master/ScheddListCommands.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/lib/Hierarchical.h"

namespace {

// Used for the log line alone, so a code without a name, such as 9, is still logged, as "unknown".
const char* codeName(int code) {
  switch (code) {
    case 1: return "SHUTDOWN";
    case 2: return "RECYCLE";
    case 3: return "RECONFIG";
    case 4: return "DRAIN";
    case 5: return "DRAINSTARTD";
    case 6: return "DRAINSCHEDD";
    case 7: return "DRAINCLASS";
    case 8: return "FLUSH";
    case 10: return "SUSPEND";
    case 11: return "RESUME";
    case 12: return "RESUMESTARTD";
    case 13: return "RESUMESCHEDD";
    case 14: return "RESUMECLASS";
    case 15: return "CAPTURE";
    default: return "unknown";
  }
}

}  // namespace

int controlReply(int) { return 0; }

void ControlInboundTransaction::do_command() {
  CtlParms* parms = new CtlParms();
  // Taken once here and released once on each of the three ways out: failed decode, refusal and
  // normal end.
  parms->get_ref(QV_FUNC_NAME);
  stream_->decode();
  Element* e = parms;
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
    parms->rel_ref(QV_FUNC_NAME);
    // This exit sends no ack, unlike a refusal, which answers -1.
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  dprintfx(D_FULLDEBUG, "Received Control command \n");

  // Who sent it is what authentication established, never what the parameters claim.
  const Identity* id = identity();
  // Without an identity the user and host stay empty and uid is -1.
  string user = id ? id->userName() : string();
  int uid = id ? static_cast<int>(id->uid()) : -1;
  string host = id ? (id->peerMachine().name.length() ? id->peerMachine().name : id->peerAddress()) : string();
  Master* m = Master::theMaster;
  // Stays false unless the identity is authenticated and its user name equals a non-empty
  // administrator entry exactly. A null master also leaves it false, so m needs no test after the
  // refusal below.
  bool admin = false;
  if (m != nullptr && id != nullptr && id->authenticated())
    for (const string& a : m->administrators())
      if (a.length() > 0 && a == user) admin = true;

  // Copied out because the refusal path releases parms before it logs the code.
  int code = parms->operation;
  if (!admin) {
    parms->rel_ref(QV_FUNC_NAME);
    dprintfx(D_ALWAYS, "Only the Qorvane administrator is permitted to issue control commands.\n");
    dprintfx(D_ALWAYS, "Control command %d from \"%s\" with uid = %d on machine \"%s\" refused\n", code, user.c_str(),
             uid, host.c_str());
    status_ = send_ack(*stream_, -1);
    return;
  }
  // The answer goes first; a failed answer does not stop an accepted order.
  status_ = send_ack(*stream_, controlReply(code));
  dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", codeName(code), user.c_str(), uid,
           host.c_str());
  // Codes 1 to 3 act on the master itself. The rest depend on isForwardedCode, so code 9 ends
  // here, answered and logged but not acted on.
  switch (code) {
    case 1: m->shutdownCmd(); break;
    case 2: m->restart_master(); break;
    case 3: m->reconfigCmd(); break;
    default:
      if (isForwardedCode(code)) m->forwardControl(code, parms);
      break;
  }
  // The orders queued keep their own references.
  parms->rel_ref(QV_FUNC_NAME);
}

// The master's one table. 36 replaces the library's own handler, which the master does not use;
// 102 and 103 are the library's hierarchical messages (deliver to this machine's startd, forward
// down the tree, report a hop given up).
const CommandRow kMasterCommands[] = {
    QV_COMMAND(tx::ProtocolReset, "ProtocolReset", MasterProtocolResetCommand),
    QV_COMMAND(tx::HierarchicalMessage, "HierarchicalMessage", HierarchicalMessageIn),
    QV_COMMAND(tx::HierarchicalFailure, "HierarchicalFailure", HierarchicalFailureIn),
    QV_COMMAND(tx::CMheartbeat, "CMheartbeat", CMheartbeatCommandIn),
    QV_COMMAND(tx::CMnotify, "CMnotify", CMnotifyCommandIn),
    QV_COMMAND(tx::CMrequest, "CMrequest", CMrequestCommandIn),
    QV_COMMAND(tx::CMtimeout, "CMtimeout", CMtimeoutCommand),
    QV_COMMAND(tx::CMretiring, "CMretiring", CMretiringCommandIn),
    QV_COMMAND(tx::Control, "Control", ControlInboundTransaction),
    QV_COMMAND(tx::GetScheddListTx, "GetScheddListTx", GetScheddListInboundTransaction),
    QV_COMMAND(tx::RequestSchedType, "RequestSchedType", RequestSchedTypeInboundTransaction),
    QV_COMMAND(tx::DisableSavelog, "DisableSavelog", DisableSavelogCommandIn),
};
// Derived from the array, so a new row needs no edit here; the count of 12 in the test does change
// with it.
const int kMasterCommandCount = static_cast<int>(sizeof kMasterCommands / sizeof kMasterCommands[0]);

void initMasterCommandTable(CommandTable& t) { t.fill(kMasterCommands, kMasterCommandCount); }
