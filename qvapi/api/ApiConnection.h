// ApiConnection: one synchronous conversation of a command with a daemon. open() connects,
// sends the auth record (a fresh MUNGE credential bound to that daemon), and gives the record
// stream; begin() starts each transaction with its control word in a record of its own,
// which leaves with the transaction's first flushed record (one write for the request);
// the destructor ends the conversation with the control word 0 and closes.
//
// Thread safety: owned by the one thread that talks through it.
#ifndef QV_API_APICONNECTION_H
#define QV_API_APICONNECTION_H

#include <memory>

#include "lib/string.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/OutboundTransAction.h"

class ApiConnection {
 public:
  // The sender code of a command in the auth record and the control word's high nibble.
  static constexpr int kCommandCode = kOriginCommand;

  // Connects to host:port. Null with why set when the connection or the credential failed.
  static std::unique_ptr<ApiConnection> open(const ApiSettings& settings, const char* host, int port, string& why);
  ~ApiConnection();
  ApiConnection(const ApiConnection&) = delete;
  ApiConnection& operator=(const ApiConnection&) = delete;

  // Writes word (a transaction's control word) in a record of its own; the stream is left
  // encoding. The record is sent with the next flushed record, or when the stream turns to
  // decode for the answer, so a lost connection shows there. Non-zero on success.
  int begin(unsigned word);
  NetRecordStream& stream() { return *stream_; }
  const string& host() const { return host_; }

  // routeWord for codes and a number known only at run time (a daemon picked by the caller,
  // a number from a table).
  static unsigned controlWord(int hi, int lo, int number) {
    return routeWord(static_cast<TransactionOrigin>(hi), static_cast<TransactionOrigin>(lo),
                     static_cast<tx::TransactionNumber>(number));
  }

 private:
  ApiConnection(NetRecordStream* s, const char* host) : stream_(s), host_(host) {}
  std::unique_ptr<NetRecordStream> stream_;
  string host_;
};

#endif
