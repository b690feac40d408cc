#include "bench/simstartd/SimStartPort.h"

#include <poll.h>
#include <stdio.h>

#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/Ack.h"

namespace bench {

namespace {

constexpr int kJobStart = 3;
constexpr int kAuthTimeoutMs = 10000;

}  // namespace

int SimStartPort::start(const std::vector<std::string>& addresses, int port, std::string* error) {
  for (const std::string& a : addresses) {
    FileDesc* l = FileDesc::listen(a.c_str(), port);
    if (l == nullptr) {
      *error = "cannot listen on " + a + ":" + std::to_string(port);
      stop();
      return -1;
    }
    listeners_.push_back(l);
    ports_.push_back(port);
  }
  thread_ = std::thread([this] { run(); });
  return 0;
}

void SimStartPort::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  for (FileDesc* l : listeners_) delete l;
  listeners_.clear();
}

void SimStartPort::run() {
  std::vector<pollfd> fds;
  for (FileDesc* l : listeners_) fds.push_back(pollfd{l->fd(), POLLIN, 0});
  while (!stopping_.load()) {
    // A bounded wait, so stop() is seen within a tenth of a second.
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      if (FileDesc* c = listeners_[i]->accept(0)) serve(c);
    }
  }
}

void SimStartPort::serve(FileDesc* c) {
  AuthRecord rec;
  AuthVerified v;
  AuthPayload payload;
  string err;
  static MungeAuthenticator munge;
  bool ok = AuthHandshake::receiveRecord(c->fd(), kAuthTimeoutMs, rec, err) == 0 &&
            munge.verify(rec.credential, v, err) == 0 && v.uid == 0 && payload.decode(v.payload) == 0 &&
            payload.target.port == ports_.front();
  if (!ok) {
    fprintf(stderr, "qv_bench_startd: a connection to the startd port was refused: %s\n",
            err.length() > 0 ? err.c_str() : "not root's credential for this port");
    delete c;
    return;
  }
  NetRecordStream s(c, true, QvStream::DECODE);
  for (;;) {
    s.decode();
    s.skiprecord();
    int word = 0;
    if (!s.route(word) || (word & 0x00FFFFFF) != kJobStart) break;
    s.skiprecord();
    Element* job = nullptr;
    bool read = Element::route_decode(s, job) && job != nullptr;
    // A decoded job is a context, which lives by its reference count.
    if (auto* ctx = dynamic_cast<Context*>(job)) {
      ctx->get_ref("SimStartPort::serve");
      ctx->rel_ref("SimStartPort::serve");
    } else if (job != nullptr) {
      job->deallocate();
    }
    if (!read) break;
    s.skiprecord();
    // Counted before the answer goes out: whoever reads the answer then sees the count.
    started_.fetch_add(1);
    if (!send_ack(s, 1)) {
      started_.fetch_sub(1);
      break;
    }
  }
}

}  // namespace bench
