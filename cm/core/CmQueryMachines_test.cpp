// The cluster (18), machine (32) and active-schedd (14) queries, run on a socket pair with an
// authenticated identity, against a model whose cluster record and machines are a test's.
#include "cm/core/CmQueryMachines.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/CmUserCmdSource.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/Factory.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// A model with a cluster record, the machines a test adds and nothing else.
class ClusterSource : public CmUserCmdSource {
 public:
  explicit ClusterSource(Context* record) : record_(record) {}
  ~ClusterSource() override {
    for (QvMachine* m : machines_) m->rel_ref("test");
  }
  // Adds a machine (the source keeps a reference) whose schedd is in state scheddState.
  QvMachine* add(const char* name, int scheddState) {
    auto* m = new QvMachine(name);
    m->get_ref("test");
    m->set_schedd_state(scheddState);
    machines_.push_back(m);
    return m;
  }
  std::vector<Step*> allSteps() override { return {}; }
  Step* findStep(const string&) override { return nullptr; }
  bool jobSteps(const string&, std::vector<Step*>&) override { return false; }
  bool scheddSteps(const string&, std::vector<Step*>&) override { return false; }
  // Referenced copies, as the negotiator's model gives them.
  std::vector<QvMachine*> machines() override {
    for (QvMachine* m : machines_) m->get_ref("test");
    return machines_;
  }
  bool isScheddMachine(const string&) override { return false; }
  Context* clusterRecord() override { return record_; }
  std::vector<int64_t> floatingAvailable() override { return floating; }
  int schedulerType() override { return 3; }
  void lockQueues(const char*) override {}
  void unlockQueues(const char*) override {}
  void terminate(Step*, const string&) override {}
  void dequeue(Step*) override {}
  void requeue(Step*) override {}
  void replace(Step*) override {}
  void sendJobFlags(Step*) override {}
  void sendJobPrio(Step*) override {}
  void sendNotRun(Step*) override {}
  void wantCycle() override {}
  void tapCycle() override {}

  // What the model has left of each floating resource.
  std::vector<int64_t> floating;

 private:
  Context* record_;
  std::vector<QvMachine*> machines_;
};

class QueryClustersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHost_ = OfficialHostname();
    setOfficialHostname("cm2.example.com");
    record_ = dynamic_cast<QvCluster*>(Factory::allocate(QV_QvCluster));
    ASSERT_NE(nullptr, record_);
    record_->get_ref("test");
    source_ = std::make_unique<ClusterSource>(record_);
    CmUserCmdSource::TEST_install(source_.get());
  }
  void TearDown() override {
    CmUserCmdSource::TEST_install(nullptr);
    if (record_ != nullptr) record_->rel_ref("test");
    setOfficialHostname(savedHost_.c_str());
  }

  // Sends a query of class C as transaction number with flags and hosts as the test's user
  // and runs the command on it; returns the elements of the answer (decoded, each freeing itself)
  // and sets ending to its ending integer. A null parms sends an empty record.
  template <class C>
  std::vector<ElementPtr> ask(unsigned number, int flags, const std::vector<string>& hosts, int* ending,
                              bool parms = true) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    auto policy = std::make_shared<SecurityPolicy>();
    PeerMachine peer;
    peer.name = "h1";
    peer.index = 0;
    server.setIdentity(std::make_shared<Identity>(getuid(), getgid(), peer, "127.0.0.1", Transport::Tcp, policy));
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, static_cast<tx::TransactionNumber>(number));
    if (parms) {
      auto* p = new QueryParms;
      p->get_ref("test");
      p->flags = flags;
      p->lists[QueryParms::HOSTS] = hosts;
      struct passwd* pw = getpwuid(getuid());
      p->setUserName(pw != nullptr ? pw->pw_name : "");
      RouteWordScope scope(client, word);
      Element* e = p;
      EXPECT_TRUE(client.route(e));
      p->rel_ref("test");
    }
    EXPECT_TRUE(client.endofrecord(1));
    server.setControlWord(word);
    auto* cmd = new C(server, nullptr);
    cmd->get_ref("test");
    // The serving loop gives the thread control back after a transaction; so does this.
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
    client.decode();
    std::vector<ElementPtr> answer;
    for (;;) {
      ElementPtr e = Element::route_decode(client);
      if (e == nullptr) {
        ADD_FAILURE() << "the answer ended early";
        break;
      }
      if (e->type() == QV_INTEGER) {
        e->to_int(*ending);
        break;
      }
      answer.push_back(std::move(e));
    }
    return answer;
  }
  // Sends a cluster query with flags; returns the records of the answer (referenced).
  std::vector<QvCluster*> query(int flags, int* ending) {
    std::vector<QvCluster*> records;
    for (ElementPtr& e : ask<QueryClusters>(18, flags, {}, ending)) {
      QvCluster* c = element_cast<QvCluster>(e).release();
      EXPECT_NE(nullptr, c);
      if (c != nullptr) {
        c->get_ref("test");
        records.push_back(c);
      }
    }
    return records;
  }
  // The names of machine records, or of string elements, in an answer.
  static std::vector<std::string> names(const std::vector<ElementPtr>& answer) {
    std::vector<std::string> out;
    for (const ElementPtr& e : answer) {
      if (auto* m = dynamic_cast<QvMachine*>(e.get())) {
        out.push_back(m->name().c_str());
      } else {
        string text;
        e->to_string(text);
        out.push_back(text.c_str());
      }
    }
    return out;
  }

  std::string savedHost_;
  QvCluster* record_ = nullptr;
  std::unique_ptr<ClusterSource> source_;
};

