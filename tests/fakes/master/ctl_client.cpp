// A test client for the master's Control transaction (71): sends one CtlParms with the given
// code over a MUNGE-authenticated connection and prints the reply ("reply <n>"), or
// "noreply" when the master answered nothing.
//   qv_ctl_client [-u user] [-c list] <host> <port> <code> [bad|raw]
// -u switches to that user first (the credential then names it, while the parameters still
// claim "root"); -c gives the parameters' class list, comma-separated (an empty entry is
// kept: "-c ,B" sends "" and "B"); "bad" sends an int where the parameters belong, which the master cannot
// decode; "raw" sends transaction number <code> itself, with an empty record, instead of 71, and
// then ends its side of the connection.
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

struct Result {
  Mutex mu;
  CondVar cv{&mu};
  bool done = false;
  bool got = false;
  int reply = 0;
};

class ControlTx : public OutboundTransAction {
 public:
  ControlTx(int number, int code, bool bad, std::vector<string> classes, Result* r)
      : OutboundTransAction(number, SOCKET_STREAM),
        code_(code),
        bad_(bad),
        raw_(number != 71),
        classes_(std::move(classes)),
        r_(r) {}
  void do_command() override {
    stream_->encode();
    if (raw_) {
      status_ = 1;
    } else if (bad_) {
      int junk = 12345;
      status_ = stream_->route(junk);
    } else {
      CtlParms* p = new CtlParms();
      p->get_ref("ctl_client");
      p->operation = code_;
      p->classList = classes_;
      // The parameters always claim root: the master must judge the authenticated sender.
      p->setUserName("root");
      p->setUid(0);
      status_ = p->route(*stream_);
      p->rel_ref("ctl_client");
    }
    if (status_) status_ = stream_->endofrecord(1);
    // A raw transaction's handler may answer nothing: the end of this side tells the master
    // no further request follows, so it closes the connection once the handler is done and
    // the wait for an answer ends then. An answer written before that is still read.
    if (status_ && raw_ && stream_->get_fd() >= 0) ::shutdown(stream_->get_fd(), SHUT_WR);
    int answer = 0;
    if (status_ && recv_ack(*stream_, answer)) {
      MutexLock g(r_->mu);
      r_->got = true;
      r_->reply = answer;
    }
  }
  int reInit(int) override { return 0; }
  void dequeued() override {
    if (isQueued()) {
      MutexLock g(r_->mu);
      r_->done = true;
      r_->cv.signalAll();
    }
    OutboundTransAction::dequeued();
  }

 private:
  int code_;
  bool bad_;
  bool raw_;
  std::vector<string> classes_;
  Result* r_;
};

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::vector<string> classes;
  while (argc > i + 1 && (strcmp(argv[i], "-u") == 0 || strcmp(argv[i], "-c") == 0)) {
    if (strcmp(argv[i], "-c") == 0) {
      std::string list = argv[i + 1];
      size_t from = 0;
      for (;;) {
        size_t comma = list.find(',', from);
        classes.push_back(string(list.substr(from, comma - from).c_str()));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else {
      struct passwd* pw = getpwnam(argv[i + 1]);
      if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
        fprintf(stderr, "cannot become %s\n", argv[i + 1]);
        return 2;
      }
    }
    i += 2;
  }
  if (argc - i < 3) {
    fprintf(stderr, "usage: qv_ctl_client [-u user] [-c list] host port code [bad|raw]\n");
    return 2;
  }
  const char* host = argv[i];
  int port = atoi(argv[i + 1]);
  int code = atoi(argv[i + 2]);
  bool bad = argc - i > 3 && strcmp(argv[i + 3], "bad") == 0;
  bool raw = argc - i > 3 && strcmp(argv[i + 3], "raw") == 0;

  MungeAuthenticator munge;
  MachineQueueSettings s;
  s.authenticator = &munge;
  s.senderCode = kOriginTool;
  s.senderHost = "localhost";
  s.localHost = "localhost";
  s.connectTimeoutMs = 5000;
  MachineQueue::setSettings(s);

  Result r;
  auto* q = new MachineQueue(host, port, "Qorva_master", SOCKET_STREAM);
  q->enQueue(new ControlTx(raw ? code : 71, code, bad, classes, &r), nullptr);
  {
    MutexLock lk(r.mu);
    r.cv.waitFor(std::chrono::seconds(20), [&]() REQUIRES(r.mu) { return r.done; });
  }
  q->deleteQueue();
  MutexLock g(r.mu);
  if (r.got)
    printf("reply %d\n", r.reply);
  else
    printf("noreply\n");
  fflush(stdout);
  return r.done ? 0 : 1;
}
