// The class query (119), run on a socket pair with an authenticated identity, over machines
// and class limits of the test's own.
#include "cm/core/CmQueryClasses.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmUserCmdSource.h"
#include "lib/Vector.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// A model of the test's machines and nothing else.
class MachinesSource : public CmUserCmdSource {
 public:
  // Gives back the one reference add() took on each machine, so a source must outlive the queries
  // that run on it.
  ~MachinesSource() override {
    for (QvMachine* m : machines_) m->rel_ref("test");
  }
  // A machine that has reported, in startd state state, with maxStarters and inUse starters
  // and its run classes (name, slots, booked).
  cmMachine* add(const char* name, const char* state, int maxStarters, int inUse,
                 const std::vector<RunClassRec>& classes, bool reported = true) {
    auto* m = new cmMachine();
    m->get_ref("test");
    m->setName(name);
    m->set_startd_state(state);
    m->set_starters(maxStarters, inUse);
    m->run_classes = classes;
    // Without this flag the machine counts as never having reported, which the "silent" machine of
    // a later test relies on.
    if (reported) m->setFlag(cmMachine::SCHEDD_SEEN);
    machines_.push_back(m);
    return m;
  }
  std::vector<Step*> allSteps() override { return {}; }
  Step* findStep(const string&) override { return nullptr; }
  bool jobSteps(const string&, std::vector<Step*>&) override { return false; }
  bool scheddSteps(const string&, std::vector<Step*>&) override { return false; }
  // Takes one more reference per machine for the caller, besides the one add() holds. A caller
  // that releases each entry it was handed therefore leaves the machines alive for the next query.
  std::vector<QvMachine*> machines() override {
    for (QvMachine* m : machines_) m->get_ref("test");
    return machines_;
  }
  bool isScheddMachine(const string&) override { return false; }
  Context* clusterRecord() override { return nullptr; }
  int schedulerType() override { return 3; }
  // The lock is only counted. serve() expects the count back at 0, so a lock left held by some
  // path of the command fails the test that ran it.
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
  std::vector<QvMachine*> machines_;
};

RunClassRec runClass(const char* name, int slots, int used) {
  RunClassRec r;
  r.name = name;
  r.max = slots;
  r.used = used;
  return r;
}

// What the answer tells of one class, summed over the machines. In the cases below, constraints
// has 0x1 where idle starters are fewer than the free slots, 0x2 where the starters are fewer than
// the class's slots, and 0x4 where the class limit leaves nothing free.
struct ClassRow {
  int maximum, free, constraints;
  bool operator==(const ClassRow& o) const {
    return maximum == o.maximum && free == o.free && constraints == o.constraints;
  }
};
using Answer = std::map<std::string, ClassRow>;

class QueryClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CmUserCmdSource::TEST_install(&source_);
    // The limits come from limits_ at the time of the query, so a test may fill the map after
    // SetUp. A class without an entry returns false and leaves both numbers untouched, which means
    // it has no limit.
    QueryClassesInboundTransaction::TEST_setClassLimits([this](const string& name, int& maxRunning, int& running) {
      auto it = limits_.find(name.c_str());
      if (it == limits_.end()) return false;
      maxRunning = it->second.first;
      running = it->second.second;
      return true;
    });
  }
  void TearDown() override {
    // The hook captures this fixture and the installed source is a member of it, so both are taken
    // out before the fixture is destroyed.
    QueryClassesInboundTransaction::TEST_setClassLimits(nullptr);
    CmUserCmdSource::TEST_install(nullptr);
  }

  // Runs one class query on server, whose request is already written, to its end.
  void serve(NetRecordStream& server, unsigned word) {
    server.setControlWord(word);
    auto* cmd = new QueryClassesInboundTransaction(server, nullptr);
    // This reference keeps the command alive through reExecute() until the release below.
    cmd->get_ref("test");
    // The thread may come out of the command with thread control it did not have before. It is
    // given up only in that case, so a caller that had control keeps it.
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
    EXPECT_EQ(0, source_.locked);
  }

  // Sends a class query with flags and classes as the test's user; the answer by class name,
  // its names in answer order, and the ending integer.
  Answer ask(int flags, const std::vector<string>& classes, std::vector<std::string>* order = nullptr,
             int* ending = nullptr) {
    // Both ends are used by this one thread in turn: the request is written in full, the command
    // runs to its end, and only then is the answer read. This works because the socket buffers
    // hold the small records in between.
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    auto policy = std::make_shared<SecurityPolicy>();
    PeerMachine peer;
    peer.name = "h1";
    peer.index = 0;
    server.setIdentity(std::make_shared<Identity>(getuid(), getgid(), peer, "127.0.0.1", Transport::Tcp, policy));
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::QueryClasses);
    auto* p = new QueryParms;
    p->get_ref("test");
    p->flags = flags;
    p->lists[QueryParms::CLASSES] = classes;
    struct passwd* pw = getpwuid(getuid());
    // A user id without a password entry sends an empty name.
    p->setUserName(pw != nullptr ? pw->pw_name : "");
    {
      // The route word holds only inside this block, for the encoding of the request. It must be
      // the word the server is given in serve(), or the two sides would disagree on what is
      // routed.
      RouteWordScope scope(client, word);
      Element* e = p;
      EXPECT_TRUE(client.route(e));
    }
    p->rel_ref("test");
    EXPECT_TRUE(client.endofrecord(1));
    serve(server, word);
    client.decode();
    Vector<string> names;
    Vector<int> maximum, free, constraints;
    // The vectors must be read in the order they are sent: names, maximum, free, constraints. The
    // ending integer follows them.
    EXPECT_TRUE(names.route(client) && maximum.route(client) && free.route(client) && constraints.route(client));
    const ElementPtr end = Element::route_decode(client);
    EXPECT_TRUE(end != nullptr && end->type() == QV_INTEGER);
    if (end != nullptr) {
      // Stays -1 when the element cannot be read as an integer, so a failed conversion does not
      // look like an ending of 0.
      int v = -1;
      end->to_int(v);
      if (ending != nullptr) *ending = v;
    }
    Answer out;
    EXPECT_EQ(names.size(), maximum.size());
    EXPECT_EQ(names.size(), free.size());
    EXPECT_EQ(names.size(), constraints.size());
    // Bounded by the shortest vector: the size checks above do not stop the function, and unequal
    // vectors must not be indexed past their end.
    for (int i = 0; i < names.size() && i < free.size() && i < maximum.size() && i < constraints.size(); i++) {
      // A class sent twice would keep only its last row here but appear twice in order, so a test
      // that checks order also checks that classes are merged.
      out[names[i].c_str()] = ClassRow{maximum[i], free[i], constraints[i]};
      if (order != nullptr) order->push_back(names[i].c_str());
    }
    return out;
  }

  MachinesSource source_;
  std::map<std::string, std::pair<int, int>> limits_;
};

