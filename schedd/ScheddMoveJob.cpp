#include "schedd/ScheddMoveJob.h"

#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"
#include "schedd/QmDaemon.h"

void MoveJobInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  ElementPtr e = Element::route_decode(s);
  if (e == nullptr) {
    dprintfx(D_ALWAYS, "MoveJobCmd: the move request cannot be read.\n");
    status_ = 0;
    return;
  }
  QvMoveJobParms* p = element_cast<QvMoveJobParms>(e).release();
  if (p == nullptr) {
    dprintfx(D_ALWAYS, "MoveJobCmd: the request is not a move request.\n");
    status_ = 0;
    return;
  }
  p->get_ref(__PRETTY_FUNCTION__);
  s.skiprecord();
  status_ = send_ack(s, 1);
  dprintfx(D_ALWAYS, "MoveJobCmd: job %s cannot be moved to cluster %s: no multicluster environment is configured.\n",
           p->jobId.c_str(), p->targetCluster.c_str());
  if (p->remoteCmdParms() != nullptr)
    sendCmdReturnData(*p->remoteCmdParms(), RETURN_DIRECT, 1, tx::MoveJob, -1,
                      "qvmovejob: No multicluster environment found.\n");
  // The steps wait on the move hold: the central manager lets them go again.
  auto* release = new QvHoldParms(CMD_FROM_DAEMON);
  release->get_ref(__PRETTY_FUNCTION__);
  release->jobList.push_back(p->jobId);
  if (QmDaemon::theQmDaemon != nullptr) QmDaemon::theQmDaemon->sendHoldCmd(release, QvHoldParms::SYSTEM_RELEASE);
  release->rel_ref(__PRETTY_FUNCTION__);
  p->rel_ref(__PRETTY_FUNCTION__);
}
