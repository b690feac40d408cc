// A scripted daemon's answers to a waiting command: each is a return data transaction (136) on
// a connection of its own to the command's port, with a MUNGE credential for that port and the
// auth record of the sender the test names (the schedd, or a stranger such as a command).
//
// Test-only (included by *_test.cpp files). Thread safety: stateless; each call has its own
// connection.
#ifndef QV_API_SCRIPTEDANSWERS_H
#define QV_API_SCRIPTEDANSWERS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/model/RemoteCmdParms.h"

#include "qvapi/base/RouteWord.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/Ack.h"

// An outcome of the answer class T (a typed query answer), with one reference for the caller.
template <class T>
T* scriptedTypedAnswer(int rc, const char* text = "", int cmd = -1) {
  auto* rd = new T(RETURN_DIRECT);
  rd->get_ref("test");
  rd->dataType = RETURN_OUTCOME;
  rd->rc = rc;
  rd->cmd = cmd;
  rd->flags = 1;
  rd->messages = text;
  return rd;
}

// A plain answer of dataType (information or outcome), with one reference for the caller.
inline ReturnData* scriptedAnswer(int dataType, int rc, const char* text, int cmd = 135) {
  ReturnData* rd = scriptedTypedAnswer<ReturnData>(rc, text, cmd);
  rd->dataType = dataType;
  return rd;
}

// Sends rd to 127.0.0.1:port as senderCode would. True when the command acknowledged it; a
// command that drops the connection unanswered gives false.
inline bool sendScriptedAnswer(Authenticator& auth, int port, int senderCode, ReturnData* rd) {
  std::unique_ptr<FileDesc> c(FileDesc::connect("127.0.0.1", port, 5000));
  if (c == nullptr) return false;
  AuthTarget target;
  target.host = "127.0.0.1";
  target.port = port;
  string err;
  if (AuthHandshake::send(c->fd(), auth, target, senderCode, "127.0.0.1", err) != 0) return false;
  NetRecordStream s(c.get(), false, QvStream::ENCODE);
  // Whoever sends, the record claims to come from the schedd: the auth record decides.
  int word = static_cast<int>(routeWord(kOriginSchedd, kOriginCommand, tx::RemoteReturnCmd));
  if (!s.route(word) || !s.endofrecord(1)) return false;
  return send_object_recv_ack(s, rd) != 0;
}

// The answer with one reference released after sending; the result as sendScriptedAnswer's.
inline bool sendScriptedAnswer(Authenticator& auth, int port, int senderCode, int dataType, int rc, const char* text) {
  ReturnData* rd = scriptedAnswer(dataType, rc, text);
  const bool ok = sendScriptedAnswer(auth, port, senderCode, rd);
  rd->rel_ref("test");
  return ok;
}

// A schedd of this cluster that takes requests for other clusters (RemoteCmd, 135): it keeps
// each record it decodes, acknowledges it with ack and then sends its answers, in order, to
// the port the record's routing data names. A record it cannot decode is answered -1.
class ScriptedRemoteSchedd {
 public:
  struct Answer {
    int sender;
    ReturnData* rd;  // one reference, held by the schedd
  };
  static Answer answer(int sender, int dataType, int rc, const char* text) {
    return {sender, scriptedAnswer(dataType, rc, text)};
  }
  // The answers to one request, chosen from its record; each holds one reference, released
  // once it was sent.
  using Script = std::function<std::vector<Answer>(CmdParms& request)>;

  ScriptedRemoteSchedd(Authenticator& auth, int ack, std::vector<Answer> answers, const char* address = "127.0.0.1",
                       int port = 0)
      : auth_(auth),
        ack_(ack),
        answers_(std::move(answers)),
        daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }, address, port) {}
  ScriptedRemoteSchedd(Authenticator& auth, Script script)
      : auth_(auth),
        ack_(0),
        script_(std::move(script)),
        daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }, "127.0.0.1", 0) {}
  ~ScriptedRemoteSchedd() {
    daemon_.stop();
    for (Answer& a : answers_) a.rd->rel_ref("test");
    for (CmdParms* p : records_) p->rel_ref("test");
  }
  int port() const { return daemon_.port(); }
  std::vector<int> words() { return daemon_.words(); }
  // The records received so far; the schedd keeps its references.
  std::vector<CmdParms*> records() {
    MutexLock g(mu_);
    return records_;
  }
  // Whether the answers were acknowledged, in order.
  std::vector<bool> acknowledged() {
    MutexLock g(mu_);
    return acked_;
  }

 private:
  bool serve(int, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    CmdParms* p = e != nullptr ? element_cast<CmdParms>(e).release() : nullptr;
    s.skiprecord();
    if (p == nullptr) {
      send_ack(s, -1);
      return false;
    }
    p->get_ref("test");
    {
      MutexLock g(mu_);
      records_.push_back(p);
    }
    if (send_ack(s, ack_) <= 0 || ack_ != 0 || p->remoteCmdParms() == nullptr) return false;
    const int port = p->remoteCmdParms()->socketPort;
    std::vector<Answer> chosen = script_ ? script_(*p) : std::vector<Answer>();
    for (Answer& a : script_ ? chosen : answers_) {
      const bool ok = sendScriptedAnswer(auth_, port, a.sender, a.rd);
      MutexLock g(mu_);
      acked_.push_back(ok);
    }
    for (Answer& a : chosen) a.rd->rel_ref("test");
    return false;
  }

  Authenticator& auth_;
  const int ack_;
  std::vector<Answer> answers_;
  Script script_;
  Mutex mu_;
  std::vector<CmdParms*> records_ GUARDED_BY(mu_);
  std::vector<bool> acked_ GUARDED_BY(mu_);
  ScriptedDaemon daemon_;
};

#endif
