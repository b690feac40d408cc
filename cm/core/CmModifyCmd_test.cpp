// The modify command (35) on a socket pair with an authenticated identity, against a model of
// test steps that notes every queue change and every order to the schedd.
#include "cm/core/CmModifyCmd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/core/CmStep.h"
#include "cm/core/CmUserCmdSource.h"
#include "cm/core/testing/CmRecordSource.h"
#include "lib/Size3D.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

// "daemon" (uid 1) is the administrator; "nobody" owns the steps; "bin" (uid 2) is another user.
constexpr uid_t kAdminUid = 1;
// Names and uids go in pairs here. A request whose user name doesn't belong to the uid of its
// connection gets no answer, which one test below provokes on purpose.
constexpr uid_t kOwnerUid = 65534;
constexpr uid_t kOtherUid = 2;
const char* const kAdmin = "daemon";
const char* const kOwner = "nobody";

// Stands in for the negotiator's own data and queues. Calls that change a queue or order something
// leave a line in events, so a test can compare both what happened and in which order. The fixture
// installs it before the test and takes it out afterwards.
class ModifySource : public cm_test::RecordSource {
 public:
  // Makes a step on h1 owned by kOwner, with the id "h1.<jobNumber>.0". The group "grp" and the
  // class "small" matter to the class test: the group decides whether classAdmitsGroup refuses,
  // and "small" is what a refused change must leave behind.
  cmStep* addStep(int jobNumber, int state = STATE_IDLE, int type = Step::SERIAL) {
    auto* s = new cmStep;
    s->type = type;
    s->stepVars().group = "grp";
    s->stepVars().jobClass = "small";
    return addTo("h1", jobNumber, 0, kOwner, s, state);
  }
  // The requests here name their step by its id, so lookups by job or by schedd report that they
  // found nothing.
  bool jobSteps(const string&, std::vector<Step*>&) override { return false; }
  bool scheddSteps(const string&, std::vector<Step*>&) override { return false; }
  std::vector<QvMachine*> machines() override { return {}; }
  // While scheddMachine is empty, a peer with a real name doesn't match, so a test that wants a
  // relayed request accepted has to set it first.
  bool isScheddMachine(const string& name) override { return scheddMachine == name.c_str(); }
  Context* clusterRecord() override { return nullptr; }
  int schedulerType() override { return scheduler; }
  // A counter rather than a real lock: it is 1 inside the locked stretch and has to be 0 again
  // after the command. A second nested lock would show as 2 and fail the check in note().
  void lockQueues(const char*) override { locked++; }
  void unlockQueues(const char*) override { locked--; }
  void terminate(Step*, const string&) override {}
  // The three words "out", "placed" and "queued" are what a test compares, so the order of taking
  // a step out, placing it and queueing it again is checked too.
  void dequeue(Step* s) override { note("out", s); }
  void requeue(Step* s) override { note("queued", s); }
  void replace(Step* s) override { note("placed", s); }
  void sendJobFlags(Step*) override {}
  void sendJobPrio(Step*) override {}
  void sendNotRun(Step*) override {}
  void wantCycle() override { cycles++; }
  void tapCycle() override {}
  // Notes the whole forwarded kind word in decimal, flag bits included. A wall-clock extension of
  // both limits thus reads 3 + 65536 + 1048576, "kind 1114115".
  void sendModify(Step* s, QvModifyParms* p) override {
    EXPECT_EQ(locked, 0) << "the order is queued once the Update Queues lock is gone";
    events.push_back("modify " + std::string(s->id().c_str()) + " kind " + std::to_string(p->kind));
  }
  // False just for kOwner asking for "nousers" or "nobody-at-all". Another user, or another class,
  // is admitted.
  bool classAdmitsUser(const string& user, const string& cls) override {
    return !(cls == "nousers" || cls == "nobody-at-all") || user != kOwner;
  }
  // The same for the group "grp", with "nogroups" in place of "nousers". "nobody-at-all" is
  // refused by both functions, which lets a test see which of two refusals is answered.
  bool classAdmitsGroup(const string& group, const string& cls) override {
    return !(cls == "nogroups" || cls == "nobody-at-all") || group != "grp";
  }
  void rebindClass(Step* s) override { note("class", s); }
  // Notes the seconds it is asked about, so the conversion from minutes and its upper bound show
  // in events: 30 minutes read "overlap? 1800". The answer is whatever the test has put in
  // reservationInTheWay.
  bool overlapsReservation(Step*, int secs) override {
    events.push_back("overlap? " + std::to_string(secs));
    return reservationInTheWay;
  }
  // hard chooses between the hard and the soft queue. These two functions write to events
  // directly, not through note(), so they don't check the lock count.
  int leaveWallClockQueue(Step* s, int hard) override {
    events.push_back(std::string(hard ? "hard" : "soft") + " out " + s->id().c_str());
    return 1;
  }
  void enterWallClockQueue(Step* s, int hard) override {
    events.push_back(std::string(hard ? "hard" : "soft") + " in " + s->id().c_str());
  }

  // Used for queue and class changes, which have to happen while the lock is held exactly once.
  // sendModify() expects the opposite, a count of 0.
  void note(const char* what, Step* s) {
    EXPECT_EQ(locked, 1) << "steps change under the Update Queues lock";
    events.push_back(std::string(what) + " " + s->id().c_str());
  }

  std::vector<std::string> events;
  int locked = 0;
  int cycles = 0;
  // Selects whether the wall-clock queues are touched. The wall-clock test sets it anew for each
  // case, because one source serves the whole table.
  int scheduler = SCHED_QV_DEFAULT;
  bool reservationInTheWay = false;
  std::string scheddMachine;  // the one machine whose schedd reports here ("" none)
};

