#include "master/MasterCommands.h"

#include <sys/types.h>

#include "master/Master.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"

namespace {

// A table entry whose handler is not built: it says so, reads nothing and answers nothing.
template <int N>
struct NotBuiltEntry {
  static const char* name;
  static int run(QvStream&, Machine*, void*) {
    dprintfx(D_ALWAYS, "%s is not built\n", name);
    return 0;
  }
};
template <int N>
const char* NotBuiltEntry<N>::name = "";

template <int N>
void notBuilt(CommandTable& t, const char* name) {
  NotBuiltEntry<N>::name = name;
  t.set(N, name, &NotBuiltEntry<N>::run);
}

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

int controlReply(int code) { return (code >= 4 && code <= 15 && code != 9) ? -1 : 0; }

void ControlInboundTransaction::do_command() {
  CtlParms* parms = new CtlParms();
  parms->get_ref("ControlInboundTransaction::do_command");
  stream_->decode();
  Element* e = parms;
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
    parms->rel_ref("ControlInboundTransaction::do_command");
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  dprintfx(D_FULLDEBUG, "Received Control command \n");

  // Who sent it is what authentication established, never what the parameters claim.
  const Identity* id = identity();
  string user = id ? id->userName() : string();
  int uid = id ? static_cast<int>(id->uid()) : -1;
  string host = id ? (id->peerMachine().name.length() ? id->peerMachine().name : id->peerAddress()) : string();
  Master* m = Master::theMaster;
  bool admin = false;
  if (m != nullptr && id != nullptr && id->authenticated())
    for (const string& a : m->administrators())
      if (a.length() > 0 && a == user) admin = true;

  int code = parms->operation;
  parms->rel_ref("ControlInboundTransaction::do_command");
  if (!admin) {
    dprintfx(D_ALWAYS, "Only the Qorvane administrator is permitted to issue control commands.\n");
    dprintfx(D_ALWAYS, "Control command %d from \"%s\" with uid = %d on machine \"%s\" refused\n", code, user.c_str(),
             uid, host.c_str());
    status_ = send_ack(*stream_, -1);
    return;
  }
  status_ = send_ack(*stream_, controlReply(code));
  dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", codeName(code), user.c_str(), uid,
           host.c_str());
  switch (code) {
    case 1: m->shutdownCmd(); break;
    case 2: m->restart_master(); break;
    case 3: m->reconfigCmd(); break;
    default:
      if (controlReply(code) < 0)
        dprintfx(D_ALWAYS, "%s: forwarding not built; the %s command is not carried out\n", m->myName(),
                 codeName(code));
      break;
  }
}

void initMasterCommandTable(CommandTable& t) {
  notBuilt<36>(t, "ProtocolReset");
  notBuilt<103>(t, "HierarchicalMessage");
  notBuilt<102>(t, "HierarchicalFailure");
  notBuilt<68>(t, "CMheartbeat");
  notBuilt<67>(t, "CMnotify");
  notBuilt<69>(t, "CMrequest");
  notBuilt<66>(t, "CMtimeout");
  notBuilt<70>(t, "CMretiring");
  t.set(71, "Control", &CommandDriver<ControlInboundTransaction>::run);
  notBuilt<15>(t, "GetScheddListTx");
  notBuilt<51>(t, "RequestSchedType");
  notBuilt<121>(t, "DisableSavelog");
}
