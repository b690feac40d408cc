// End to end, on the bytes: what the real Qorva_schedd writes to the central manager for
// JobNew and SendAllJobs, walked as XDR rather than decoded, so an attribute the decoder
// would drop or a stray word after the job list shows up.
#include <gtest/gtest.h>

#include <algorithm>

#include "qvapi/files/JobQueue.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/testing/ScheddWireWalk.h"

using namespace schedd_test;

namespace {

// The route word jobs travel under to the central manager, and the job queue's cluster-file
// flags, which only the job queue keeps.
constexpr unsigned kCmJobWord = routeWord(kOriginSchedd, kOriginNegotiator, tx::SendAllJobs);
constexpr int kClusterFileFlags = 22022;
constexpr int kSubmittingCredential = 6002;

// The job in bytes decoded and routed again under kCmJobWord: equal to bytes exactly when
// they are what that route word yields for the job they hold. Empty when no job decodes.
std::string reroutedJob(const std::string& bytes, std::string* id = nullptr) {
  MemoryStream m(bytes.data(), static_cast<int>(bytes.size()));
  m.decode();
  RouteWordScope scope(m, kCmJobWord);
  ElementPtr e = Element::route_decode(m);
  Job* job = element_cast<Job>(e).release();
  if (job == nullptr) return std::string();
  job->get_ref("reroutedJob");
  if (id != nullptr) *id = job->id().c_str();
  std::string out = encodedUnder(job, kCmJobWord);
  job->rel_ref("reroutedJob");
  return out;
}

// SendAllJobs as the central manager sends it, with the answer read off the socket: the
// record's bytes, and whether a whole record (its last fragment) arrived.
struct RawJobList {
  bool whole = false;
  std::string bytes;
};

RawJobList rawSendAllJobs(int port) {
  RawJobList out;
  converse(port, 25, [&](QvStream& s) {
    // Turning to read sends the pending control word. Nothing has been read on this
    // connection yet, so the socket holds the whole answer.
    s.decode();
    auto* net = dynamic_cast<NetStream*>(&s);
    if (net == nullptr) return 0;
    out.whole = readSocketRecord(net->fileDesc(), out.bytes);
    return 1;
  });
  return out;
}

int oneIntAnswer(int port, int number) {
  int answer = -99;
  converse(port, number, [&](QvStream& s) {
    s.encode();
    if (!s.endofrecord(1)) return 0;
    return recv_ack(s, answer);
  });
  return answer;
}

std::vector<int> without(std::vector<int> specs, int spec) {
  specs.erase(std::remove(specs.begin(), specs.end(), spec), specs.end());
  return specs;
}

class ScheddWire : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.configure(&cm_, "");
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
    QmJob* probe = arrivingJob("localhost", 1, 1, 1);
    jobSubType_ = probe->sub_type();
    probe->rel_ref("test");
  }
  std::string submitOne(int steps) {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n)) << run_.log();
    QmJob* job = arrivingJob("localhost", n, steps, 1);
    ArrivalScript script;
    script.files = {"x"};
    int before = ScheddRunner::countIn(run_.log(), "transaction JobArrived (34) ended");
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    EXPECT_TRUE(run_.awaitLog("transaction JobArrived (34) ended", before + 1)) << run_.log();
    job->rel_ref("test");
    return "localhost." + std::to_string(n);
  }
  // After the program stopped: the attribute numbers of the job records in its job queue.
  std::vector<std::vector<int>> storedJobSpecs() {
    std::vector<std::vector<int>> out;
    JobQueue q(run_.spool("job_queue").c_str());
    static_cast<KeyedQueue&>(q).store().scan("J:", [&](const std::string&, const std::string& v) {
      WireWalk w = walkWire(v);
      EXPECT_TRUE(w.ok);
      if (w.contexts.size() == 1) out.push_back(w.contexts[0].specs);
    });
    return out;
  }

  FakeCentralManager cm_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  int jobSubType_ = -1;
};

