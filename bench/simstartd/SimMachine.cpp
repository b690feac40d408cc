/*
 * Plays a startd towards the collector: it builds a machine record with fixed figures, encodes it
 * to bytes and delivers it over a fresh authenticated connection. Both public senders go through
 * send, which encodes first, so nothing is dialled when encoding fails, then connects from the
 * machine's own address, authenticates, writes the report and optionally reads the answer. The
 * configuration stamp is set at construction and only read afterwards; the scheduler type is the
 * one member a report can change.
 */
#include "bench/simstartd/SimMachine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "qvapi/base/Clock.h"
#include "qvapi/element/Element.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "startd/StartdMachine.h"

namespace bench {

namespace {

// Bounds only the connecting; send sets no limit of its own on waiting for the answer.
constexpr int kConnectTimeoutMs = 30000;
constexpr int kEndOfAnswer = 4001;
constexpr int kSpecSchedulerType = 17038;
// The figures every simulated machine reports: fixed, so every run reports the same cluster.
constexpr int64_t kMemoryMb = 4096;

}  // namespace

int connectFrom(const std::string& from, const std::string& host, int port, int timeoutMs, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
    *error = "cannot resolve " + host;
    return -1;
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and only the source address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  bool ok = s >= 0 && inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
            bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  if (!ok) {
    *error = "cannot bind " + from + ": " + strerror(errno);
    if (s >= 0) close(s);
    freeaddrinfo(res);
    return -1;
  }
  // Non-blocking only while connecting, so that poll can enforce the timeout; the saved flags are
  // put back before the descriptor is returned.
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(s, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Writability alone does not mean success, since a failed connect also wakes poll. When the
    // peer refuses, poll returns 1 but SO_ERROR holds ECONNREFUSED, so rc becomes -1 and the error
    // is copied to errno for the message.
    rc = poll(&p, 1, timeoutMs) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0 ? 0 : -1;
    if (soerr != 0) errno = soerr;
  }
  if (rc != 0) {
    *error = "cannot connect from " + from + " to " + host + ":" + std::to_string(port) + ": " + strerror(errno);
    close(s);
    return -1;
  }
  fcntl(s, F_SETFL, flags);
  return s;
}

SimMachine::SimMachine(std::string address, std::string name) : address_(std::move(address)), name_(std::move(name)) {
  struct timeval now {};
  qv_timeofday(&now);
  configTime_ = static_cast<int>(now.tv_sec);
  configMicrosec_ = static_cast<int>(now.tv_usec);
}

// Takes the stamp as given and does not check it, so the caller must pass a non-zero time.
SimMachine::SimMachine(std::string address, std::string name, int configTime, int configMicrosec)
    : address_(std::move(address)), name_(std::move(name)), configTime_(configTime), configMicrosec_(configMicrosec) {}

int SimMachine::encodeReport(unsigned routeWord, std::vector<char>* out) const {
  // The startd's own record, so the forced change bits and the setters' marks are exactly a
  // real startd's.
  // A context starts with no reference; this function holds one while it encodes.
  StartdMachine* m = new StartdMachine(string(name_.c_str()));
  m->get_ref(__PRETTY_FUNCTION__);
  utsname u{};
  uname(&u);
  m->set_architecture(u.machine);
  m->set_opsys(std::string(u.sysname) == "Linux" ? "Linux" : u.sysname);
  m->set_startd_state("Idle");
  m->set_cpus(1);
  m->set_real_memory(kMemoryMb);
  m->set_total_real_memory(kMemoryMb);
  // Scaled by 1024, unlike the two figures above: 4096 becomes 4194304.
  m->set_free_real_memory(kMemoryMb * 1024);
  m->set_starters(1, 0);
  m->setChangebit(QVM_MAX_STARTERS);
  m->setChangebit(QVM_STARTERS_IN_USE);
  m->set_startd_running(0);
  m->set_startd_configtime(configTime_);
  m->set_startd_microsec_time(configMicrosec_);
  MemoryStream buf;
  // The route word must be set before the record is routed, because it selects which attributes
  // are encoded.
  buf.setRouteWord(routeWord);
  Element* e = m;
  bool ok = buf.route(e) && buf.endofrecord(1);
  buf.setRouteWord(0);
  // On failure the caller's vector is left untouched.
  if (ok) out->assign(buf.bytes(), buf.bytes() + buf.size());
  // Drops the reference taken above, on success and failure alike; the bytes were already copied
  // out.
  m->rel_ref(__PRETTY_FUNCTION__);
  return ok ? 0 : -1;
}

int SimMachine::send(const SimTarget& t, int number, unsigned routeWord, bool readAnswer, std::string* error) {
  std::vector<char> report;
  if (encodeReport(routeWord, &report) != 0) {
    *error = name_ + ": cannot encode the machine record";
    return -1;
  }
  int fd = connectFrom(address_, t.cmHost, t.collectorPort, kConnectTimeoutMs, error);
  if (fd < 0) return -1;
  FileDesc* f = new FileDesc(fd);
  AuthTarget target;
  target.host = t.cmHost.c_str();
  target.port = t.collectorPort;
  string err;
  if (t.auth == nullptr || AuthHandshake::send(fd, *t.auth, target, kSenderStartd, name_.c_str(), err) != 0) {
    *error = name_ + ": cannot authenticate: " + (t.auth == nullptr ? "no authentication service" : err.c_str());
    delete f;
    return -1;
  }
  // From here the stream owns f (the true argument), so later returns must not delete it, unlike
  // the authentication failure above.
  NetRecordStream s(f, true, QvStream::ENCODE);
  int word = static_cast<int>(routeWord);
  // The record travels as one XDR opaque with its length word, as a startd's buffer does:
  // the collector reads a datum, then decodes the machine from it.
  datum buffer;
  bool ok = buffer.assign(report.data(), static_cast<int>(report.size())) >= 0 && s.route(word) && s.endofrecord(1) &&
            s.route(buffer) && s.endofrecord(1);
  if (!ok) {
    *error = name_ + ": cannot send transaction " + std::to_string(number);
    return -1;
  }
  if (readAnswer) {
    s.decode();
    for (;;) {
      int spec = 0;
      if (!s.route(spec)) {
        *error = name_ + ": no answer to transaction " + std::to_string(number);
        return -1;
      }
      // The end mark has no value after it, so this test must come before the value is read.
      if (spec == kEndOfAnswer) break;
      Element* value = nullptr;
      if (!s.route(value) || value == nullptr) {
        *error = name_ + ": unreadable answer value for specification " + std::to_string(spec);
        return -1;
      }
      // Values of other specifications are still decoded and released, which keeps the stream in
      // step. An answer without this one leaves the earlier scheduler type in place.
      if (spec == kSpecSchedulerType) {
        int v = 0;
        if (value->to_int(v)) cmSchedulerType_ = v;
      }
      value->deallocate();
    }
    s.skiprecord();
  }
  // The end of the conversation, as a daemon's queue ends it.
  s.encode();
  int zero = 0;
  // A failure here is ignored, as the report has already been written. Without an answer to read,
  // 0 therefore means sent, not that the collector accepted it.
  if (s.route(zero)) s.endofrecord(1);
  return 0;
}

int SimMachine::sendAllAdapters(const SimTarget& t, std::string* error) {
  return send(t, tx::SendAllAdapters, routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters), true, error);
}

int SimMachine::sendContext(const SimTarget& t, std::string* error) {
  return send(t, tx::StartdInfo, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo), false, error);
}

}  // namespace bench
