// End to end: DaemonInfo (82) against the real schedd: the performance record's sixteen
// values in their order as jobs arrive, and a request of another kind that gets no answer.
#include <gtest/gtest.h>

#include "qvapi/model/PerfData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "schedd/testing/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

std::vector<int> daemonInfo(int port, int flags) { return FakeQueryClient(port).daemonInfo(flags); }

class ScheddDaemonInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.configure(&cm_, "");
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  void submit(int steps) {
    std::string host;
    int n = -1;
    ASSERT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, steps, 1);
    ArrivalScript script;
    script.files = {"exe"};
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    job->rel_ref("test");
    EXPECT_TRUE(cm_.awaitNumber(7, ++jobs_)) << run_.log();
  }

  FakeCentralManager cm_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  int jobs_ = 0;
};

TEST_F(ScheddDaemonInfo, ValuesFollowTheArrivingStepsInTheirOrder) {
  const int kPerf = 0x80;
  std::vector<int> empty = daemonInfo(run_.stream, kPerf);
  ASSERT_EQ(empty.size(), 16u) << run_.log();
  for (int n = 1; n <= 10; n++) EXPECT_EQ(empty[n - 1], 0) << "value " << n;

  submit(1);
  std::vector<int> one = daemonInfo(run_.stream, kPerf);
  ASSERT_EQ(one.size(), 16u) << run_.log();
  submit(2);
  std::vector<int> v = daemonInfo(run_.stream, kPerf);
  ASSERT_EQ(v.size(), 16u) << run_.log();
  EXPECT_EQ(v[5] - one[5], 2) << "the total grows by the second job's two steps";

  // value: 1 idle, 2 pending, 3 starting, 4 running, 5 steps in the tree, 6 total, 7-10 the
  // completed, removed, vacated and rejected reports.
  const int want[10] = {3, 0, 0, 0, 3, 3, 0, 0, 0, 0};
  for (int n = 1; n <= 10; n++) EXPECT_EQ(v[n - 1], want[n - 1]) << "value " << n;
  // 11-16: connections, failed connections, outbound, failed outbound, inbound, failed
  // inbound. Seven connections came in, one transaction each: two GetJobid, two JobArrived
  // and three DaemonInfo.
  EXPECT_EQ(v[10], 7) << "connections";
  EXPECT_EQ(v[11], 0) << "failed connections";
  EXPECT_EQ(v[13], 0) << "failed outbound";
  EXPECT_EQ(v[14], 7) << "inbound transactions";
  EXPECT_EQ(v[15], 0) << "failed inbound";
}

TEST_F(ScheddDaemonInfo, RequestOfAnotherKindGetsNoAnswer) {
  EXPECT_TRUE(daemonInfo(run_.stream, 0x1).empty());
  EXPECT_TRUE(run_.awaitLog("DAEMON_INFO: Request for unknown data type.")) << run_.log();
  // The schedd goes on answering.
  EXPECT_EQ(daemonInfo(run_.stream, 0x80).size(), 16u) << run_.log();
}

}  // namespace
