/*
 * Checks who may give the startd orders and what an accepted or refused order then does. The first
 * two tests build an Identity by hand and call the permission checks directly. The fixture tests
 * write a configuration, start a startd, send it transactions and judge it largely by its log,
 * since a refusal often shows nowhere else. The configuration therefore has to be written before
 * startReady, and an Answers object gathers the results of the transactions sent with it. The test
 * of a new central manager also runs two collectors inside the test process, which report through
 * the shared collectorCounts array.
 */
#include "startd/MachineOrders.h"

#include <gtest/gtest.h>

#include <atomic>

#include "qvapi/element/Element.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/process/QvNetProcess.h"
#include "startd/StartdCommands.h"
#include "startd/testing/StartdHarness.h"
#include "tests/common/FreePort.h"
#include "tests/common/LoopbackPeer.h"
#include "tests/common/PeerReplies.h"

namespace {

using namespace startd_harness;

// Over the Unix socket the uid alone decides, while over TCP the uid and the machine must both
// fit. Root from node2.example.com fails on the machine, uid 1000 on the Unix socket fails on the
// uid, and the last row shows that the right machine name does not help a peer without a uid.
TEST(LocalControl, OnlyPrivilegedPeersOnThisMachine) {
  struct Case {
    const char* what;
    uid_t uid;
    const char* machine;
    Transport transport;
    bool allowed;
  } cases[] = {
      {"root over the Unix socket", 0, "", Transport::Unix, true},
      {"root from this machine", 0, "node1.example.com", Transport::Tcp, true},
      {"root from another machine", 0, "node2.example.com", Transport::Tcp, false},
      {"root with an unbound address", 0, "", Transport::Tcp, false},
      {"an ordinary user on the Unix socket", 1000, "", Transport::Unix, false},
      {"an unauthenticated peer", Identity::kNoUid, "node1.example.com", Transport::Tcp, false},
  };
  for (const Case& c : cases) {
    PeerMachine m;
    m.name = c.machine;
    // An empty name marks a peer bound to no cluster machine, so its index becomes
    // kFailedValidation instead of 0. The Unix socket rows get the same unbound machine, which
    // proves that root is accepted there without one.
    m.index = *c.machine ? 0 : PeerMachine::kFailedValidation;
    Identity id(c.uid, 0, m, "192.0.2.1", c.transport, nullptr);
    EXPECT_EQ(localControlAllowed(&id, "node1.example.com", "DrainStartd"), c.allowed) << c.what;
  }
  // A null identity must be answered with a refusal instead of being dereferenced.
  EXPECT_FALSE(localControlAllowed(nullptr, "node1.example.com", "DrainStartd"));
}

// The central manager's orders (50, 80) and JobStart come only from a daemon account on the
// machine they belong to: the central manager's, and the job's schedd's.
TEST(DaemonOrders, OnlyADaemonOfTheRightMachine) {
  // If TovlanUid holds the uid_t form of -1, this falls back to 0. The row for the administrative
  // account then repeats the root row and its expected results still hold.
  const uid_t admin = TovlanUid != static_cast<uid_t>(-1) ? TovlanUid : 0;
  struct Case {
    const char* what;
    uid_t uid;
    const char* machine;
    // Each row is put to both checks, so it also shows that the right to one kind of order does
    // not carry over to the other: root on cm.example.com passes the first and fails the second.
    bool cmOrder, startOrder;  // accepted from cm.example.com / for a job of sub.example.com
  } cases[] = {
      {"root on the central manager", 0, "cm.example.com", true, false},
      {"the administrative account on the central manager", admin, "cm.example.com", true, false},
      {"root on the job's schedd machine", 0, "sub.example.com", false, true},
      {"root on another machine", 0, "node2.example.com", false, false},
      {"an ordinary user on the central manager", 4242, "cm.example.com", false, false},
      {"an ordinary user on the job's schedd machine", 4242, "sub.example.com", false, false},
      {"root at an address of no cluster machine", 0, "", false, false},
      {"an unauthenticated peer on the central manager", Identity::kNoUid, "cm.example.com", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerMachine m;
    m.name = c.machine;
    m.index = *c.machine ? 0 : PeerMachine::kFailedValidation;
    Identity id(c.uid, 0, m, "192.0.2.1", Transport::Tcp, nullptr);
    EXPECT_EQ(cmOrderAllowed(&id, "cm.example.com", "VERIFY_ACTIVE"), c.cmOrder);
    EXPECT_EQ(scheddOrderAllowed(&id, "sub.example.com", "JOB_START"), c.startOrder);
  }
  EXPECT_FALSE(cmOrderAllowed(nullptr, "cm.example.com", "VERIFY_ACTIVE"));
  PeerMachine cm;
  cm.name = "cm.example.com";
  cm.index = 0;
  Identity root(0, 0, cm, "192.0.2.1", Transport::Tcp, nullptr);
  // An empty expected host must match no peer. The same root identity passes in the table when the
  // expected host is cm.example.com, so only the empty name can cause these two refusals.
  EXPECT_FALSE(cmOrderAllowed(&root, "", "VERIFY_ACTIVE")) << "no central manager known";
  EXPECT_FALSE(scheddOrderAllowed(&root, "", "JOB_START")) << "a job without a schedd host";
}

// Adds builders for the bodies these tests send: a proper parameter list, nothing at all, or an
// integer where something else is expected. Each passes order() a function that writes the body
// and returns nonzero for success, as route does.
class MachineOrdersTest : public StartdHarness {
 protected:
  // A control order carrying the class (or event) list.
  Order* ctl(int number, std::vector<const char*> list, Answers& a) {
    // The list is captured by value because the function belongs to the returned order and can run
    // after ctl has returned. The strings are held as pointers until then, so callers pass
    // literals.
    return order(
        number,
        [list](QvStream& st) {
          // The reference taken here keeps the parameters alive while they are routed. After
          // rel_ref the pointer must not be used again, which is why the result waits in rc.
          CtlParms* p = new CtlParms();
          p->get_ref("test");
          for (const char* n : list) p->classList.push_back(string(n));
          Element* e = p;
          int rc = st.route(e);
          p->rel_ref("test");
          return rc;
        },
        a);
  }
  // Writing nothing and reporting success suits orders without a body, such as 45 and 28. Used
  // with 67, it becomes an order whose name cannot be read.
  Order* bare(int number, Answers& a) {
    return order(
        number, [](QvStream&) { return 1; }, a);
  }
  // Sends a plain integer where the receiver expects a parameter element, so that data arrives but
  // decoding it fails.
  Order* anInt(int number, Answers& a) {
    return order(
        number,
        [](QvStream& st) {
          int x = 7;
          return st.route(x);
        },
        a);
  }
};

// The drain has to do three things: stop the idle starter, refuse later steps and start no
// replacement starter. A second drain must be recognised as a repeat.
TEST_F(MachineOrdersTest, DrainOnceThenRefuseNewSteps) {
  writeConfig("PRESTARTED_STARTERS = 1\nMAX_STARTERS = 2\n");
  startReady();
  ASSERT_TRUE(waitFor([&] { return starterPids().size() == 1; })) << log();
  // The pid is kept from before the drain so that the last check can tell this starter from a new
  // one. starterPids is expected to go on naming it after its signal, so any further entry would
  // mean that another starter was begun.
  const pid_t idle = starterPids()[0];
  const std::string idleFile = dir_ + "/starters/starter." + std::to_string(idle);
  Answers a;
  send({bare(45, a)}, a);
  ASSERT_TRUE(logHas("Got DRAIN command."));
  // The idle prestarted starter goes with the drain.
  EXPECT_TRUE(waitFor([&] { return fileText(idleFile).find("signal 15") != std::string::npos; })) << log();
  // The repeated order is logged as received as well, which is why the count below is 2. Only the
  // "Already drained" line shows that it was ignored.
  send({bare(45, a)}, a);
  ASSERT_TRUE(logHas("Already drained. DRAIN command ignored."));
  EXPECT_EQ(logCount("Got DRAIN command."), 2);
  Answers js;
  // An answer of 1 does not mean that the step was started. This refused step gets it just as a
  // started one does, so the rejection has to be looked for in the log.
  EXPECT_EQ(send({jobStart(1, "", js)}, js), std::vector<int>{1});
  EXPECT_TRUE(logHas(rejected(1)));
  EXPECT_TRUE(logHas("Startd machine suspended, drained or flushed."));
  // No starter for the refused step, and no new prestarted one on the drained machine.
  EXPECT_EQ(starterPids(), std::vector<pid_t>{idle});
}

// Malformed orders come first, then a drain of one class out of two, then its resumption. The
// other class takes a step in between, which shows that the drain does not reach beyond the class
// it names.
TEST_F(MachineOrdersTest, ClassOrdersDrainAndResumeOnlyTheNamedClasses) {
  writeConfig("CLASS = long(2) short(2)\nMAX_STARTERS = 4\n");
  startReady();
  struct Bad {
    int number;
    bool undecodable;
    const char* line;
  } bad[] = {
      {85, false, "Startd: No drain class list specified, command not executed."},
      {86, false, "Startd: No resume class list specified, command not executed."},
      {85, true, "Startd: Cannot receive drain class parameters, command not executed."},
      {86, true, "Startd: Cannot receive resume class parameters, command not executed."},
  };
  for (const Bad& b : bad) {
    Answers a;
    // An empty list decodes but names no class, while the integer does not decode at all. The two
    // cases have log lines of their own, and neither may go on to act on a class.
    send({b.undecodable ? anInt(b.number, a) : ctl(b.number, {}, a)}, a);
    EXPECT_TRUE(logHas(b.line)) << b.line;
  }
  EXPECT_EQ(logCount("Got DRAIN_CLASS command."), 0) << "bad orders reach no class";

  Answers a;
  send({ctl(85, {"long"}, a)}, a);
  ASSERT_TRUE(logHas("Got DRAIN_CLASS command."));
  Answers js;
  // Class long allows two steps and none is running, so step 1 can be refused only because of the
  // drain. Step 2 goes out in the same batch and must start.
  std::vector<int> answers = send({jobStart(1, "long", js), jobStart(2, "short", js)}, js);
  EXPECT_EQ(answers, (std::vector<int>{1, 1}));
  EXPECT_TRUE(logHas(rejected(1)));
  EXPECT_TRUE(logHas("Startd Class specified is not available."));
  EXPECT_TRUE(logHas("JOB_START: Step localhost.2.0: Starting."));
  EXPECT_EQ(logCount(rejected(2)), 0);

  send({ctl(86, {"long"}, a)}, a);
  ASSERT_TRUE(logHas("Got RESUMECLASS command."));
  Answers again;
  // The same class that refused step 1 now takes step 3, so the resume order lifted the drain
  // without a restart or a new configuration.
  EXPECT_EQ(send({jobStart(3, "long", again)}, again), std::vector<int>{1});
  EXPECT_TRUE(logHas("JOB_START: Step localhost.3.0: Starting."));
  EXPECT_EQ(logCount(rejected(3)), 0);
}

// A re-read configuration keeps what the running steps hold: a drained class stays drained
// (and only it), and the starters of running steps stay counted, those of a class the new
// configuration drops among them.
TEST_F(MachineOrdersTest, AReconfigurationKeepsDrainedClassesAndTheStartersInUse) {
  // No prestarted starter: the starters counted are those of the running steps.
  writeConfig("CLASS = long(2) short(1) other(1)\nMAX_STARTERS = 4\nPOLLING_FREQUENCY = 5\nPRESTARTED_STARTERS = 0\n");
  // One class will be drained and two will have a running step before the configuration changes.
  // This covers a class drained and kept, one in use and kept, and one in use and dropped.
  startReady();
  Answers a;
  send({ctl(85, {"other"}, a)}, a);
  ASSERT_TRUE(logHas("Got DRAIN_CLASS command."));
  Answers js;
  EXPECT_EQ(send({jobStart(1, "short", js), jobStart(2, "long", js)}, js), (std::vector<int>{1, 1}));
  ASSERT_TRUE(waitFor([&] { return starterPids().size() == 2; })) << log();

  // The new text drops class short while its step is still running. POLLING_FREQUENCY goes from 5
  // to 6 only to produce a log line that tells when the new values have been taken over.
  writeConfig("CLASS = long(2) other(1)\nMAX_STARTERS = 4\nPOLLING_FREQUENCY = 6\nPRESTARTED_STARTERS = 0\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(logHas("Set POLLING_FREQENCY to 6")) << log();
  std::string l = log();
  // The search for the starter counts begins at the reread line, so that a similar line logged
  // earlier cannot satisfy it. The expected 2 is one step of short plus one of long, although
  // short is no longer configured.
  size_t reread = l.find("Rereading configuration files.");
  ASSERT_NE(reread, std::string::npos);
  EXPECT_NE(
      l.find("setCurrentRunpolicy(QvRunpolicy*): The max_starters  are (4) and the starters in use are (2).", reread),
      std::string::npos)
      << l;
  struct Row {
    int job;
    const char* cls;
    bool starts;
    const char* why;
  } rows[] = {
      {3, "other", false, "a drained class stays drained"},
      {4, "long", true, "a class that was not drained still takes steps"},
  };
  // Step 4 fits the limits: long(2) has one step running and two of the four starters are in use.
  // Step 3 has a free place in its class too, so its refusal must come from the drain ordered
  // before the reread.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(send({jobStart(r.job, r.cls, js)}, js), std::vector<int>{1});
    const std::string starting = "JOB_START: Step localhost." + std::to_string(r.job) + ".0: Starting.";
    ASSERT_TRUE(logHas(r.starts ? starting : rejected(r.job))) << log();
    // The expected line has appeared by now, so the fate of the step is settled and a count of
    // zero for the opposite line means something.
    EXPECT_EQ(logCount(starting), r.starts ? 1 : 0);
    EXPECT_EQ(logCount(rejected(r.job)), r.starts ? 0 : 1);
  }
  EXPECT_TRUE(logHas("Startd Class specified is not available."));
}

TEST_F(MachineOrdersTest, QueriesAndNoticesAnswerAsTheyShould) {
  writeConfig("CENTRAL_MANAGER_LIST = localhost\n");
  startReady();
  struct Query {
    int flags;
    int answer;
  } queries[] = {{4, 3}, {0x84, 3}, {0, 1}, {0x80, 1}};
  // The table shows that the bit 4 decides the answer and 0x80 has no influence on it: 4 and 0x84
  // both give 3, while 0 and 0x80 both give 1.
  for (const Query& q : queries) {
    Answers a;
    int flags = q.flags;
    Order* o = order(
        97,
        [flags](QvStream& st) {
          QueryParms* p = new QueryParms();
          p->get_ref("test");
          p->flags = flags;
          Element* e = p;
          int rc = st.route(e);
          p->rel_ref("test");
          return rc;
        },
        a, 1);
    EXPECT_EQ(send({o}, a), std::vector<int>{q.answer}) << q.flags;
  }
  EXPECT_TRUE(logHas("WLM(WlmStatCommand): Resources are not enforced for this machine."));
  EXPECT_TRUE(logHas("WLM(WlmStatCommand): The query flag specified for this transaction is not valid."));
  Answers bad;
  // A body that is not a QueryParms must give an answer of its own, -100, so that it can be told
  // apart from the 3 and the 1 above.
  EXPECT_EQ(send({order(
                     97,
                     [](QvStream& st) {
                       int x = 3;
                       return st.route(x);
                     },
                     bad, 1)},
                 bad),
            std::vector<int>{-100});
  EXPECT_TRUE(logHas("WLM(WlmStatCommand): Failure routing QueryParms."));

  Answers n;
  send({bare(28, n)}, n);
  EXPECT_TRUE(logHas("X_EVENT_NOTIFICATION: Starting."));
  EXPECT_TRUE(logHas("X_EVENT_NOTIFICATION: Completed."));

  // Two ways for a new central manager to be turned down: the name is missing, or it is readable
  // but not in CENTRAL_MANAGER_LIST. In the second case the name is logged as received before it
  // is ignored, so both lines are expected.
  send({bare(67, n)}, n);
  EXPECT_TRUE(logHas("CM_NOTIFY: Can't receive CM name from master.")) << log();
  Order* other = order(
      67,
      [](QvStream& st) {
        string s = "cm9.example.com";
        return st.route(s);
      },
      n);
  send({other}, n);
  EXPECT_TRUE(logHas("CM_NOTIFY: Received new central manager cm9.example.com."));
  EXPECT_TRUE(logHas("cm9.example.com is not a configured central manager; ignored"));
}

// The flag and the answer are the same as for a machine without the workload manager. Only the
// wording in the log separates the two cases, so the test requires one line and also the absence
// of the other.
TEST_F(MachineOrdersTest, WorkloadStatisticsNameLinuxMachinesUnderTheWorkloadManager) {
  // Under the workload manager, on a machine that carries consumable resources.
  write("admin", "localhost: type = machine\n    resources = ConsumableCpus(2)\n");
  writeConfig("CENTRAL_MANAGER_LIST = localhost\nWLM_ENABLE = true\n");
  startReady();
  Answers a;
  Order* o = order(
      97,
      [](QvStream& st) {
        QueryParms* p = new QueryParms();
        p->get_ref("test");
        p->flags = 4;
        Element* e = p;
        int rc = st.route(e);
        p->rel_ref("test");
        return rc;
      },
      a, 1);
  EXPECT_EQ(send({o}, a), std::vector<int>{3});
  EXPECT_TRUE(logHas("WLM(WlmStatCommand): Resources are not enforced for Linux machines.")) << log();
  EXPECT_EQ(std::string::npos, log().find("WLM(WlmStatCommand): Resources are not enforced for this machine."));
}

// What each fake central manager's collector received, by slot.
struct CollectorCounts {
  // Handler threads of the collectors raise these while the test thread polls them, hence the
  // atomics.
  std::atomic<int> adapters120{0};
  std::atomic<int> reports20{0};
};
// The counts live outside the collectors because the handler objects hold no pointer to their
// collector and find their entry through the template slot. Nothing resets them, so another test
// using the same slot in this process would begin with the old totals.
CollectorCounts collectorCounts[2];

// A central manager's collector listening on one loopback address: it counts the machine
// reports (20) and answers the adapter list (120) with the default scheduler type.
template <int Slot>
class FakeCollector : public qv_test::LoopbackPeer {
 public:
  // The startd's credential names the central manager as it was told.
  FakeCollector(const char* address, int port) : LoopbackPeer({address}), info_(port) {
    // The address and both handlers are set before start() is called, so no connection can meet a
    // half-filled command table.
    setListenHost(address);
    commandTable().set(20, "StartdInfo", &CommandDriver<Info20>::run);
    commandTable().set(120, "SendAllAdapters", &CommandDriver<Adapters120>::run);
  }
  // Listening stops in the destructor body, while info_ still exists, because the listener was
  // given a pointer to it.
  ~FakeCollector() override { stopListeners(10000); }
  const char* myName() override { return "FakeCollector"; }
  int start() { return startStreamConnectionThread(&info_); }
  int port() const { return info_.port(); }

 private:
  class Info20 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    // The content of the report does not matter here. One datum is read and the rest of the record
    // skipped, and the report counts only if both succeed, so one that breaks off early is left
    // out.
    void do_command() override {
      stream_->decode();
      datum d;
      status_ = stream_->route(d);
      if (status_) status_ = stream_->skiprecord();
      if (status_) collectorCounts[Slot].reports20++;
    }
  };
  class Adapters120 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      datum d;
      status_ = stream_->route(d);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      // The count rises before the answer is sent, so it tells how many requests arrived, whether
      // or not the answer got through.
      collectorCounts[Slot].adapters120++;
      status_ = qv_test::sendAdapterListAnswer(*stream_, 3, 0);
    }
  };

  InetListenInfo info_;
};

