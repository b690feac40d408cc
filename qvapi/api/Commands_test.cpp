/*
 * Drives the command objects against a scripted central manager on the loopback address, and the
 * setters on their own. target() overrides the API settings, so commands can be built without a
 * configuration and connect to the port a test chooses. Peer decodes and keeps the record that
 * arrives, which lets a test compare what a setter stored with what came out at the far end.
 * TearDown() drops the override again; the construction test at the end depends on that, as it
 * must reach the real configuration code.
 */
#include "qvapi/api/Commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvFavorjobParms.h"
#include "qvapi/model/parms/QvFavoruserParms.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"

namespace {

// Asks the same question as storeJobs(), so the expected result for whole jobs follows the record
// class: giving a class a jobList turns its row in the setter table from refused to accepted.
template <class P>
constexpr bool kHasJobList = requires(P& p) {
  p.jobList;
};

// The setters take char** lists while literals are const. The cast is sound only as long as
// nothing writes through the pointers.
char* W(const char* s) { return const_cast<char*>(s); }

std::vector<std::string> plain(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.push_back(s.c_str());
  return out;
}

// The scripted central manager: decodes the record, keeps it, and answers reply (or
// nothing when reply is absent).
struct Peer {
  Mutex mu;
  CmdParms* got = nullptr;  // one reference
  // Gives back the reference the handler took; got is still null when no record arrived.
  ~Peer() {
    if (got != nullptr) got->rel_ref("test");
  }
  // The lambda keeps this and the reply pointer, not the value behind it, so both the Peer and the
  // int must outlive the daemon that runs it.
  ScriptedDaemon::Handler handler(const int* reply) {
    return [this, reply](int, NetRecordStream& s) {
      s.decode();
      // Null means that no element could be decoded; a decoded element of some other class is
      // turned away by the cast below. Neither is stored, and neither gets an answer.
      ElementPtr e = Element::route_decode(s);
      if (e == nullptr) return false;
      CmdParms* p = element_cast<CmdParms>(e).release();
      if (p == nullptr) return false;
      p->get_ref("test");
      {
        MutexLock g(mu);
        got = p;
      }
      // Tested only after the record was stored, so the case without an answer can still check
      // what was sent.
      if (reply == nullptr) return false;
      s.encode();
      // route() works on a variable it may also fill, so the const reply is copied first.
      int r = *reply;
      return s.route(r) && s.endofrecord(1);
    };
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  void TearDown() override { ApiSettings::TEST_override(nullptr); }
  void target(int cmPort) {
    ApiSettings s;
    // The settings point at a member of the fixture, which stays alive for the whole test.
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.cmHost = "127.0.0.1";
    s.cmPort = cmPort;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }
  MungeAuthenticator munge_;
};

// Crosses five kinds of command with four outcomes, 20 runs in all. Each run has its own peer,
// command and record, so nothing stored in one can satisfy the checks of the next.
TEST_F(CommandsTest, EachCommandSendsItsRecordAndReportsTheAnswer) {
  struct Kind {
    const char* name;
    // Built with routeWord(), whereas sendTransaction() uses ApiConnection::controlWord() with
    // code 3; the comparison below shows that both ways give the same word.
    unsigned word;
    // Factories rather than objects, because each kind is run once for every outcome and needs a
    // new command and record each time.
    std::function<QvCommand*()> make;
    std::function<CmdParms*()> record;
    std::function<void(CmdParms*)> check;  // the record as the daemon decoded it
  };
  char* users[] = {W("alice"), nullptr};
  char* hosts[] = {W("node1"), nullptr};
  char* steps[] = {W("h.12.0"), nullptr};
  char* jobs[] = {W("h.13"), nullptr};
  const Kind kinds[] = {
      {"cancel", routeWord(kOriginCommand, kOriginNegotiator, tx::Remove),
       [] { return new QvCancelCommand("qvcancel"); },
       [&] {
         auto* p = new QvCancelParms();
         // Each list has a different value, so two lists swapped by the setter or on the way would
         // be noticed.
         EXPECT_EQ(0, setQvCancelParms(*p, users, hosts, steps, jobs));
         return p;
       },
       [](CmdParms* p) {
         auto* c = dynamic_cast<QvCancelParms*>(p);
         ASSERT_NE(nullptr, c);
         EXPECT_EQ(std::vector<std::string>{"alice"}, plain(c->userList));
         EXPECT_EQ(std::vector<std::string>{"node1"}, plain(c->hostNames));
         EXPECT_EQ(std::vector<std::string>{"h.12.0"}, plain(c->stepList));
         EXPECT_EQ(std::vector<std::string>{"h.13"}, plain(c->jobList));
         EXPECT_EQ(0, c->flags);
       }},
      {"hold", routeWord(kOriginCommand, kOriginNegotiator, tx::Hold), [] { return new QvHoldCommand("qvhold"); },
       [&] {
         auto* p = new QvHoldParms();
         // Only hosts are given; the null user list has to arrive as an empty one.
         EXPECT_EQ(0, setQvHoldParms(*p, QvHoldParms::RELEASE, nullptr, hosts, nullptr, nullptr));
         return p;
       },
       [](CmdParms* p) {
         auto* h = dynamic_cast<QvHoldParms*>(p);
         ASSERT_NE(nullptr, h);
         EXPECT_EQ(QvHoldParms::RELEASE, h->holdType);
         EXPECT_TRUE(h->userList.empty());
         EXPECT_EQ(std::vector<std::string>{"node1"}, plain(h->hostNames));
       }},
      {"prio", routeWord(kOriginCommand, kOriginNegotiator, tx::Prio), [] { return new QvPrioCommand("qvprio"); },
       [&] {
         auto* p = new QvPrioParms();
         // A negative value checks that the sign survives the journey.
         EXPECT_EQ(0, setQvPrioParms(*p, QvPrioParms::RELATIVE, -5, steps, nullptr));
         return p;
       },
       [](CmdParms* p) {
         auto* r = dynamic_cast<QvPrioParms*>(p);
         ASSERT_NE(nullptr, r);
         EXPECT_EQ(QvPrioParms::RELATIVE, r->prioType);
         EXPECT_EQ(-5, r->value);
         EXPECT_EQ(std::vector<std::string>{"h.12.0"}, plain(r->stepList));
       }},
      {"favorjob (unfavour)", routeWord(kOriginCommand, kOriginNegotiator, tx::OrderJob),
       [] { return new QvFavorjobCommand("qvfavorjob"); },
       [&] {
         auto* p = new QvFavorjobParms();
         // Type 1 takes the favour back and must arrive as 0, while the favour-user case below
         // sends type 0 and expects 1.
         EXPECT_EQ(0, setQvFavorjobParms(*p, 1, steps, nullptr));
         return p;
       },
       [](CmdParms* p) {
         auto* f = dynamic_cast<QvFavorjobParms*>(p);
         ASSERT_NE(nullptr, f);
         EXPECT_EQ(0, f->favor);
         EXPECT_EQ(std::vector<std::string>{"h.12.0"}, plain(f->stepList));
       }},
      {"favoruser (favour)", routeWord(kOriginCommand, kOriginNegotiator, tx::OrderUser),
       [] { return new QvFavoruserCommand("qvfavoruser"); },
       [&] {
         auto* p = new QvFavoruserParms();
         EXPECT_EQ(0, setQvFavoruserParms(*p, 0, users));
         return p;
       },
       [](CmdParms* p) {
         auto* f = dynamic_cast<QvFavoruserParms*>(p);
         ASSERT_NE(nullptr, f);
         EXPECT_EQ(1, f->favor);
         EXPECT_EQ(std::vector<std::string>{"alice"}, plain(f->userList));
       }},
  };
  // What the peer does and the result expected from sendTransaction(). Without a daemon, answers
  // and reply have no effect.
  struct Outcome {
    const char* what;
    bool daemon;
    bool answers;
    int reply;
    int expected;
  };
  const Outcome outcomes[] = {
      {"accepted", true, true, 0, 1},
      {"refused for lack of authority", true, true, -1, -1},
      {"no answer", true, false, 0, 0},
      {"no daemon", false, false, 0, 0},
  };
  // A port nobody listens on: bound and never listened, and held until the test ends so that
  // no other process's listener is handed it meanwhile.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the system picks a free one; getsockname() then tells
  // which.
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t addrLen = sizeof addr;
  ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&addr), &addrLen));
  const int deadPort = ntohs(addr.sin_port);
  // Closes the socket on every way out of the test, including a failed ASSERT, which returns
  // early.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } heldCloser{held};

  for (const Kind& k : kinds) {
    for (const Outcome& o : outcomes) {
      SCOPED_TRACE(std::string(k.name) + ", " + o.what);
      // Declared before the daemon and so destroyed after it, because the handler points into this
      // object.
      Peer peer;
      std::unique_ptr<ScriptedDaemon> cm;
      if (o.daemon) cm = std::make_unique<ScriptedDaemon>(peer.handler(o.answers ? &o.reply : nullptr));
      target(cm ? cm->port() : deadPort);
      std::unique_ptr<QvCommand> cmd(k.make());
      EXPECT_EQ(0, cmd->verifyConfig());
      CmdParms* p = k.record();
      // The test holds a reference of its own so that the record stays alive through the call; it
      // is given back right after.
      p->get_ref("test");
      EXPECT_EQ(o.expected, cmd->sendTransaction(p, QUERY_CM, nullptr));
      p->rel_ref("test");
      // With nobody listening there is no received record to look at, and the returned 0 is the
      // whole check.
      if (!cm) continue;
      // The handler stores what it received while the connection is being served, so the words and
      // the record are read only after this wait.
      ASSERT_TRUE(cm->waitConnections(1));
      EXPECT_TRUE(cm->authFailures().empty());
      ASSERT_FALSE(cm->words().empty());
      EXPECT_EQ(k.word, static_cast<unsigned>(cm->words()[0]));
      ASSERT_NE(nullptr, peer.got);
      // The factories set no user name, so this value can only have been put in by
      // sendTransaction().
      EXPECT_EQ(userNameOf(getuid()), peer.got->getUserName());
      k.check(peer.got);
    }
  }
}

