// One request of a public call: connects to a daemon, sends one parameter record as a
// transaction and hands the stream to the caller's reader for the answer.
//
// Thread safety: reentrant; each call has its own connection.
#ifndef QV_API_APIREQUEST_H
#define QV_API_APIREQUEST_H

#include <functional>

#include "lib/string.h"

class CmdParms;
class NetRecordStream;

// Results of sendRequest besides the reader's own (>= 0).
enum ApiRequestResult {
  REQUEST_NO_CONNECTION = -1,  // no daemon reached or authenticated to
  REQUEST_SEND_FAILED = -2,    // the record could not be sent
  REQUEST_BAD_ANSWER = -3,     // the reader found no (whole) answer
};

// Sends parms (its uid and user name filled with this process's, for the daemon's logs; the
// daemon goes by the connection's identity) as transaction to daemon (QueryDaemon; the
// central manager or the local schedd) on host (null: the configured one). The stream is
// left decoding; reader returns >= 0 for an answer it read, < 0 when there was none. Returns
// the reader's result or an ApiRequestResult; why tells the failure.
int sendRequest(CmdParms* parms, int daemon, int transaction, const char* host,
                const std::function<int(NetRecordStream&)>& reader, string& why);
// The same for a request whose record begins with other items: before writes them ahead of
// parms (non-zero when it could).
int sendRequest(CmdParms* parms, int daemon, int transaction, const char* host,
                const std::function<int(NetRecordStream&)>& before, const std::function<int(NetRecordStream&)>& reader,
                string& why);

// The answer of most requests: one int in its own record. Stores it in *value; 0, or
// REQUEST_BAD_ANSWER.
int readReplyInt(NetRecordStream& s, int* value);

#endif