// What the requester read: nothing, 0, or the refusal's codes and names.
struct Answer {
  bool any = false;
  // 99 is neither of the two real answers, 0 and -1, so an Answer that was not filled in can't be
  // mistaken for one.
  int first = 99;
  std::vector<int> codes;
  std::vector<std::string> names;
};

// One connection with both ends in this process. The client writes its request completely before
// the command runs, and the command writes its answer before the client reads, so both must fit
// into the socket's buffers or the test would block. Call run() once, then read() once.
class Conversation {
 public:
  explicit Conversation(uid_t uid, const char* peerHost = "h1") {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ = std::make_unique<NetRecordStream>(new FileDesc(fds[0]), true, QvStream::DECODE);
    client_ = std::make_unique<NetRecordStream>(new FileDesc(fds[1]), true, QvStream::ENCODE);
    auto policy = std::make_shared<SecurityPolicy>();
    // Administration goes by this name list. A connection counts as an administrator's here when
    // its identity belongs to "daemon".
    policy->administrators = {kAdmin};
    PeerMachine m;
    m.name = peerHost;
    m.index = 0;
    // The identity is set by hand in place of an authentication. The peer's host name is part of
    // it, and the relay test varies it together with the uid.
    server_->setIdentity(std::make_shared<Identity>(uid, uid, m, "127.0.0.1", Transport::Tcp, policy));
  }
  // Sends parms, or when raw is given those bytes instead, and runs the command.
  void run(CmdParms* parms, const std::string* raw = nullptr) {
    // One word serves both ends: the client encodes the request under it, and the server is given
    // it before the command starts decoding.
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::ModifyJob);
    if (raw != nullptr) {
      // Goes straight to the descriptor, past the client's stream, so that no record framing is
      // added to the bytes. A failed ASSERT leaves this function but not the test, so the caller
      // still goes on to read().
      ASSERT_EQ(write(client_->get_fd(), raw->data(), raw->size()), static_cast<ssize_t>(raw->size()));
    } else {
      RouteWordScope scope(*client_, word);
      Element* e = parms;
      ASSERT_TRUE(client_->route(e));
      ASSERT_TRUE(client_->endofrecord(1));
    }
    server_->setControlWord(word);
    auto* cmd = new ModifyJobInboundTransaction(*server_, nullptr);
    // The command is counted by reference. This hold keeps it alive through reExecute(), and it is
    // given back below instead of deleting the command.
    cmd->get_ref("test");
    // Remembers whether this thread had control before the command ran. If it did not, control is
    // given up again afterwards, so a request leaves the thread as it found it and the next one
    // starts from the same state.
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
    // From here on the client end reads; it was created for encoding.
    client_->decode();
  }
  // Reads the answer in the order in which it is sent: the int in its own record, then for a
  // refusal the codes and the names. It ends the server's sending side, so nothing can be answered
  // on this connection afterwards.
  Answer read() {
    // Without this, waiting for an answer that was not given would block. After the shutdown the
    // client still gets the bytes already sent and then the end of the stream, which makes the
    // route below fail and leaves any false.
    shutdown(server_->get_fd(), SHUT_WR);
    Answer a;
    a.any = client_->route(a.first);
    // The arrays of a refusal are in a record after the int, so the rest of the first record has
    // to be passed over before they are decoded.
    client_->skiprecord();
    // Success and silence carry no arrays; decoding on would run into the end of the stream.
    if (!a.any || a.first != -1) return a;
    const ElementPtr codes = Element::route_decode(*client_);
    const ElementPtr names = Element::route_decode(*client_);
    EXPECT_NE(codes, nullptr);
    EXPECT_NE(names, nullptr);
    // A dynamic_cast of a null pointer gives null, so a missing or wrongly typed element fails the
    // expectations below and the null tests skip its values, without a crash.
    auto* c = dynamic_cast<ArrayElement*>(codes.get());
    auto* n = dynamic_cast<ArrayElement*>(names.get());
    // The item type travels with the array and the receiver depends on it, so it is checked apart
    // from the values.
    EXPECT_TRUE(c != nullptr && c->itemType() == QV_INTEGER);
    EXPECT_TRUE(n != nullptr && n->itemType() == QV_STRING);
    std::vector<string> texts;
    if (c != nullptr) c->to_values(a.codes);
    if (n != nullptr) n->to_values(texts);
    for (const string& t : texts) a.names.push_back(t.c_str());
    return a;
  }

 private:
  std::unique_ptr<NetRecordStream> server_, client_;
};

// Builds a request for one step. The caller gets it with a reference held and has to release it
// after the run; ask() does that for its callers, while tests that use Conversation directly do it
// themselves.
QvModifyParms* request(const char* user, int kind, const char* step) {
  auto* p = new QvModifyParms;
  p->get_ref("test");
  p->setUserName(user);
  p->kind = kind;
  p->stepList = {step};
  return p;
}

class ModifyCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { CmUserCmdSource::TEST_install(&src); }
  // Runs before src is destroyed with the fixture, so the installed pointer doesn't outlive the
  // source it points to.
  void TearDown() override { CmUserCmdSource::TEST_install(nullptr); }
  // Sends one request over a fresh connection from h1 and returns what came back. It overwrites
  // the request's user name with user and releases p, so p must not be used after the call.
  Answer ask(uid_t uid, const char* user, QvModifyParms* p) {
    Conversation conv(uid);
    p->setUserName(user);
    // ask() returns a value, so the ASSERT checks can't stand here; they are in run(), which
    // returns void.
    conv.run(p);
    p->rel_ref("test");
    return conv.read();
  }
  ModifySource src;
};