// One class on one machine per case. In the first, 4 slots on 2 starters give a maximum of 2; 3
// slots and 1 starter are idle, so 1 is free. Without a starter limit, 3 slots less 1 booked leave
// 2. With 5 booked on 2 slots the free count is 0, not -3. Draining, suspended and flushed
// machines keep their maximum but offer nothing free.
TEST_F(QueryClassesTest, SlotsAndTheirLimitsPerMachine) {
  struct Case {
    const char* why;
    const char* state;
    int maxStarters, inUse;
    RunClassRec cls;
    ClassRow want;
  } cases[] = {
      {"four slots, two starters, one in use", "Idle", 2, 1, runClass("A", 4, 1), {2, 1, 0x3}},
      {"the same machine draining", "Drain", 2, 1, runClass("A", 4, 1), {2, 0, 0x3}},
      {"suspended", "Suspend", 4, 0, runClass("A", 2, 0), {2, 0, 0}},
      {"flushed", "Flush", 4, 0, runClass("A", 2, 0), {2, 0, 0}},
      {"every starter in use", "Busy", 2, 2, runClass("A", 2, 1), {2, 0, 0x1}},
      {"no starter limit", "Idle", -1, 5, runClass("A", 3, 1), {3, 2, 0}},
      {"starters below the free slots", "Running", 3, 2, runClass("A", 3, 0), {3, 1, 0x1}},
      {"more booked than slots", "Idle", 8, 0, runClass("A", 2, 5), {2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A source of its own for each case, since machines left from an earlier case would add to the
    // sums.
    MachinesSource fresh;
    CmUserCmdSource::TEST_install(&fresh);
    fresh.add("m1", c.state, c.maxStarters, c.inUse, {c.cls});
    Answer a = ask(QueryParms::QUERY_ALL, {});
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(c.want.maximum, a["A"].maximum);
    EXPECT_EQ(c.want.free, a["A"].free);
    EXPECT_EQ(c.want.constraints, a["A"].constraints);
    // The fixture's source goes back in before fresh is destroyed at the end of the pass.
    CmUserCmdSource::TEST_install(&source_);
  }
}

// Only m1 and m2 count. For small that is 2 + 2 slots and 1 + 2 free, hence 4 and 3; a machine
// that is down, one that has not reported and one without classes add nothing. Classes are listed
// in the order they are first met, not by name.
TEST_F(QueryClassesTest, SumsOverMachinesAndSkipsThoseThatCannotCount) {
  source_.add("m1", "Idle", 4, 1, {runClass("small", 2, 1), runClass("big", 1, 0)});
  source_.add("m2", "Running", 4, 0, {runClass("small", 2, 0)});
  source_.add("down", "Down", 4, 0, {runClass("small", 2, 0)});
  source_.add("silent", "Idle", 4, 0, {runClass("small", 2, 0)}, false);
  source_.add("noclasses", "Idle", 4, 0, {});
  std::vector<std::string> order;
  int ending = -1;
  Answer a = ask(QueryParms::QUERY_ALL, {}, &order, &ending);
  EXPECT_EQ((std::vector<std::string>{"small", "big"}), order);
  EXPECT_EQ((ClassRow{4, 3, 0}), a["small"]);
  EXPECT_EQ((ClassRow{1, 1, 0}), a["big"]);
  EXPECT_EQ(0, ending);
}

TEST_F(QueryClassesTest, SlotSumsPastTheLargestIntStopThere) {
  // Unlimited starters: each machine offers its class's slots in full.
  source_.add("m1", "Idle", -1, 0, {runClass("wide", INT_MAX - 5, 0)});
  // The sum would now be 5 past INT_MAX, so it has to stop at INT_MAX instead of wrapping to a
  // negative number.
  source_.add("m2", "Idle", -1, 0, {runClass("wide", 10, 0)});
  // Adds the largest value to a sum already at its top, which must stay there.
  source_.add("m3", "Idle", -1, 0, {runClass("wide", INT_MAX, 0)});
  Answer a = ask(QueryParms::QUERY_ALL, {});
  EXPECT_EQ(INT_MAX, a["wide"].maximum);
  EXPECT_EQ(INT_MAX, a["wide"].free);
}

TEST_F(QueryClassesTest, TheClassLimitOfRunningStepsHoldsFreeSlotsDown) {
  source_.add("m1", "Idle", 8, 0, {runClass("zero", 2, 0), runClass("full", 2, 1), runClass("room", 2, 0)});
  source_.add("m2", "Idle", 8, 0, {runClass("zero", 1, 0)});
  // A limit of 0 means no step may run, unlike a missing entry, which means no limit.
  limits_["zero"] = {0, 0};
  limits_["full"] = {1, 1};
  // 5 allowed less 1 running leaves room for 4 more, above the 2 free slots, so this limit changes
  // nothing.
  limits_["room"] = {5, 1};
  // Must be in place before the query runs, as it counts the lines logged from here on.
  element_test::LogCapture log(D_ALWAYS);
  Answer a = ask(QueryParms::QUERY_ALL, {});
  // Logged on every machine the limit holds down.
  EXPECT_EQ(2, log.count("QueryClasses: class zero: steps_running: 0 ; max_steps_running: 0\n"));
  EXPECT_EQ(1, log.count("QueryClasses: class full: steps_running: 1 ; max_steps_running: 1\n"));
  EXPECT_EQ(0, log.count("QueryClasses: class room:"));
  // The limit touches only the free count: the maximum is still 2 + 1 slots over both machines.
  EXPECT_EQ((ClassRow{3, 0, 0x4}), a["zero"]);
  EXPECT_EQ((ClassRow{2, 0, 0x4}), a["full"]);
  EXPECT_EQ((ClassRow{2, 2, 0}), a["room"]);
}

// The class list is used only when the request's flags carry the listed-classes bit; the list
// alone has no effect.
TEST_F(QueryClassesTest, TheListedClassesOnly) {
  source_.add("m1", "Idle", 8, 0, {runClass("a", 2, 0), runClass("b", 3, 0)});
  std::vector<std::string> order;
  Answer a = ask(QueryClassesInboundTransaction::kListedClasses, {"b"}, &order);
  EXPECT_EQ(std::vector<std::string>{"b"}, order);
  EXPECT_EQ((ClassRow{3, 3, 0}), a["b"]);
  // Without the class bit the list does not narrow the answer.
  order.clear();
  ask(QueryParms::QUERY_ALL, {"b"}, &order);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), order);
}

