// The daemon-information request (82), run on a socket pair with an authenticated identity:
// only an administrator's request carrying 0x80 writes the dump; the others only log, and a
// bad request leaves the next one served.
#include "cm/core/CmDaemonInfo.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmUserCmdSource.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

// On a usual Linux system uid 1 is daemon and uid 65534 is nobody, so each uid agrees with the
// name below it. The case of a false claim crosses them: uid 65534 sent with the name daemon.
constexpr uid_t kAdminUid = 1;
constexpr uid_t kUserUid = 65534;
const char* const kAdmin = "daemon";
const char* const kUser = "nobody";

// One machine, one step, nothing else.
class InfoSource : public CmUserCmdSource {
 public:
  InfoSource() {
    // The constructor takes one reference on the machine and one on the job, and the destructor
    // gives back just those two. The step gets none of its own here.
    machine_ = new cmMachine();
    machine_->get_ref("test");
    machine_->setName("hostA");
    machine_->set_startd_state("Busy");
    // Two starters with one of them free or in use: the dump must print this as "starters 1 of 2".
    machine_->set_starters(2, 1);
    job_ = new Job();
    job_->get_ref("test");
    // Host h1, job number 7 and step name 0 make up the step path "h1.7.0" that the test looks for
    // in the dump.
    job_->setScheddHost("h1");
    job_->setNumber(7);
    step_ = new Step();
    step_->setName("0");
    job_->addStep(step_);
  }
  ~InfoSource() override {
    machine_->rel_ref("test");
    job_->rel_ref("test");
  }
  // Each call takes a further reference on the step and leaves it with the caller to release;
  // machines() does the same for the machine.
  std::vector<Step*> allSteps() override {
    step_->get_ref("test");
    return {step_};
  }
  Step* findStep(const string&) override { return nullptr; }
  bool jobSteps(const string&, std::vector<Step*>&) override { return false; }
  bool scheddSteps(const string&, std::vector<Step*>&) override { return false; }
  std::vector<QvMachine*> machines() override {
    machine_->get_ref("test");
    return {machine_};
  }
  bool isScheddMachine(const string&) override { return false; }
  Context* clusterRecord() override { return nullptr; }
  int schedulerType() override { return 3; }
  // The two calls only keep a balance, which ask() expects to be back at 0 after each request,
  // refused ones included.
  void lockQueues(const char*) override { locked++; }
  void unlockQueues(const char*) override { locked--; }
  void terminate(Step*, const string&) override {}
  void dequeue(Step*) override {}
  void requeue(Step*) override {}
  void replace(Step*) override {}
  void sendJobFlags(Step*) override {}
  void sendJobPrio(Step*) override {}
  void sendNotRun(Step*) override {}
  void wantCycle() override {}
  void tapCycle() override {}
  int locked = 0;

 private:
  cmMachine* machine_;
  Job* job_;
  Step* step_;
};

class DaemonInfoTest : public ::testing::Test {
 protected:
  // The installed pointer refers to a member of the fixture, so TearDown takes it out before that
  // member is destroyed.
  void SetUp() override { CmUserCmdSource::TEST_install(&src_); }
  void TearDown() override { CmUserCmdSource::TEST_install(nullptr); }