// The first rule that fails decides: permission (-13 administrators' kinds, -14 neither owner
// nor administrator), then terminating (-20), running-like for kind 3 (-16), idle-like
// (-12), Gridframe (-23).
TEST_F(ModifyCmdTest, PermissionAndStateRulesInOrder) {
  // Each row breaks one rule or, where it breaks two, shows which is reported. Another user on a
  // completed step gets -14 and not -20, because permission is judged before the state.
  struct Case {
    const char* name;
    int kind;
    uid_t uid;
    const char* user;
    int state;
    int type;
    int code;
  } cases[] = {
      {"owner, administrators' kind SYSPRIO", 7, kOwnerUid, kOwner, STATE_IDLE, Step::SERIAL, -13},
      {"owner, EXECUTION_FACTOR", 0, kOwnerUid, kOwner, STATE_RUNNING, Step::SERIAL, -13},
      {"owner, WCLIMIT_ADD_MIN", 3, kOwnerUid, kOwner, STATE_RUNNING, Step::SERIAL, -13},
      {"owner, PREEMPTABLE", 6, kOwnerUid, kOwner, STATE_IDLE, Step::SERIAL, -13},
      {"another user, ACCOUNT_NO", 5, kOtherUid, "bin", STATE_IDLE, Step::SERIAL, -14},
      {"another user on a completed step is refused for permission first", 5, kOtherUid, "bin", STATE_COMPLETED,
       Step::SERIAL, -14},
      {"owner on a completed step", 5, kOwnerUid, kOwner, STATE_COMPLETED, Step::SERIAL, -20},
      {"administrator on a removed step", 7, kAdminUid, kAdmin, STATE_REMOVED, Step::SERIAL, -20},
      {"wall clock of an idle step", 3, kAdminUid, kAdmin, STATE_IDLE, Step::SERIAL, -16},
      {"consumables of a running step", 1, kOwnerUid, kOwner, STATE_RUNNING, Step::SERIAL, -12},
      {"class of a running step", 4, kAdminUid, kAdmin, STATE_RUNNING, Step::SERIAL, -12},
      {"Gridframe size of a serial step", 8, kOwnerUid, kOwner, STATE_IDLE, Step::SERIAL, -23},
      {"Gridframe shape of a Gridframe step, a text that is no shape", 9, kOwnerUid, kOwner, STATE_IDLE,
       Step::GRIDFRAME, -22},
      {"Gridframe size of a held Gridframe step by another user", 8, kOtherUid, "bin", STATE_HOLD, Step::GRIDFRAME,
       -14},
      {"Gridframe rotation of a running Gridframe step", 12, kOwnerUid, kOwner, STATE_RUNNING, Step::GRIDFRAME, -12},
      {"owner, account of an idle step", 5, kOwnerUid, kOwner, STATE_IDLE, Step::SERIAL, 0},
      {"administrator, account of another's step", 5, kAdminUid, kAdmin, STATE_HOLD, Step::SERIAL, 0},
  };
  // A new job number per case, since the steps of earlier cases stay in the source.
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = src.addStep(n++, c.state, c.type);
    const std::string id = s->id().c_str();
    QvModifyParms* p = request(c.user, c.kind, id.c_str());
    // The same text goes with every kind. It is the new account for kind 5, and for kind 9 it is
    // the text that is no shape, which gives -22 on a Gridframe step.
    p->textValue = "acct9";
    src.events.clear();
    Answer a = ask(c.uid, c.user, p);
    ASSERT_TRUE(a.any);
    if (c.code == 0) {
      EXPECT_EQ(a.first, 0);
      EXPECT_EQ(std::string(s->stepVars().account.c_str()), "acct9");
      // Kind 5 can be written out because both rows that succeed are account changes.
      EXPECT_EQ(src.events, (std::vector<std::string>{"modify " + id + " kind 5"}));
    } else {
      EXPECT_EQ(a.first, -1);
      EXPECT_EQ(a.codes, (std::vector<int>{c.code}));
      EXPECT_EQ(a.names, (std::vector<std::string>{id}));
      EXPECT_TRUE(src.events.empty()) << "a refused request is not forwarded";
      EXPECT_EQ(std::string(s->stepVars().account.c_str()), "");
    }
    // Checked for refusals as well: a way out of the command that forgot the unlock would leave 1
    // here.
    EXPECT_EQ(src.locked, 0);
  }
}

// A modify of another cluster, handed on by the inbound schedd (the daemon on h1, whose schedd
// reports here) for the user it mapped, is judged as that user: the owner's account change is
// made and forwarded, another user's and the owner's administrators' kind are refused with the
// codes the schedd hands back; from anyone else the record gets no answer and changes nothing.
TEST_F(ModifyCmdTest, RelayedModifyOfAnotherClusterIsJudgedAsItsUser) {
  struct Case {
    const char* name;
    // The uid at the other end of the connection. In relayed rows it differs from the user the
    // request names, which without the relay data would get no answer.
    uid_t sender;
    const char* host;
    const char* user;
    int kind;
    // Tells silence from a refusal. When false, code is 0 but means nothing, and the checks below
    // look just at the step and the events.
    bool answered;
    int code;  // 0 done, else the one refusal code
  } cases[] = {
      {"the schedd for the owner", 0, "h1", kOwner, 5, true, 0},
      {"the schedd for another user", 0, "h1", "bin", 5, true, -14},
      {"the schedd for the owner, an administrators' kind", 0, "h1", kOwner, 7, true, -13},
      {"the schedd for an administrator", 0, "h1", kAdmin, 5, true, 0},
      {"a daemon of a machine without a schedd", 0, "h3", kOwner, 5, false, 0},
      {"the owner claiming the relay", kOwnerUid, "h1", kOwner, 5, false, 0},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes h1 the one machine with a schedd, so the same uid 0 from h3 is not accepted as a
    // relay.
    src.scheddMachine = "h1";
    cmStep* s = src.addStep(n++);
    const std::string id = s->id().c_str();
    QvModifyParms* p = request(c.user, c.kind, id.c_str());
    p->textValue = "acct7";
    p->intValue = 40;
    // Attaching this marks the request as coming from another cluster. The last row shows that it
    // isn't enough by itself: the step's owner sends it under his own uid and gets no answer.
    auto* r = new RemoteCmdParms;
    r->origClusterName = "east";
    r->remoteCluster = "west";
    r->origHostName = "e1";
    r->localOutboundSchedd = "e1";
    r->socketPort = 9911;
    p->setRemoteCmdParms(r);
    src.events.clear();
    // Built here rather than through ask(), which has no parameter for the peer's host.
    Conversation conv(c.sender, c.host);
    conv.run(p);
    p->rel_ref("test");
    Answer a = conv.read();
    ASSERT_EQ(a.any, c.answered);
    if (c.answered && c.code == 0) {
      EXPECT_EQ(a.first, 0);
      EXPECT_EQ(std::string(s->stepVars().account.c_str()), "acct7");
      EXPECT_EQ(src.events, (std::vector<std::string>{"modify " + id + " kind 5"}));
    } else {
      if (c.answered) {
        EXPECT_EQ(a.first, -1);
        EXPECT_EQ(a.codes, (std::vector<int>{c.code}));
        EXPECT_EQ(a.names, (std::vector<std::string>{id}));
      }
      EXPECT_TRUE(src.events.empty()) << "nothing is changed or forwarded";
      EXPECT_EQ(std::string(s->stepVars().account.c_str()), "");
    }
    EXPECT_EQ(src.locked, 0);
  }
}