// The forced cancel is the clean-machine command (21): one array of the host names, no
// answer awaited. (As a cancel record the hosts would select the jobs submitted from them.)
TEST_F(CommandsTest, ForcedCancelSendsTheCleanMachineCommandNamingTheHosts) {
  Mutex mu;
  std::vector<string> names;
  bool array = false;
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    auto* a = dynamic_cast<ArrayElement*>(e.get());
    MutexLock g(mu);
    // True only if the element was an array and its values could be read; a cancel record sent by
    // mistake would leave it false.
    array = a != nullptr && a->to_values(names) >= 0;
    return false;  // no answer
  });
  target(cm.port());
  QvCancelCommand cancel("qvcancel -f");
  // Refused before connecting, so the one connection waited for below belongs to the second call.
  EXPECT_EQ(0, cancel.sendTransaction(std::vector<string>{}));
  // The handler sends nothing back, so a result of 1 also shows that no reply is waited for.
  EXPECT_EQ(1, cancel.sendTransaction(std::vector<string>{"nodeA", "nodeB"}));
  ASSERT_TRUE(cm.waitConnections(1));
  ASSERT_FALSE(cm.words().empty());
  // The mask keeps the low 24 bits, where the transaction number is, and drops the part of the
  // word above them.
  EXPECT_EQ(static_cast<unsigned>(tx::CleanMachCmd), static_cast<unsigned>(cm.words()[0]) & 0xFFFFFFu);
  // The connection has ended, so the handler is done.
  MutexLock g(mu);
  EXPECT_TRUE(array);
  EXPECT_EQ((std::vector<std::string>{"nodeA", "nodeB"}), plain(names));
}