// A command compares the record's active central manager with the configured one to tell
// that an alternate serves: the negotiator names its own machine in every answer, also after
// another machine served before it.
TEST_F(QueryClustersTest, TheAnswerNamesThisMachineAsTheActiveCentralManager) {
  record_->set_active_central_manager("cm1.example.com");
  int ending = -1;
  std::vector<QvCluster*> records = query(QueryParms::QUERY_ALL, &ending);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("cm2.example.com", std::string(records[0]->active_central_manager().c_str()));
  EXPECT_EQ(0, ending);
  for (QvCluster* c : records) c->rel_ref("test");
}

// The record carries the negotiator's amounts left of its floating resources, not what an
// earlier answer or the configuration put there.
TEST_F(QueryClustersTest, TheAnswerCarriesWhatIsLeftOfEachFloatingResource) {
  record_->set_floating_available({10, 4});
  source_->floating = {3, 0};
  int ending = -1;
  std::vector<QvCluster*> records = query(QueryParms::QUERY_ALL, &ending);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ((std::vector<int64_t>{3, 0}), records[0]->floating_available());
  EXPECT_EQ(0, ending);
  for (QvCluster* c : records) c->rel_ref("test");
}

TEST_F(QueryClustersTest, WithoutTheAllBitOnlyTheEndingIntegerComes) {
  int ending = -1;
  std::vector<QvCluster*> records = query(0x40, &ending);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(0, ending);
}

// Which machines a machine query (32) answers with: the all bit every one, the hosts bit only
// those named (none for an empty list), neither bit none; the ending integer follows always.
struct MachinesCase {
  const char* what;
  int flags;
  std::vector<string> hosts;
  std::vector<std::string> expect;
};
void PrintTo(const MachinesCase& k, std::ostream* os) { *os << k.what; }

class QueryMachinesTest : public QueryClustersTest, public ::testing::WithParamInterface<MachinesCase> {};

TEST_P(QueryMachinesTest, TheBitsAndTheHostListChooseTheMachines) {
  const MachinesCase& k = GetParam();
  source_->add("m1", 0);
  source_->add("m2", 7);
  source_->add("m3", 0);
  int ending = -1;
  EXPECT_EQ(names(ask<QueryMachines>(32, k.flags, k.hosts, &ending)), k.expect);
  EXPECT_EQ(0, ending) << "the test user is no administrator";
}

INSTANTIATE_TEST_SUITE_P(
    Selection, QueryMachinesTest,
    ::testing::Values(MachinesCase{"AllBitSendsEveryMachine", QueryParms::QUERY_ALL, {}, {"m1", "m2", "m3"}},
                      MachinesCase{"HostsBitSendsTheNamedOnes", 0x40, {"m3", "m2"}, {"m2", "m3"}},
                      MachinesCase{"HostsBitWithAnEmptyListSendsNone", 0x40, {}, {}},
                      MachinesCase{"NeitherBitSendsNone", 0x8, {"m1"}, {}}),
    [](const ::testing::TestParamInfo<MachinesCase>& i) { return std::string(i.param.what); });