// Kinds 8-12 on an idle Gridframe step that asks for a 1x1x1 shape, partition "P0", a torus
// and no rotation: the step's attributes afterwards, the answer, the log line and the order to
// the schedd (only on success).
TEST_F(ModifyCmdTest, GridframeAttributes) {
  // The columns from size to rotate are the step's state after the request. For a refused row they
  // equal the starting state, so a partly made change would show.
  struct Case {
    const char* name;
    int kind;
    int intValue;
    const char* text;
    int code;
    int size;
    Size3D shape;
    const char* partition;
    int connection;
    bool rotate;
    const char* logged;
  } cases[] = {
      {"size 32 clears the shape and the partition",
       8,
       32,
       "",
       0,
       32,
       {0, 0, 0},
       "",
       1,
       false,
       "Modify GF_SIZE to be 32"},
      {"size 0",
       8,
       0,
       "",
       -24,
       0,
       {1, 1, 1},
       "P0",
       1,
       false,
       "0 is not a valid value for GF_SIZE.  GF_SIZE value must be be greater than zero.  Step @ GF_SIZE will "
       "not be changed. "},
      {"negative size", 8, -4, "", -24, 0, {1, 1, 1}, "P0", 1, false, "-4 is not a valid value for GF_SIZE."},
      {"shape 2x2x1 clears the size and the partition",
       9,
       0,
       "2x2x1",
       0,
       0,
       {2, 2, 1},
       "",
       1,
       false,
       "Modify GF_SHAPE to be 2x2x1"},
      {"shape 2x1x1", 9, 0, "2x1x1", 0, 0, {2, 1, 1}, "", 1, false, "Modify GF_SHAPE to be 2x1x1"},
      {"shape 2x2 has two extents",
       9,
       0,
       "2x2",
       -22,
       0,
       {1, 1, 1},
       "P0",
       1,
       false,
       "2x2 is not valid for GF_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and Z are integers greater than "
       "zero.  Step will not be changed. "},
      {"shape 2x0x1 has an extent 0",
       9,
       0,
       "2x0x1",
       -22,
       0,
       {1, 1, 1},
       "P0",
       1,
       false,
       "2x0x1 is not valid for GF_SHAPE."},
      {"shape 2x1x1x1 has four extents",
       9,
       0,
       "2x1x1x1",
       -22,
       0,
       {1, 1, 1},
       "P0",
       1,
       false,
       "2x1x1x1 is not valid for GF_SHAPE."},
      {"connection mesh keeps the shape and the partition",
       10,
       0,
       "",
       0,
       0,
       {1, 1, 1},
       "P0",
       0,
       false,
       "Modify GF_CONNECTION to be 0"},
      {"connection prefer torus", 10, 3, "", 0, 0, {1, 1, 1}, "P0", 3, false, "Modify GF_CONNECTION to be 3"},
      {"connection 2",
       10,
       2,
       "",
       -25,
       0,
       {1, 1, 1},
       "P0",
       1,
       false,
       "2 is not a valid value for GF_CONNECTION.  Valid values are 1 (TORUS), 0 (MESH) and 3 (PREFER_TORUS).  Step "
       "@ GF_CONNECTION will not be changed. "},
      {"partition P7 clears the shape", 11, 0, "P7", 0, 0, {0, 0, 0}, "P7", 1, false, "Modify GF_PARTITION to be P7"},
      {"empty partition name",
       11,
       0,
       "",
       -26,
       0,
       {1, 1, 1},
       "P0",
       1,
       false,
       "Requested Gridframe partition name cannot be set to an empty string.  Step @ GF_PARTITION will not be "
       "changed. "},
      {"rotate 5", 12, 5, "", 0, 0, {1, 1, 1}, "P0", 1, true, "Modify GF_ROTATE to be True"},
      {"rotate 0", 12, 0, "", 0, 0, {1, 1, 1}, "P0", 1, false, "Modify GF_ROTATE to be False"},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = src.addStep(n++, STATE_IDLE, Step::GRIDFRAME);
    StepVars& v = s->stepVars();
    // Shape and partition name are set together although a request would leave just one of them.
    // That way one size request, for instance, has to clear both to reach {0, 0, 0} and "".
    v.gfShape = Size3D{1, 1, 1};
    v.setRareText(&StepVars::Rare::gfPartition, "P0");
    v.gfConnection = 1;
    // Rotation starts switched off, so "rotate 5" shows that a value other than 1 also switches it
    // on.
    v.flags &= ~StepVars::GF_ROTATE;
    const std::string id = s->id().c_str();
    QvModifyParms* p = request(kOwner, c.kind, id.c_str());
    p->intValue = c.intValue;
    p->textValue = c.text;
    src.events.clear();
    // Has to exist before the request runs, as the lines are written during it.
    tx_test::LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Answer a = ask(kOwnerUid, kOwner, p);
    ASSERT_TRUE(a.any);
    if (c.code == 0) {
      EXPECT_EQ(a.first, 0);
      // These kinds are forwarded as they are, without the extra bits of a wall-clock extension.
      EXPECT_EQ(src.events, (std::vector<std::string>{"modify " + id + " kind " + std::to_string(c.kind)}));
    } else {
      EXPECT_EQ(a.first, -1);
      EXPECT_EQ(a.codes, (std::vector<int>{c.code}));
      EXPECT_EQ(a.names, (std::vector<std::string>{id}));
      EXPECT_TRUE(src.events.empty()) << "a refused request is not forwarded";
    }
    std::string logged = c.logged;  // '@' stands for the step
    // Just the first '@' is replaced, which is enough as no row has two. In the second case "Step
    // @ GF_SIZE" becomes "Step h1.2.0 GF_SIZE".
    if (const size_t at = logged.find('@'); at != std::string::npos) logged.replace(at, 1, id);
    // The logged text may be just the start of the line, as in the row for -4; what matters is
    // that it is found once.
    EXPECT_EQ(log.count(logged), 1);
    EXPECT_EQ(v.gfSize, c.size);
    EXPECT_EQ(v.gfShape, c.shape);
    EXPECT_EQ(std::string(v.rare().gfPartition.c_str()), c.partition);
    EXPECT_EQ(v.gfConnection, c.connection);
    EXPECT_EQ((v.flags & StepVars::GF_ROTATE) != 0, c.rotate);
    EXPECT_EQ(src.locked, 0);
  }
}