  // Sends 82 from uid claiming user with flags (garbage: a record that is no parameter
  // object); whether the server end saw the connection end with nothing answered.
  bool ask(uid_t uid, const char* user, int flags, bool garbage = false) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    auto policy = std::make_shared<SecurityPolicy>();
    policy->administrators = {kAdmin};
    PeerMachine peer;
    peer.name = "h1";
    peer.index = 0;
    // The identity is set directly, so no authentication exchange runs on the socket pair. The uid
    // given here is independent of the user name the request carries, which lets a case make the
    // two disagree.
    server.setIdentity(std::make_shared<Identity>(uid, uid, peer, "127.0.0.1", Transport::Tcp, policy));
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::DaemonInfo);
    {
      RouteWordScope scope(client, word);
      if (garbage) {
        // A bare integer goes where the handler expects a parameter object, so decoding fails on a
        // record that is otherwise properly ended.
        int junk = 12345;
        EXPECT_TRUE(client.route(junk));
      } else {
        auto* p = new QueryParms;
        p->get_ref("test");
        p->flags = flags;
        p->setUserName(user);
        Element* e = p;
        EXPECT_TRUE(client.route(e));
        p->rel_ref("test");
      }
    }
    // Both ends run on this one thread, so the whole request must be in the socket before the
    // handler starts to read it.
    EXPECT_TRUE(client.endofrecord(1));
    // No dispatcher reads the record first, so the server end is given the same word the client
    // sent under.
    server.setControlWord(word);
    auto* cmd = new DaemonInfoInboundTransaction(server, nullptr);
    // This reference keeps the transaction alive until reExecute() has returned.
    cmd->get_ref("test");
    // The handler may leave the thread holding control. It is given up only if the thread did not
    // hold it before, so the next request starts from the same state.
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
    EXPECT_EQ(src_.locked, 0);
    // Closing the server's write side turns a missing answer into end of file; without it the read
    // below would wait forever. If the handler had sent an integer, route() would succeed and
    // ask() would return false.
    shutdown(server.get_fd(), SHUT_WR);
    client.decode();
    int answer = 0;
    return !client.route(answer);
  }

  InfoSource src_;
};

TEST_F(DaemonInfoTest, OnlyAnAdministratorsSchedulerRequestWritesTheDump) {
  const struct {
    const char* name;
    uid_t uid;
    const char* user;
    // Only the 0x80 bit decides: 0x81 & 0x80 is 0x80 and dumps, while 0x40 & 0x80 is 0 and does
    // not.
    int flags;
    bool garbage;
    // An empty text means that no particular log line is expected, and the check is left out.
    const char* logged;
    bool dumped;
  } cases[] = {
      {"the administrator asks for the scheduler", kAdminUid, kAdmin, 0x80, false,
       "DAEMON_INFO: Got request for daemon info.", true},
      {"other bits with 0x80", kAdminUid, kAdmin, 0x81, false, "DAEMON_INFO: Got request for daemon info.", true},
      {"without 0x80", kAdminUid, kAdmin, 0x40, false, "DAEMON_INFO: Request for unknown data type.", false},
      {"an ordinary user", kUserUid, kUser, 0x80, false, "nobody is not a Qorvane administrator", false},
      {"a user claiming to be the administrator", kUserUid, kAdmin, 0x80, false, "", false},
      {"an undecodable request", kAdminUid, kAdmin, 0x80, true, "DAEMON_INFO: Cannot receive command parameters.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tx_test::LogCapture log(D_ALWAYS);
    EXPECT_TRUE(ask(c.uid, c.user, c.flags, c.garbage)) << "nothing is answered";
    if (*c.logged) {
      EXPECT_EQ(log.count(c.logged), 1) << c.logged;
    }
    // Exact counts catch a dump written twice as well as one written for a refused request.
    EXPECT_EQ(log.count("Machine inventory: 1 machines"), c.dumped ? 1 : 0);
    EXPECT_EQ(log.count("h1.7.0 "), c.dumped ? 1 : 0) << "the step path";
    EXPECT_EQ(log.count("hostA state Busy, starters 1 of 2"), c.dumped ? 1 : 0) << "the inventory";
    EXPECT_EQ(log.count("Preemption analysis: empty"), c.dumped ? 1 : 0);
    // The next request is served.
    tx_test::LogCapture next(D_ALWAYS);
    // This runs after every case on a new socket pair but with the same installed source, so state
    // left behind by a refusal or a failed decode would show here.
    EXPECT_TRUE(ask(kAdminUid, kAdmin, 0x80));
    EXPECT_EQ(next.count("Machine inventory: 1 machines"), 1);
  }
}

}  // namespace