// A request that is no parameter object is logged and answered with the ending integer alone;
// a peer that is gone before the answer leaves the negotiator answering the next query.
TEST_F(QueryClassesTest, ABrokenRequestOrAPeerThatLeftDoesNotStopTheNextQuery) {
  source_.add("m1", "Idle", 4, 0, {runClass("small", 2, 0)});
  const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::QueryClasses);
  auto identity = [](NetRecordStream& server) {
    PeerMachine peer;
    peer.name = "h1";
    peer.index = 0;
    server.setIdentity(std::make_shared<Identity>(getuid(), getgid(), peer, "127.0.0.1", Transport::Tcp,
                                                  std::make_shared<SecurityPolicy>()));
  };
  {
    element_test::LogCapture log(D_ALWAYS);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    identity(server);
    {
      RouteWordScope scope(client, word);
      // A plain string goes where the request object belongs, in a well-formed record, so it is
      // the decoding of the object that fails and not the stream.
      string junk("not a request");
      ASSERT_TRUE(client.route(junk));
    }
    ASSERT_TRUE(client.endofrecord(1));
    serve(server, word);
    EXPECT_EQ(1, log.count("Error found processing Query classes command"));
    client.decode();
    // Read straight after decode(), without the four vectors: had the command sent them, the first
    // element here would not be the integer.
    const ElementPtr end = Element::route_decode(client);
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(QV_INTEGER, end->type()) << "the ending integer comes first, no class vector";
  }
  {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    identity(server);
    {
      NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
      auto* p = new QueryParms;
      p->get_ref("test");
      p->flags = QueryParms::QUERY_ALL;
      {
        RouteWordScope scope(client, word);
        Element* e = p;
        ASSERT_TRUE(client.route(e));
      }
      p->rel_ref("test");
      ASSERT_TRUE(client.endofrecord(1));
    }  // the peer hangs up before the answer
    // The request is still in the socket's buffer after the peer closed, so the command reads it
    // as usual and meets the closed connection only when it answers. serve() also checks that the
    // queues' lock was given back on this path.
    serve(server, word);
  }
  // A full query on a new socket pair shows that neither failure left anything behind: 2 slots
  // under 4 idle starters, all free.
  EXPECT_EQ((ClassRow{2, 2, 0}), ask(QueryParms::QUERY_ALL, {})["small"]);
}

}  // namespace
