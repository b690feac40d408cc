// End to end against the real startd: the job query (31) and the wall-clock extension (35).
#include "qvapi/element/SimpleElements.h"
#include "startd/testing/StartdStepFixture.h"

namespace {

using namespace startd_step_test;

// What a job query brought back: the jobs' ids in order and the end marker (-1: none came).
struct QueryAnswer {
  std::vector<std::string> jobs;
  int marker = -1;
  bool done = false;
};

// QueryJob (31) with the given query type and lists; reads jobs until the integer element.
class QueryJobTx : public OutboundTransAction {
 public:
  QueryJobTx(int flags, std::vector<string> steps, std::vector<string> pids, QueryAnswer* out, Mutex* mu)
      : OutboundTransAction(31, SOCKET_STREAM),
        flags_(flags),
        steps_(std::move(steps)),
        pids_(std::move(pids)),
        out_(out),
        mu_(mu) {}
  void do_command() override {
    QueryAnswer got;
    stream_->encode();
    auto* p = new QueryParms();
    p->get_ref("test");
    p->flags = flags_;
    p->lists[QueryParms::STEPS] = steps_;
    p->lists[QueryParms::NAMES] = pids_;
    Element* e = p;
    status_ = stream_->route(e) && stream_->endofrecord(1);
    p->rel_ref("test");
    stream_->decode();
    for (int i = 0; status_ && i < 10; i++) {
      const ElementPtr item = Element::route_decode(*stream_);
      if (!(status_ = item != nullptr)) break;
      if (item->type() == QV_INTEGER) {
        got.marker = static_cast<IntegerElement*>(item.get())->value();
        break;
      }
      if (Job* j = dynamic_cast<Job*>(item.get())) got.jobs.push_back(j->id().c_str());
    }
    got.done = true;
    MutexLock g(*mu_);
    *out_ = got;
  }
  int reInit(int) override { return 0; }

 private:
  int flags_;
  std::vector<string> steps_, pids_;
  QueryAnswer* out_;
  Mutex* mu_;
};

class StartdJobQueriesTest : public StartdStepTest {
 protected:
  QueryAnswer query(int flags, std::vector<string> steps, std::vector<string> pids) {
    Mutex mu;
    QueryAnswer answer;
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->enQueue(new QueryJobTx(flags, std::move(steps), std::move(pids), &answer, &mu), nullptr);
    waitFor([&] {
      MutexLock g(mu);
      return answer.done;
    });
    q->deleteQueue();
    MutexLock g(mu);
    return answer;
  }
  // ExtendWallClockLimits for id: seconds, hard and soft flags; no answer.
  void extend(const std::string& id, int64_t seconds, int hard, int soft) {
    std::atomic<int> sent{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->enQueue(new OrderTx(
                   35,
                   [=](QvStream& st) {
                     string s = id.c_str();
                     int64_t sec = seconds;
                     int h = hard, f = soft;
                     return st.route(s) && st.route(sec) && st.route(h) && st.route(f);
                   },
                   &sent, false),
               nullptr);
    waitFor([&] { return sent.load() != -1000; });
    q->deleteQueue();
  }
};

// Of three step ids one runs here: one job and the marker. Process ids and another query
// type name no step here: the marker alone.
TEST_F(StartdJobQueriesTest, AQueryAnswersTheJobsOfTheActiveStepsThenTheMarker) {
  const std::string go = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  const struct {
    const char* name;
    int flags;
    std::vector<string> steps, pids;
    std::vector<std::string> jobs;
  } cases[] = {
      {"three step ids, one active", 0x4, {"localhost.9.0", "localhost.1.0", "localhost.8.0"}, {}, {"localhost.1"}},
      {"process ids", 0x400, {"localhost.1.0"}, {"1", "12345"}, {}},
      {"another type", 0x1, {"localhost.1.0"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryAnswer a = query(c.flags, c.steps, c.pids);
    EXPECT_TRUE(a.done);
    EXPECT_EQ(a.jobs, c.jobs) << log();
    EXPECT_EQ(a.marker, 9);
  }
  EXPECT_EQ(logCount("QUERY: Found job localhost.1.0."), 1) << log();
  EXPECT_EQ(logCount("QUERY: Looking for pid 12345."), 1) << log();
  std::ofstream(go).close();
  EXPECT_TRUE(waitFor([&] { return sawState(Status::COMPLETED); })) << allLogs();
}

// An extension from the step's schedd prolongs the running timer of the limits asked for; one
// for a step that is not here only logs.
TEST_F(StartdJobQueriesTest, AnExtensionProlongsTheStepsTimers) {
  const std::string go = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  extend("localhost.1.0", 60, 1, 0);
  ASSERT_TRUE(waitFor([&] { return logCount("_hard_wall_clock_timer prolonged by 60 sec.") == 1; })) << log();
  EXPECT_EQ(logCount("EXTEND_WALLCLOCK_LIMIT: received modify order for localhost.1.0"), 1);
  EXPECT_EQ(logCount("Current Hard Wall Clock Limit: old:  100 sec. new: 160 sec."), 1) << log();
  EXPECT_EQ(logCount("_soft_wall_clock_timer"), 0) << "the soft limit was not asked for";
  extend("localhost.9.0", 60, 1, 1);
  ASSERT_TRUE(waitFor([&] {
    return logCount("EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step localhost.9.0.") == 1;
  })) << log();
  std::ofstream(go).close();
  EXPECT_TRUE(waitFor([&] { return sawState(Status::COMPLETED); })) << allLogs();
}

}  // namespace
