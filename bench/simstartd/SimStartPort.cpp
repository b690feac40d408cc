#include "bench/simstartd/SimStartPort.h"

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>

#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"

namespace bench {

namespace {

constexpr int kJobStart = 3;
constexpr int kAuthTimeoutMs = 10000;
// A peer that says nothing for this long after an answer is let go (the schedd ends its
// connection at once; this only bounds a stuck one).
constexpr int kIdleTimeoutMs = 30000;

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
  }
  port_ = port;
  thread_ = std::thread([this] { run(); });
  return 0;
}

void SimStartPort::stop() {
  stopping_.store(true);
  {
    // Wakes every thread blocked on its peer; each closes its own descriptor.
    MutexLock lock(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  for (FileDesc* l : listeners_) delete l;
  listeners_.clear();
}

StartCounts SimStartPort::counts(std::vector<StartMove>* moves) const {
  MutexLock lock(mu_);
  if (moves != nullptr) *moves = moves_;
  return counts_;
}

void SimStartPort::record(const std::vector<std::string>& steps, int machine) {
  MutexLock lock(mu_);
  counts_.orders++;
  for (const std::string& step : steps) {
    auto [at, added] = machineOf_.emplace(step, machine);
    if (added) {
      counts_.steps++;
    } else if (at->second == machine) {
      counts_.repeats++;
    } else {
      // The step is now on this machine: an order sent again here is a repeat.
      counts_.elsewhere++;
      if (counts_.firstElsewhere.empty()) counts_.firstElsewhere = step;
      moves_.push_back(StartMove{step, at->second, machine});
      at->second = machine;
    }
  }
}

void SimStartPort::run() {
  std::vector<pollfd> fds;
  for (FileDesc* l : listeners_) fds.push_back(pollfd{l->fd(), POLLIN, 0});
  while (!stopping_.load()) {
    // A bounded wait, so stop() is seen within a tenth of a second.
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      FileDesc* c = listeners_[i]->accept(0);
      if (c == nullptr) continue;
      {
        MutexLock lock(mu_);
        if (stopping_.load()) {
          delete c;
          continue;
        }
        open_.insert(c->fd());
      }
      workers_.emplace_back([this, c, i] { serve(c, static_cast<int>(i)); });
    }
  }
  for (std::thread& w : workers_) w.join();
  workers_.clear();
}

void SimStartPort::serve(FileDesc* c, int machine) {
  const int fd = c->fd();
  AuthRecord rec;
  AuthVerified v;
  AuthPayload payload;
  string err;
  MungeAuthenticator munge;
  bool ok = AuthHandshake::receiveRecord(fd, kAuthTimeoutMs, rec, err) == 0 &&
            munge.verify(rec.credential, v, err) == 0 && v.uid == 0 && payload.decode(v.payload) == 0 &&
            payload.target.port == port_;
  if (!ok) {
    if (!stopping_.load())
      fprintf(stderr, "qv_bench_startd: a connection to the startd port was refused: %s\n",
              err.length() > 0 ? err.c_str() : "not root's credential for this port");
  } else {
    NetRecordStream s(c, false, QvStream::DECODE);
    s.setTimeoutMs(kIdleTimeoutMs);
    for (;;) {
      s.decode();
      s.skiprecord();
      int word = 0;
      if (!s.route(word) || (word & 0x00FFFFFF) != kJobStart) break;
      s.skiprecord();
      Element* job = nullptr;
      bool read = Element::route_decode(s, job) && job != nullptr;
      // The schedd sends the job with only the step it starts here.
      std::vector<std::string> steps;
      if (auto* j = dynamic_cast<Job*>(job)) {
        StepList& list = j->stepList();
        for (int k = 0; k < list.size(); k++)
          if (Step* st = list.step(k)) steps.push_back(st->id().c_str());
      }
      // A decoded job is a context, which lives by its reference count.
      if (auto* ctx = dynamic_cast<Context*>(job)) {
        ctx->get_ref("SimStartPort::serve");
        ctx->rel_ref("SimStartPort::serve");
      } else if (job != nullptr) {
        job->deallocate();
      }
      if (!read) break;
      s.skiprecord();
      // Recorded before the answer goes out: whoever reads the answer then sees the count.
      // An answer that cannot be written still counts: the order was read, and a peer that
      // gave up on it sends it again, which is what the repeats show.
      record(steps, machine);
      if (!send_ack(s, 1)) break;
    }
  }
  {
    MutexLock lock(mu_);
    open_.erase(fd);
  }
  delete c;
}

}  // namespace bench