// The master names the alternate central manager: it gets the adapter list once, a report at
// once and the later ones, and the first collector hears no more. A name that cannot be read
// changes nothing.
TEST_F(MachineOrdersTest, ANewCentralManagerGetsTheAdaptersOnceAndEveryLaterReport) {
  // One claimed port below the ephemeral range for both addresses (see tests/common/FreePort.h).
  const int shared = qv_test::freePort();
  // Both collectors use one port number on different loopback addresses, because the configuration
  // has a single NEGOTIATOR_COLLECTOR_PORT for all central managers.
  FakeCollector<0> first("127.0.0.1", shared);
  ASSERT_EQ(first.start(), 0);
  FakeCollector<1> alternate("127.0.0.2", shared);
  ASSERT_EQ(alternate.start(), 0);
  // The alternate must be listed here, or the startd would ignore the order to change to it.
  // Polling at 1 with an update at every poll makes reports frequent enough to wait for.
  writeConfig("CENTRAL_MANAGER_LIST = localhost 127.0.0.2\nNEGOTIATOR_COLLECTOR_PORT = " +
              std::to_string(first.port()) + "\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n");
  startReady();
  CollectorCounts& a = collectorCounts[0];
  CollectorCounts& b = collectorCounts[1];
  ASSERT_TRUE(waitFor([&] { return a.adapters120.load() >= 1 && a.reports20.load() >= 1; })) << log();
  // Being listed is not enough to receive anything: until the order arrives, the alternate must
  // have heard nothing.
  EXPECT_EQ(b.adapters120.load() + b.reports20.load(), 0);

  Answers n;
  send({order(
           67,
           [](QvStream& st) {
             string s = "127.0.0.2";
             return st.route(s);
           },
           n)},
       n);
  EXPECT_TRUE(logHas("CM_NOTIFY: Received new central manager 127.0.0.2.")) << log();
  ASSERT_TRUE(waitFor([&] { return b.adapters120.load() >= 1 && b.reports20.load() >= 1; })) << log();
  // The totals of the first collector are taken only after the alternate has received both kinds
  // of message. From then on they must not move.
  int firstReports = a.reports20.load();
  int firstAdapters = a.adapters120.load();

  // A name that cannot be read leaves the alternate in place.
  send({bare(67, n)}, n);
  EXPECT_TRUE(logHas("CM_NOTIFY: Can't receive CM name from master.")) << log();
  // Waiting for two more reports proves that the alternate is still in use after the unreadable
  // name. It also gives a wrong report to the first collector time to show up before the totals
  // are compared.
  int seen = b.reports20.load();
  ASSERT_TRUE(waitFor([&] { return b.reports20.load() >= seen + 2; })) << log();
  EXPECT_EQ(b.adapters120.load(), 1);
  EXPECT_EQ(a.reports20.load(), firstReports);
  EXPECT_EQ(a.adapters120.load(), firstAdapters);
}

