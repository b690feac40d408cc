/*
 * Carries a command's parameter record over a stream, reads back the receiver's one-int reply, and
 * passes on the answers of remote commands. A transaction holds one reference on its parameters
 * from construction to destruction, and its constructor sees to it that they have routing data,
 * which is why routing() dereferences without a check. The two answer functions look up the hooks
 * on each call and use the library's sender when their own hook is empty.
 */
#include "schedd/RemoteParmsTransaction.h"

#include "qvapi/base/Mutex.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"

namespace {

Mutex g_hooksMu;
RemoteAnswerHooks g_hooks GUARDED_BY(g_hooksMu);

RemoteAnswerHooks hooks() {
  // Hands out a copy made under the lock, so a hook runs with the mutex free and may itself
  // install other hooks without a deadlock.
  MutexLock g(g_hooksMu);
  return g_hooks;
}

}  // namespace

void TEST_setRemoteAnswerHooks(RemoteAnswerHooks h) {
  MutexLock g(g_hooksMu);
  g_hooks = std::move(h);
}

int remoteCmdAnswer(const RemoteCmdParms& routing, int returnType, int dataType, int command, int rc,
                    const string& text) {
  const RemoteAnswerHooks h = hooks();
  if (h.cmd) return h.cmd(routing, returnType, dataType, command, rc, text);
  return sendCmdReturnData(routing, returnType, dataType, command, rc, text);
}

int remoteDataAnswer(ReturnData* rd, const string& cluster, const string& host) {
  const RemoteAnswerHooks h = hooks();
  if (h.data) return h.data(rd, cluster, host);
  return sendReturnData(rd, cluster, host);
}

RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(int number, CmdParms* parms)
    : OutboundTransAction(number, SOCKET_STREAM), parms_(parms) {
  if (parms_->remoteCmdParms() == nullptr) parms_->setRemoteCmdParms(new RemoteCmdParms());
}

RemoteParmsOutboundTransaction::~RemoteParmsOutboundTransaction() {
  if (parms_ != nullptr) parms_->rel_ref(QV_FUNC_NAME);
}

const RemoteCmdParms& RemoteParmsOutboundTransaction::routing() const { return *parms_->remoteCmdParms(); }

bool RemoteParmsOutboundTransaction::exchange(int& reply, const char* sendFailed, const char* eorFailed,
                                              const char* ackFailed) {
  QvStream& s = *stream_;
  s.encode();
  {
    RouteWordScope scope(s, routeFlag());
    Element* e = parms_;
    status_ = s.route(e);
  }
  if (!status_) {
    dprintfx(D_ALWAYS, "%s", sendFailed);
    return false;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s", eorFailed);
    return false;
  }
  if (!recv_ack(s, reply)) {
    // recv_ack does not write status_, which still holds the success of endofrecord; left so, an
    // attempt without a reply would count as done.
    status_ = 0;
    dprintfx(D_ALWAYS, "%s", ackFailed);
    return false;
  }
  return true;
}
