// The cluster query (18), run on a socket pair with an authenticated identity, against a
// model whose cluster record is a test's.
#include "cm/CmQueryMachines.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/CmUserCmdSource.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/element/Factory.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetRecordStream.h"

namespace {

// A model with a cluster record and nothing else.
class ClusterSource : public CmUserCmdSource {
 public:
  explicit ClusterSource(Context* record) : record_(record) {}
  std::vector<Step*> allSteps() override { return {}; }
  Step* findStep(const string&) override { return nullptr; }
  bool jobSteps(const string&, std::vector<Step*>&) override { return false; }
  bool scheddSteps(const string&, std::vector<Step*>&) override { return false; }
  std::vector<QvMachine*> machines() override { return {}; }
  bool isScheddMachine(const string&) override { return false; }
  Context* clusterRecord() override { return record_; }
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

 private:
  Context* record_;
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

  // Sends a cluster query with flags as user uid and runs the command on it; returns the
  // records of the answer (referenced) and sets ending to its ending integer.
  std::vector<QvCluster*> query(int flags, int* ending) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    auto policy = std::make_shared<SecurityPolicy>();
    PeerMachine peer;
    peer.name = "h1";
    peer.index = 0;
    server.setIdentity(std::make_shared<Identity>(getuid(), getgid(), peer, "127.0.0.1", Transport::Tcp, policy));
    const unsigned word = 0x13000000u | 18u;
    auto* p = new QueryParms;
    p->get_ref("test");
    p->flags = flags;
    struct passwd* pw = getpwuid(getuid());
    p->setUserName(pw != nullptr ? pw->pw_name : "");
    {
      RouteWordScope scope(client, word);
      Element* e = p;
      EXPECT_TRUE(client.route(e));
      EXPECT_TRUE(client.endofrecord(1));
    }
    p->rel_ref("test");
    server.setControlWord(word);
    auto* cmd = new QueryClusters(server, nullptr);
    cmd->get_ref("test");
    cmd->reExecute();
    cmd->rel_ref("test");
    client.decode();
    std::vector<QvCluster*> records;
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(client, e) || e == nullptr) {
        ADD_FAILURE() << "the answer ended early";
        break;
      }
      if (e->type() == QV_INTEGER) {
        e->to_int(*ending);
        e->deallocate();
        break;
      }
      auto* c = dynamic_cast<QvCluster*>(e);
      EXPECT_NE(nullptr, c);
      if (c != nullptr) {
        c->get_ref("test");
        records.push_back(c);
      }
    }
    return records;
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

TEST_F(QueryClustersTest, WithoutTheAllBitOnlyTheEndingIntegerComes) {
  int ending = -1;
  std::vector<QvCluster*> records = query(0x40, &ending);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(0, ending);
}

}  // namespace