// Sends 82 with the given query flags and decodes the performance record that comes back.
class PerfQuery : public OutboundTransAction {
 public:
  PerfQuery(int flags, Answers* a) : OutboundTransAction(82, SOCKET_STREAM), flags_(flags), a_(a) {}
  void do_command() override {
    QueryParms* p = new QueryParms();
    p->get_ref("test");
    p->flags = flags_;
    stream_->encode();
    Element* e = p;
    // The request is closed as a complete record before the stream is turned round for decoding
    // the answer.
    status_ = stream_->route(e) && stream_->endofrecord(1);
    p->rel_ref("test");
    // Only QUERY_PERF is answered; waiting for anything else would wait for nothing.
    if (!status_ || !(flags_ & 0x80)) return;
    stream_->decode();
    StartdPerfData* d = new StartdPerfData();
    d->get_ref("test");
    Element* in = d;
    // The counts are read from d, so the decoded element must be that very object. They are copied
    // under the mutex of the Answers object, which the test also holds when it reads them.
    if (Element::route_decode(*stream_, in) && in == d) {
      MutexLock g(a_->mu);
      transactions = d->transactionCounts;
      jobs = d->jobCounts;
    }
    d->rel_ref("test");
  }
  int reInit(int) override { return 0; }
  // Counts the query as finished only if it is still queued, and wakes the waiting test while
  // holding the mutex. The queue state has to be asked before the base class handles the removal,
  // and the object is not used after that call.
  void dequeued() override {
    if (isQueued()) {
      MutexLock g(a_->mu);
      a_->finished++;
      a_->cv.signalAll();
    }
    OutboundTransAction::dequeued();
  }
  std::vector<int> transactions, jobs;