TEST_F(ScheddWire, JobNewCarriesTheJobWithoutTheJobQueuesOwnAttributeThenTheIntegerNine) {
  ASSERT_TRUE(cm_.awaitNumber(22)) << run_.log();
  std::string id = submitOne(2);
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  std::string wire;
  for (const CmRecord& c : cm_.records())
    if (c.number == 7) wire = c.wire;

  WireWalk w = walkWire(wire);
  ASSERT_TRUE(w.ok) << "the record is not well-formed XDR of elements";
  ASSERT_EQ(w.contexts.size(), 1u) << "one job";
  const WireContext& job = w.contexts[0];
  EXPECT_EQ(job.subType, jobSubType_);
  EXPECT_EQ(job.begin, 0u) << "the job comes first";
  EXPECT_FALSE(job.has(kClusterFileFlags));
  EXPECT_EQ(w.tail, (std::vector<int>{QV_INTEGER, 9})) << "then the integer element 9 ends the record";

  std::string jobBytes = wire.substr(job.begin, job.end - job.begin);
  std::string decodedId;
  EXPECT_EQ(reroutedJob(jobBytes, &decodedId), jobBytes) << "routed as the central manager's jobs are";
  EXPECT_EQ(decodedId, id);

  // The job queue keeps the same job with the flags. Apart from them the attributes agree,
  // but for the submitting credential, which the schedd gives the job after storing it.
  ASSERT_EQ(run_.stop(), 0) << run_.log();
  std::vector<std::vector<int>> stored = storedJobSpecs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(std::find(stored[0].begin(), stored[0].end(), kClusterFileFlags), stored[0].end());
  EXPECT_EQ(without(without(stored[0], kClusterFileFlags), kSubmittingCredential),
            without(job.specs, kSubmittingCredential));
}

TEST_F(ScheddWire, SendAllJobsRoutesEveryJobForTheCentralManagerThenTwentyNineTwiceAndEndsTheRecord) {
  ASSERT_TRUE(cm_.awaitNumber(22)) << run_.log();
  RawJobList empty = rawSendAllJobs(run_.stream);
  ASSERT_TRUE(empty.whole) << run_.log();
  // No job: nothing but the integer element 29.
  EXPECT_EQ(empty.bytes, std::string("\0\0\0\x1d\0\0\0\x1d", 8));
  EXPECT_EQ(oneIntAnswer(run_.stream, 118), 1);

  std::vector<std::string> ids = {submitOne(1), submitOne(2)};
  ASSERT_TRUE(cm_.awaitNumber(7, 2)) << run_.log();
  RawJobList list = rawSendAllJobs(run_.stream);
  ASSERT_TRUE(list.whole) << "the list ends its record: " << run_.log();
  EXPECT_TRUE(run_.awaitLog("SEND_ALL_JOBS: Completed, sent 2 jobs.")) << run_.log();

  WireWalk w = walkWire(list.bytes);
  ASSERT_TRUE(w.ok) << "the record is not well-formed XDR of elements";
  ASSERT_EQ(w.contexts.size(), 2u);
  std::vector<std::string> seen;
  size_t at = 0;
  for (const WireContext& job : w.contexts) {
    SCOPED_TRACE(seen.size());
    EXPECT_EQ(job.begin, at) << "the jobs follow each other with nothing between";
    at = job.end;
    EXPECT_EQ(job.subType, jobSubType_);
    EXPECT_FALSE(job.has(kClusterFileFlags));
    std::string bytes = list.bytes.substr(job.begin, job.end - job.begin);
    std::string id;
    EXPECT_EQ(reroutedJob(bytes, &id), bytes) << "routed as the central manager's jobs are";
    seen.push_back(id);
  }
  std::sort(seen.begin(), seen.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(seen, ids);
  // After the jobs only the integer element 29, and the record ends there.
  EXPECT_EQ(w.tail, (std::vector<int>{QV_INTEGER, 29}));
  EXPECT_EQ(list.bytes.size(), at + 8);
  EXPECT_EQ(oneIntAnswer(run_.stream, 118), 1);
  EXPECT_EQ(run_.stop(), 0);
}

}  // namespace