TEST_F(CommandsTest, ARecordOfAnotherCommandIsNotSent) {
  // The override matters more than the port: without it the constructor would bring up the process
  // object. Both calls below return before any connection is tried.
  target(1);
  QvHoldCommand hold("qvhold");
  QvPrioParms* p = new QvPrioParms();
  p->get_ref("test");
  EXPECT_EQ(0, hold.sendTransaction(p, QUERY_CM, nullptr));
  EXPECT_EQ(0, hold.sendTransaction(nullptr, QUERY_CM, nullptr));
  p->rel_ref("test");
}

// The rows share one record per command and run in table order, so the checks after the loop see
// what the accepted rows left behind and would notice a refused row that had stored something.
TEST(CommandSetters, RefuseRequestsThatSelectNothing) {
  char* users[] = {W("bob"), nullptr};
  // A list without entries, as opposed to a null one. The rows use both forms, since the setters
  // must treat them alike.
  char* none[] = {nullptr};
  char* steps[] = {W("h.1.0"), nullptr};
  char* jobs[] = {W("h.1"), nullptr};
  struct Case {
    const char* what;
    std::function<int()> call;
    bool accepted;
  };
  QvCancelParms cancel;
  QvHoldParms hold;
  QvPrioParms prio;
  QvFavorjobParms favj;
  QvFavoruserParms favu;
  const bool prioHasJobs = kHasJobList<QvPrioParms>;
  const bool favjHasJobs = kHasJobList<QvFavorjobParms>;
  const Case cases[] = {
      {"cancel, no lists", [&] { return setQvCancelParms(cancel, nullptr, none, nullptr, none); }, false},
      {"cancel, users", [&] { return setQvCancelParms(cancel, users, nullptr, nullptr, nullptr); }, true},
      {"hold, type 4", [&] { return setQvHoldParms(hold, 4, users, nullptr, nullptr, nullptr); }, false},
      {"hold, type -1", [&] { return setQvHoldParms(hold, -1, users, nullptr, nullptr, nullptr); }, false},
      {"hold, no lists", [&] { return setQvHoldParms(hold, 0, nullptr, nullptr, nullptr, nullptr); }, false},
      {"hold, move-hold release", [&] { return setQvHoldParms(hold, 3, nullptr, nullptr, steps, nullptr); }, true},
      {"prio, type 2", [&] { return setQvPrioParms(prio, 2, 5, steps, nullptr); }, false},
      {"prio, no steps", [&] { return setQvPrioParms(prio, 0, 5, nullptr, none); }, false},
      {"prio, whole jobs", [&] { return setQvPrioParms(prio, 0, 150, nullptr, jobs); }, prioHasJobs},
      {"favorjob, type 2", [&] { return setQvFavorjobParms(favj, 2, steps, nullptr); }, false},
      {"favorjob, nothing", [&] { return setQvFavorjobParms(favj, 0, nullptr, nullptr); }, false},
      {"favorjob, whole jobs", [&] { return setQvFavorjobParms(favj, 0, nullptr, jobs); }, favjHasJobs},
      {"favoruser, no users", [&] { return setQvFavoruserParms(favu, 0, none); }, false},
      {"favoruser, type 5", [&] { return setQvFavoruserParms(favu, 5, users); }, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.accepted, c.call() == 0) << c.what;
  // Refusals changed nothing: the records hold only what the accepted calls stored.
  EXPECT_EQ(std::vector<std::string>{"bob"}, plain(cancel.userList));
  // Type 3 is the only hold request accepted in the table; a refused row that stored its 4, -1 or
  // 0 after it would show here.
  EXPECT_EQ(QvHoldParms::SYSTEM_RELEASE, hold.holdType);
  // 150 comes from the whole-jobs row, if the class can carry jobs. The refused rows passed 5,
  // which must not appear.
  EXPECT_EQ(prioHasJobs ? 150 : 0, prio.value);
  EXPECT_TRUE(favu.userList.empty());
}

// Uses no fixture and sets no override, so the constructor goes through ApiProcess::create() and
// really looks for the configuration.
TEST(CommandConstruction, ThrowsWhenNoConfigurationCanBeRead) {
  const char* old = std::getenv("QORVA_CONFIG");
  // Copied at once, because the pointer from getenv() may no longer be valid after setenv().
  std::string saved = old != nullptr ? old : "";
  setenv("QORVA_CONFIG", "/nonexistent/qorvane/Qorva_config", 1);
  QvError* caught = nullptr;
  try {
    QvCancelCommand cancel("qvcancel");
  } catch (QvError* e) {
    // Only kept here and examined after the environment is restored, so a failed assertion cannot
    // leave the false path set for other tests.
    caught = e;
  }
  if (old != nullptr)
    setenv("QORVA_CONFIG", saved.c_str(), 1);
  else
    unsetenv("QORVA_CONFIG");
  ASSERT_NE(nullptr, caught);
  EXPECT_NE(nullptr, std::strstr(caught->text().c_str(), "/nonexistent/qorvane/Qorva_config"));
  // The error is thrown as a pointer, and whoever catches it has to delete it.
  delete caught;
}

}  // namespace