 private:
  int flags_;
  Answers* a_;
};

TEST_F(MachineOrdersTest, PerformanceDataOnlyForQueryPerf) {
  writeConfig("");
  startReady();
  Answers a;
  PerfQuery* plain = new PerfQuery(0x1, &a);
  // This extra reference keeps the query alive after send returns, so that its vectors can still
  // be read. The rel_ref further down gives it back.
  plain->get_ref("test");
  send({plain}, a);
  EXPECT_TRUE(logHas("DaemonInfoCommand: Query flag was not QUERY_PERF."));
  EXPECT_TRUE(logHas("DaemonInfoCommand: Transaction not performed."));
  EXPECT_TRUE(plain->transactions.empty()) << "no answer without QUERY_PERF";
  plain->rel_ref("test");

  PerfQuery* perf = new PerfQuery(0x80, &a);
  perf->get_ref("test");
  send({perf}, a);
  {
    MutexLock g(a.mu);
    ASSERT_EQ(perf->transactions.size(), 6u);
    // Six totals by final state, then running, pending, suspended and all current steps.
    ASSERT_EQ(perf->jobs.size(), 10u);
    // The earlier query without the flag counts as well, although it got no answer, so at least
    // two are expected. Other transactions may have come in too, hence no exact number.
    EXPECT_GE(perf->transactions[4], 2) << "the two queries came in";
    for (int n : perf->jobs) EXPECT_EQ(n, 0) << "no step ran";
  }
  perf->rel_ref("test");
}

}  // namespace
