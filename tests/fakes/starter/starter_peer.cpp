// A peer of a starter's transaction socket running as another user: qv_starter_peer <socket>
// <uid> takes uid (and its group) as its identity, sends one Ping (75) with its MUNGE
// credential and prints "answer N" for the starter's answer. Exit 0 when the starter
// answered, 3 when it did not (refused or no connection), 2 on a usage or identity error.
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qvapi/security/Munge.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

class Ping : public OutboundTransAction {
 public:
  Ping() : OutboundTransAction(75, SOCKET_STREAM) {
    setRouteNibbles(kOriginStartd, kOriginStarter);
    RetryLimit(0);
  }
  void do_command() override {
    stream_->encode();
    status_ = stream_->endofrecord(1);
    if (status_) status_ = recv_ack(*stream_, answer);
  }
  void dequeued() override {
    OutboundTransAction::dequeued();
    MutexLock g(mu);
    done = true;
    cv.signalAll();
  }
  int answer = -1;
  Mutex mu;
  CondVar cv{&mu};
  bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <socket> <uid>\n", argv[0]);
    return 2;
  }
  uid_t uid = static_cast<uid_t>(atoi(argv[2]));
  passwd* pw = getpwuid(uid);
  gid_t gid = pw != nullptr ? pw->pw_gid : uid;
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    perror("identity");
    return 2;
  }
  MungeAuthenticator munge;
  MachineQueueSettings s;
  s.authenticator = &munge;
  s.senderCode = kOriginStartd;
  s.senderHost = "localhost";
  s.localHost = "localhost";
  s.connectTimeoutMs = 5000;
  MachineQueue::setSettings(s);
  auto* q = new MachineStreamQueue(argv[1], SOCKET_STREAM);
  auto* tx = new Ping();
  tx->get_ref(nullptr);
  q->enQueue(tx, nullptr);
  {
    MutexLock g(tx->mu);
    tx->cv.wait([&]() REQUIRES(tx->mu) { return tx->done; });
  }
  int answer = tx->answer;
  tx->rel_ref(nullptr);
  q->deleteQueue();
  printf("answer %d\n", answer);
  return answer == -1 ? 3 : 0;
}
