/*
 * Carries one request over a connection of its own: it picks the daemon's address, connects,
 * writes the control word and the parameter record, then turns the stream round for the caller's
 * reader. The connection is local to the call, so every return after it opens also ends the
 * conversation.
 */
#include "qvapi/api/ApiRequest.h"

#include <unistd.h>

#include <memory>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Query.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/security/Identity.h"

int sendRequest(CmdParms* parms, int daemon, int transaction, const char* host,
                const std::function<int(NetRecordStream&)>& reader, string& why) {
  return sendRequest(parms, daemon, transaction, host, nullptr, reader, why);
}

int sendRequest(CmdParms* parms, int daemon, int transaction, const char* host,
                const std::function<int(NetRecordStream&)>& before, const std::function<int(NetRecordStream&)>& reader,
                string& why) {
  if (parms == nullptr) {
    why = "no request";
    return REQUEST_SEND_FAILED;
  }
  // The code is the second origin in the control word; any other daemon gives -1 and is refused
  // before a connection is tried.
  const int code = daemon == QUERY_CM ? 3 : daemon == QUERY_SCHEDD ? 2 : -1;
  if (code < 0) {
    why = "no such daemon";
    return REQUEST_NO_CONNECTION;
  }
  ApiSettings settings = ApiSettings::current();
  string target = host != nullptr ? string(host) : string();
  // An empty host counts like a null one.
  if (target.length() == 0) target = daemon == QUERY_CM ? settings.cmHost : settings.localHost;
  const int port = daemon == QUERY_CM ? settings.cmPort : settings.scheddPort;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, target.c_str(), port, why);
  if (!c) return REQUEST_NO_CONNECTION;
  parms->setUid(static_cast<int>(getuid()));
  parms->setUserName(userNameOf(getuid()));
  parms->commandNumber = transaction;
  const unsigned word = ApiConnection::controlWord(ApiConnection::kCommandCode, code, transaction);
  NetRecordStream& s = c->stream();
  if (!c->begin(word)) {
    why = string("cannot send to ") + target;
    return REQUEST_SEND_FAILED;
  }
  {
    // The scope covers only the encoding of the request and ends before the answer is read.
    RouteWordScope scope(s, word);
    Element* e = parms;
    if ((before && !before(s)) || !s.route(e) || !s.endofrecord(1)) {
      why = string("cannot send to ") + target;
      return REQUEST_SEND_FAILED;
    }
  }
  s.decode();
  int rc = reader(s);
  // Any negative result of the reader becomes REQUEST_BAD_ANSWER, so its own negative codes do not
  // reach the caller.
  if (rc < 0) {
    why = string("no answer from ") + target;
    return REQUEST_BAD_ANSWER;
  }
  return rc;
}

int readReplyInt(NetRecordStream& s, int* value) {
  int v = 0;
  if (!s.route(v)) return REQUEST_BAD_ANSWER;
  s.skiprecord();
  *value = v;
  return 0;
}