// Size, shape and partition name are alternatives: the last one asked for is the only one held.
TEST_F(ModifyCmdTest, GridframeSizeShapeAndPartitionReplaceOneAnother) {
  cmStep* s = src.addStep(1, STATE_IDLE, Step::GRIDFRAME);
  StepVars& v = s->stepVars();
  // Changes the same step again and again, so each request meets what the one before left. It
  // returns just the int of the answer, 0 or -1.
  const auto modify = [&](int kind, int value, const char* text) {
    QvModifyParms* p = request(kOwner, kind, "h1.1.0");
    p->intValue = value;
    p->textValue = text;
    return ask(kOwnerUid, kOwner, p).first;
  };
  // Gives the step a size first, so that the partition request after it has something to clear.
  ASSERT_EQ(modify(8, 128, ""), 0);
  ASSERT_EQ(modify(11, 0, "GFP3"), 0);
  EXPECT_EQ(v.gfSize, 0) << "a named partition sends the size back to 0";
  EXPECT_EQ(std::string(v.rare().gfPartition.c_str()), "GFP3");
  // A refusal in the middle: the name must survive it, and the list of events at the end has four
  // orders for five requests.
  ASSERT_EQ(modify(9, 0, "2x0x1"), -1);
  EXPECT_EQ(std::string(v.rare().gfPartition.c_str()), "GFP3") << "a refused shape leaves the name";
  ASSERT_EQ(modify(9, 0, "2x1x1"), 0);
  EXPECT_EQ(v.gfShape, (Size3D{2, 1, 1}));
  EXPECT_EQ(std::string(v.rare().gfPartition.c_str()), "");
  ASSERT_EQ(modify(8, 64, ""), 0);
  EXPECT_EQ(v.gfSize, 64);
  // The size request has cleared the 2x1x1 shape set just before.
  EXPECT_EQ(v.gfShape, (Size3D{0, 0, 0}));
  EXPECT_EQ(src.events, (std::vector<std::string>{"modify h1.1.0 kind 8", "modify h1.1.0 kind 11",
                                                  "modify h1.1.0 kind 9", "modify h1.1.0 kind 8"}));
}

