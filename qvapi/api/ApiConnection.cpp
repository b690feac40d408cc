#include "qvapi/api/ApiConnection.h"

#include <cerrno>
#include <cstring>

#include "qvapi/security/AuthHandshake.h"
#include "qvapi/stream/FileDesc.h"

std::unique_ptr<ApiConnection> ApiConnection::open(const ApiSettings& settings, const char* host, int port,
                                                   string& why) {
  if (settings.authenticator == nullptr) {
    why = "no authentication service";
    return nullptr;
  }
  if (host == nullptr || host[0] == '\0') {
    why = "no host to connect to";
    return nullptr;
  }
  FileDesc* fd = FileDesc::connect(host, port, settings.connectTimeoutMs);
  if (fd == nullptr) {
    why = string("cannot connect to ") + host + " port " + port + ": " + strerror(errno);
    return nullptr;
  }
  AuthTarget target;
  target.host = host;
  target.port = port;
  string err;
  if (AuthHandshake::send(fd->fd(), *settings.authenticator, target, kCommandCode, settings.localHost.c_str(), err) !=
      0) {
    why = string("cannot authenticate to ") + host + ": " + err;
    delete fd;
    return nullptr;
  }
  return std::unique_ptr<ApiConnection>(new ApiConnection(new NetRecordStream(fd, true, QvStream::ENCODE), host));
}

ApiConnection::~ApiConnection() {
  // The end of the conversation; the peer closes on it, and a failure changes nothing now.
  stream_->encode();
  int zero = 0;
  if (stream_->route(zero)) stream_->endofrecord(1);
}

int ApiConnection::begin(unsigned word) {
  stream_->encode();
  int w = static_cast<int>(word);
  // The word's record is ended but held: it goes out with the transaction's first record, or
  // when the stream turns round to read, so a request costs one write rather than two.
  return stream_->route(w) && stream_->endofrecord(0);
}