// The master's question (14) lists only machines whose schedd state is 0 (running).
TEST_F(QueryClustersTest, ActiveScheddsAreThoseInStateZero) {
  source_->add("m1", 0);
  source_->add("m2", 7);
  source_->add("m3", 0);
  int ending = -1;
  EXPECT_EQ(names(ask<GetActiveScheddsInboundTransaction>(14, 0, {}, &ending, false)),
            (std::vector<std::string>{"m1", "m3"}));
}

// The purge tool reads two things of each machine in the machine query's answer: whether its
// schedd is fenced and which steps run there.
TEST_F(QueryClustersTest, MachinesCarryTheScheddFenceAndTheirSteps) {
  const struct {
    const char* name;
    int fenced;
    std::vector<std::string> steps;
  } cases[] = {
      {"fenced.example.com", 1, {}},
      {"open.example.com", 0, {"fenced.example.com.5.0", "open.example.com.2.1"}},
  };
  for (const auto& k : cases) {
    QvMachine* m = source_->add(k.name, 0);
    m->set_schedd_fenced(k.fenced);
    auto* list = static_cast<ArrayElement*>(Element::allocate_array(QV_STRING));
    for (const std::string& s : k.steps) list->appendValue(s.c_str());
    m->set_step_list(list);
    list->deallocate();
  }
  int ending = -1;
  std::vector<ElementPtr> answer = ask<QueryMachines>(32, 1, {}, &ending);
  ASSERT_EQ(answer.size(), 2u);
  for (size_t i = 0; i < answer.size(); i++) {
    auto* m = dynamic_cast<QvMachine*>(answer[i].get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name().c_str(), std::string(cases[i].name));
    EXPECT_EQ(m->scheddFenced(), cases[i].fenced) << cases[i].name;
    std::vector<std::string> steps;
    for (const string& s : m->steps()) steps.push_back(s.c_str());
    EXPECT_EQ(steps, cases[i].steps) << cases[i].name;
  }
}

// A command learns from the answer which windows the negotiator has booked: the windows in
// use on each switch adapter and whether a step holds it not shared.
TEST_F(QueryClustersTest, SwitchAdaptersCarryTheWindowsBookedOnThem) {
  QvMachine* m = source_->add("m1", 0);
  auto* sn0 = new QvSwitchAdapter(string("sn0"), string("qvswitch"));
  sn0->windowIds().setWindows({0, 1, 2, 3, 4});
  m->addAdapter(sn0);
  AdapterReq req;
  req.network = "sn0";
  req.instances = 2;
  req.sharing = AdapterReq::NOT_SHARED;
  QvError* why = nullptr;
  QvAdapterUsage* u = sn0->book(req, 1, 0, &why);
  ASSERT_NE(u, nullptr);
  delete why;
  int ending = -1;
  std::vector<ElementPtr> answer = ask<QueryMachines>(32, 1, {}, &ending);
  ASSERT_EQ(answer.size(), 1u);
  auto* back = dynamic_cast<QvMachine*>(answer[0].get());
  ASSERT_NE(back, nullptr);
  auto* sent = dynamic_cast<QvSwitchAdapter*>(back->get_adapter("sn0"));
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->usedWindows(QvAdapter::NOW, 0), 0) << "the receiver booked nothing";
  EXPECT_EQ(sent->windowsInUse(), 2);
  EXPECT_EQ(sent->freeWindowsNow(), 3);
  EXPECT_TRUE(sent->notSharedInUse());
  answer.clear();
  // Given back, the windows are free in the next answer.
  EXPECT_EQ(sn0->unbook(u), 0);
  u->rel_ref("test");
  answer = ask<QueryMachines>(32, 1, {}, &ending);
  ASSERT_EQ(answer.size(), 1u);
  sent = dynamic_cast<QvSwitchAdapter*>(static_cast<QvMachine*>(answer[0].get())->get_adapter("sn0"));
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->windowsInUse(), 0);
  EXPECT_EQ(sent->freeWindowsNow(), 5);
  EXPECT_FALSE(sent->notSharedInUse());
}

}  // namespace