TEST_F(ModifyCmdTest, UnknownStepUnknownKindAndUnreadableRequests) {
  // This is h1.1.0. No step with job number 77 exists, so the first request below finds nothing
  // and the answer names the id as it was asked for.
  src.addStep(1);
  {
    tx_test::LogCapture log;
    Answer a = ask(kOwnerUid, kOwner, request(kOwner, 5, "h1.77.0"));
    ASSERT_TRUE(a.any);
    EXPECT_EQ(a.first, -1);
    EXPECT_EQ(a.codes, (std::vector<int>{-15}));
    EXPECT_EQ(a.names, (std::vector<std::string>{"h1.77.0"}));
    EXPECT_EQ(log.count("Step h1.77.0 does not exist"), 1);
  }
  struct Case {
    const char* name;
    int kind;
    uid_t uid;
    // The name in the request, which need not belong to uid. In the third row the owner's
    // connection claims to be "daemon", and the request is dropped with the same log line as an
    // unreadable one.
    const char* claimed;
    const char* logged;
  } cases[] = {
      {"kind 13", 13, kOwnerUid, kOwner, "Unknown modify command type"},
      {"negative kind", -1, kOwnerUid, kOwner, "Unknown modify command type"},
      {"a request claiming the administrator's name", 7, kOwnerUid, kAdmin, "Error found processing Modify command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tx_test::LogCapture log;
    Conversation conv(c.uid);
    QvModifyParms* p = request(c.claimed, c.kind, "h1.1.0");
    conv.run(p);
    p->rel_ref("test");
    EXPECT_FALSE(conv.read().any);
    EXPECT_EQ(log.count(c.logged), 1);
    // events is not cleared in this test, so this covers the earlier requests as well.
    EXPECT_TRUE(src.events.empty());
  }
  // Bytes that are no request: no answer, and the next request is served.
  {
    tx_test::LogCapture log;
    Conversation conv(kOwnerUid);
    // The length is given because the text starts with zero bytes, at which a constructor without
    // it would stop: 4 bytes and then 16 characters make 20. The hex escape ends before the "g",
    // which is not a hex digit.
    const std::string junk("\0\0\0\x10garbage-garbage!", 20);
    conv.run(nullptr, &junk);
    EXPECT_FALSE(conv.read().any);
    EXPECT_EQ(log.count("Error found processing Modify command"), 1);
  }
  // The same source and step, over a new connection: the failed requests have left nothing behind
  // that stops a good one.
  Answer a = ask(kOwnerUid, kOwner, request(kOwner, 5, "h1.1.0"));
  EXPECT_EQ(a.first, 0);
}

TEST_F(ModifyCmdTest, ClassChangeChecksTheGroupAndTheUser) {
  struct Case {
    const char* cls;
    int code;
    // The answer names the user or the group that the class refuses, not the step as other
    // refusals do.
    const char* name;
    // Both checks are made even when the first one fails. "nobody-at-all" logs two refusals, yet a
    // single code is answered, the user's -17.
    int logs;
  } cases[] = {
      {"nogroups", -18, "grp", 1},
      {"nousers", -17, "nobody", 1},
      {"nobody-at-all", -17, "nobody", 2},
  };
  // One step for the whole table: it must still be in "small" after each refusal, which is also
  // what the successful change below starts from.
  cmStep* s = src.addStep(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    tx_test::LogCapture log;
    QvModifyParms* p = request(kOwner, 4, "h1.1.0");
    p->textValue = c.cls;
    Answer a = ask(kOwnerUid, kOwner, p);
    EXPECT_EQ(a.codes, (std::vector<int>{c.code}));
    EXPECT_EQ(a.names, (std::vector<std::string>{c.name}));
    EXPECT_EQ(log.count("is not valid for"), c.logs);
    EXPECT_EQ(std::string(s->stepVars().jobClass.c_str()), "small");
    EXPECT_TRUE(src.events.empty());
  }
  QvModifyParms* p = request(kOwner, 4, "h1.1.0");
  p->textValue = "large";
  EXPECT_EQ(ask(kOwnerUid, kOwner, p).first, 0);
  EXPECT_EQ(std::string(s->stepVars().jobClass.c_str()), "large");
  // The order counts: the step leaves the queue under its old class, gets the new class, is placed
  // and queued again, and the order to the schedd follows after the lock is released.
  EXPECT_EQ(src.events, (std::vector<std::string>{"out h1.1.0", "class h1.1.0", "placed h1.1.0", "queued h1.1.0",
                                                  "modify h1.1.0 kind 4"}));
}

// The CPUs are a count; the memory comes in megabytes and the requirement holds bytes.
TEST_F(ModifyCmdTest, ConsumablesReplaceOrAddARequirementExceptOnAParallelMaster) {
  // Each step has one node with a worker task, which already has the requirement, and a master
  // task, which has none. This shows both the replacing and the adding.
  struct Case {
    const char* name;
    int type;
    int kind;
    // Sent as int64Value, which the memory kind uses. The CPU rows carry 6000 here too and still
    // expect 6, the intValue, so mixing up the two fields would be noticed.
    long long megabytes;
    // In the order worker, master. Memory is multiplied by 1048576: 6000 megabytes are 6291456000
    // bytes, more than 32 bits hold, and 10 megabytes are 10485760.
    std::vector<long long> expected;  // per task: the amount, -1 none
  } cases[] = {
      {"serial step: the existing requirement (any case) changes, the other task gets one",
       Step::SERIAL,
       1,
       6000,
       {6, 6}},
      {"parallel step: the master task is left without one", Step::PARALLEL, 1, 6000, {6, -1}},
      {"memory, parallel: megabytes become bytes", Step::PARALLEL, 2, 6000, {6000LL << 20, -1}},
      {"memory, serial: 10 megabytes", Step::SERIAL, 2, 10, {10LL << 20, 10LL << 20}},
      {"memory: the most megabytes that fit in bytes",
       Step::SERIAL,
       2,
       QvModifyParms::MAX_MEMORY_MB,
       {QvModifyParms::MAX_MEMORY_MB << 20, QvModifyParms::MAX_MEMORY_MB << 20}},
      {"memory: more is held at the most, never wrapped",
       Step::SERIAL,
       2,
       QvModifyParms::MAX_MEMORY_MB + 1,
       {QvModifyParms::MAX_MEMORY_MB << 20, QvModifyParms::MAX_MEMORY_MB << 20}},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = src.addStep(n++, STATE_IDLE, c.type);
    auto* node = new Node;
    auto* worker = new Task;
    // Spelled unlike in case for the two resources. A comparison that minded case would miss the
    // requirement and add a second one beside it.
    worker->addResourceReq(c.kind == 1 ? "consumablecpus" : "CONSUMABLEMEMORY", 1);
    auto* master = new Task;
    // Makes the second task the master, which a parallel step leaves without the requirement; on a
    // serial step the same task gets one.
    master->kind = Task::MASTER;
    node->tasks.append(worker);
    node->tasks.append(master);
    s->nodes.append(node);
    QvModifyParms* p = request(kOwner, c.kind, s->id().c_str());
    p->intValue = 6;
    p->int64Value = c.megabytes;
    EXPECT_EQ(ask(kOwnerUid, kOwner, p).first, 0);
    std::vector<long long> got;
    for (Task* t : {worker, master}) {
      // -1 stays when the task has no requirement, which keeps "none" apart from an amount of 0.
      long long amount = -1;
      int count = 0;
      for (QvResourceReq* r : t->resourceReqs) {
        amount = r->amount;
        count++;
      }
      // Needed because the loop keeps just the last amount: an old requirement with amount 1
      // beside a new one could otherwise go unseen.
      EXPECT_LE(count, 1) << "no second requirement of the same resource";
      got.push_back(amount);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ModifyCmdTest, SysprioIsFixedAndPreemptableFollowsItsRules) {
  cmStep* s = src.addStep(1);
  // A start value other than the new one, so that the value kept in prev_q_sysprio can be told
  // from the one set.
  s->qSysprio = 10;
  QvModifyParms* p = request(kAdmin, 7, "h1.1.0");
  p->intValue = 42;
  EXPECT_EQ(ask(kAdminUid, kAdmin, p).first, 0);
  EXPECT_EQ(s->qSysprio, 42);
  EXPECT_EQ(s->prev_q_sysprio, 10);
  EXPECT_EQ(s->sysprio_value, 42);
  EXPECT_NE(s->flags & Step::SYSPRIO_FIXED, 0);

  // first and code go together (-1 with a code, 0 with none). forwarded follows the answer and not
  // the change: the row with value 5 leaves the step alone, is answered 0 and is still sent on.
  struct Case {
    const char* name;
    int type;
    int before;
    int value;
    bool reservation;
    int first;
    int code;
    int after;
    bool forwarded;
  } cases[] = {
      {"made non-preemptable", Step::SERIAL, 1, 0, false, 0, 0, 0, true},
      {"already non-preemptable: no change, still forwarded", Step::SERIAL, 0, 0, false, 0, 0, 0, true},
      {"a reservation in the way", Step::SERIAL, 1, 0, true, -1, -21, 1, false},
      {"made preemptable", Step::SERIAL, 0, 1, false, 0, 0, 1, true},
      {"a Gridframe step made preemptable", Step::GRIDFRAME, 0, 1, false, -1, -23, 0, false},
      {"another value changes nothing", Step::SERIAL, 1, 5, false, 0, 0, 1, true},
  };
  // Job number 1 is taken by the step above.
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps are running, which kind 6 allows, unlike the kinds that need an idle-like step.
    cmStep* t = src.addStep(n++, STATE_RUNNING, c.type);
    t->preemptable = c.before;
    src.reservationInTheWay = c.reservation;
    src.events.clear();
    QvModifyParms* q = request(kAdmin, 6, t->id().c_str());
    q->intValue = c.value;
    Answer a = ask(kAdminUid, kAdmin, q);
    EXPECT_EQ(a.first, c.first);
    if (c.code != 0) {
      EXPECT_EQ(a.codes, (std::vector<int>{c.code}));
    }
    EXPECT_EQ(t->preemptable, c.after);
    bool forwarded = false;
    // Other events, such as the reservation check, may stand beside the order, so this looks for
    // the word alone. rfind with position 0 matches just at the start of the text.
    for (const std::string& e : src.events) forwarded = forwarded || e.rfind("modify", 0) == 0;
    EXPECT_EQ(forwarded, c.forwarded);
  }
}

// Two codes are told apart. Going to 99 or back from it on an idle step gives -11, so 99 to 2 is
// judged by the old value as well as the new; 2 on a preempted step gives -10. On a running step,
// 99 to 2 passes.
TEST_F(ModifyCmdTest, ExecutionFactorStateRules) {
  struct Case {
    const char* name;
    int state;
    int before;
    int value;
    int code;
  } cases[] = {
      {"99 for an idle step", STATE_IDLE, 1, 99, -11},
      {"back from 99 while idle", STATE_IDLE, 99, 2, -11},
      {"1-3 on a preempted step", STATE_PREEMPTED, 1, 2, -10},
      {"5 on a held step passes without a state test", STATE_HOLD, 1, 5, 0},
      {"2 on a running step with 99", STATE_RUNNING, 99, 2, 0},
      {"3 on a not queued step", STATE_NOTQUEUED, 1, 3, 0},
      {"the same value", STATE_RUNNING, 2, 2, 0},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = src.addStep(n++, c.state);
    s->executionFactor = c.before;
    src.events.clear();
    QvModifyParms* p = request(kAdmin, 0, s->id().c_str());
    p->intValue = c.value;
    Answer a = ask(kAdminUid, kAdmin, p);
    if (c.code == 0) {
      EXPECT_EQ(a.first, 0);
      EXPECT_EQ(s->executionFactor, c.value);
      // Exactly one event, the order itself: a change of the factor doesn't take the step out of
      // its queue or place it anew.
      EXPECT_EQ(src.events.size(), 1u) << "forwarded even when nothing changed";
    } else {
      // This also proves the refusal, since read() fills codes only after a -1.
      EXPECT_EQ(a.codes, (std::vector<int>{c.code}));
      EXPECT_EQ(s->executionFactor, c.before);
    }
  }
}

TEST_F(ModifyCmdTest, WallClockExtension) {
  // Written out rather than taken from WallClockBit, so that a changed bit in the header fails
  // here. The bits travel in the forwarded word, where the receiver has to know them.
  constexpr int kHard = 0x10000, kSoft = 0x100000, kLeft = 0x1000;
  struct Case {
    const char* name;
    int scheduler;
    int minutes;
    // The current and the original limits are extended separately. In the row with 2147483100 and
    // 100, 600 seconds bring the current one to the bound 2147483647 and the original one to 700.
    long long hard, origHard, soft, origSoft;
    // When this is 1 the soft limit stays as it is, here 300, and its bit is missing from the
    // forwarded word, while the hard limit is still extended.
    int softPassed;
    bool reservation;
    int first;
    // "h1.N.0" stands for the step's id, which depends on the case's number. An empty list means
    // that not even the reservation check was made, as for zero or negative minutes.
    std::vector<std::string> events;  // "<kind word>" for the forwarded order
    // In the first row 30 minutes are 1800 seconds: 600 becomes 2400 and 300 becomes 2100. A limit
    // of -1 or of 2147483647 is not extended.
    long long newHard, newOrigHard, newSoft;
    // Seconds the end time moves, starting from 1000. It moves once even when both limits are
    // extended, so by 1800 in the first row. In the largest row it stops at 2147483647, hence the
    // minus 1000.
    int endMoved;
  } cases[] = {
      {"both limits, default scheduler: out of and back into both queues",
       SCHED_QV_DEFAULT,
       30,
       600,
       600,
       300,
       300,
       0,
       false,
       0,
       {"overlap? 1800", "hard out h1.N.0", "hard in h1.N.0", "soft out h1.N.0", "soft in h1.N.0",
        "modify h1.N.0 kind " + std::to_string(3 | kHard | kSoft)},
       2400,
       2400,
       2100,
       1800},
      {"gang: the queues are left alone and 0x1000 rides along",
       SCHED_GANG,
       1,
       600,
       600,
       -1,
       -1,
       0,
       false,
       0,
       {"overlap? 60", "modify h1.N.0 kind " + std::to_string(3 | kLeft | kHard)},
       660,
       660,
       -1,
       60},
      {"external scheduler, soft already expired",
       SCHED_API,
       1,
       600,
       600,
       300,
       300,
       1,
       false,
       0,
       {"overlap? 60", "modify h1.N.0 kind " + std::to_string(3 | kLeft | kHard)},
       660,
       660,
       300,
       60},
      {"no limit: answered, nothing forwarded",
       SCHED_QV_DEFAULT,
       5,
       -1,
       -1,
       -1,
       -1,
       0,
       false,
       0,
       {"overlap? 300"},
       -1,
       -1,
       -1,
       0},
      {"unlimited hard limit",
       SCHED_QV_DEFAULT,
       5,
       2147483647LL,
       2147483647LL,
       -1,
       -1,
       0,
       false,
       0,
       {"overlap? 300"},
       2147483647LL,
       2147483647LL,
       -1,
       0},
      {"the sum is kept at 2147483647",
       SCHED_GANG,
       10,
       2147483100LL,
       100,
       -1,
       -1,
       0,
       false,
       0,
       {"overlap? 600", "modify h1.N.0 kind " + std::to_string(3 | kLeft | kHard)},
       2147483647LL,
       700,
       -1,
       600},
      {"a reservation in the way",
       SCHED_QV_DEFAULT,
       5,
       600,
       600,
       -1,
       -1,
       0,
       true,
       -1,
       {"overlap? 300"},
       600,
       600,
       -1,
       0},
      {"beyond 32-bit seconds: as far as the limits and end time hold, never a shortening",
       SCHED_QV_DEFAULT,
       35791395,
       600,
       600,
       300,
       300,
       0,
       false,
       0,
       {"overlap? 2147483647", "hard out h1.N.0", "hard in h1.N.0", "soft out h1.N.0", "soft in h1.N.0",
        "modify h1.N.0 kind " + std::to_string(3 | kHard | kSoft)},
       2147483647LL,
       2147483647LL,
       2147483647LL,
       2147483647 - 1000},
      {"zero minutes extend nothing", SCHED_QV_DEFAULT, 0, 600, 600, -1, -1, 0, false, 0, {}, 600, 600, -1, 0},
      {"negative minutes extend nothing", SCHED_QV_DEFAULT, -5, 600, 600, -1, -1, 0, false, 0, {}, 600, 600, -1, 0},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmStep* s = src.addStep(n, STATE_RUNNING);
    s->stepVars().wallClockLimit.setHard(c.hard);
    s->stepVars().wallClockLimit2.setHard(c.origHard);
    s->stepVars().wallClockLimit.setSoft(c.soft);
    s->stepVars().wallClockLimit2.setSoft(c.origSoft);
    s->soft_limit_passed = c.softPassed;
    s->expected_end_time = 1000;
    // Both settings are made for each case, or those of the row before would carry over.
    src.scheduler = c.scheduler;
    src.reservationInTheWay = c.reservation;
    src.events.clear();
    QvModifyParms* p = request(kAdmin, 3, s->id().c_str());
    p->intValue = c.minutes;
    Answer a = ask(kAdminUid, kAdmin, p);
    EXPECT_EQ(a.first, c.first);
    if (c.first == -1) {
      EXPECT_EQ(a.codes, (std::vector<int>{-19}));
    }
    std::vector<std::string> expected;
    // A copy, because the placeholder is replaced in it and the table is const.
    for (std::string e : c.events) {
      const size_t at = e.find("h1.N.0");
      // 6 is the length of the placeholder, not of the id, which may be longer.
      if (at != std::string::npos) e.replace(at, 6, s->id().c_str());
      expected.push_back(e);
    }
    // Compares the order too: the reservation check comes before a queue is touched, the hard
    // limit before the soft one, and the forwarding last.
    EXPECT_EQ(src.events, expected);
    EXPECT_EQ(s->stepVars().wallClockLimit.hard(), c.newHard);
    EXPECT_EQ(s->stepVars().wallClockLimit2.hard(), c.newOrigHard);
    EXPECT_EQ(s->stepVars().wallClockLimit.soft(), c.newSoft);
    EXPECT_EQ(s->expected_end_time, 1000 + c.endMoved);
    n++;
  }
}

// Calls the static function by itself, for sums that can't be reached with a number of minutes in
// a request.
TEST(ModifyLimits, TheSumIsClampedAndNeverWraps) {
  EXPECT_EQ(ModifyJobInboundTransaction::clampedLimit(600, 60), 660);
  // 2147489000 fits in 64 bits but lies over the bound, so just the final clamp acts.
  EXPECT_EQ(ModifyJobInboundTransaction::clampedLimit(2147483000LL, 6000), 2147483647LL);
  // Here the 64-bit addition itself would overflow. It must end at the bound and not at a negative
  // number, which would shorten the limit.
  EXPECT_EQ(ModifyJobInboundTransaction::clampedLimit(INT64_MAX - 1, 60), 2147483647LL);
}

}  // namespace
