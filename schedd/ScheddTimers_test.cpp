// The job-queue compaction timer (on a scripted queue and on a real queue file) and the
// heartbeat of interactive jobs, with the test clock behind the timers and Timer::delay.
#include "schedd/ScheddTimers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "qvapi/base/Clock.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/Munge.h"
#include "qvapi/transaction/MachineQueue.h"
#include "schedd/QmDaemon.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/ScheddJob.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// A queue whose efficiency and size the test sets.
class ScriptedQueueTimer : public JobQueueTimer {
 public:
  ScriptedQueueTimer() : JobQueueTimer(75) { setThreshold(50); }
  bool present = true;
  int efficiency = 100;
  int64_t size = 0;
  int compressions = 0;
  int asked = 0;

 protected:
  bool hasQueue() override { return present; }
  int queueEfficiency() override {
    asked++;
    return efficiency;
  }
  int64_t queueFileSize() override { return compressions > 0 ? size / 2 : size; }
  int compressQueue() override {
    compressions++;
    return 0;
  }
};

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::install(&clock_); }
  void TearDown() override { Clock::install(nullptr); }
  ManualClock clock_;
  LogCapture log_{D_ALWAYS | D_SCHEDD};
};

TEST_F(TimersTest, JobQueueTimerClampsItsThreshold) {
  const struct { int given, kept; } cases[] = {{5, 10}, {95, 90}, {75, 75}, {10, 10}, {90, 90}};
  for (const auto& c : cases) EXPECT_EQ(JobQueueTimer(c.given).threshold(), c.kept) << c.given;
}

TEST_F(TimersTest, JobQueueTimerCompactsAndAdaptsItsInterval) {
  const struct {
    const char* what;
    bool present;
    int efficiency;
    int64_t size;
    int64_t interval;
    bool compacted;
    int64_t after;
  } cases[] = {
      {"40 %: compacted, interval kept", true, 40, 30000, 43200000, true, 43200000},
      {"20 %: compacted, interval shortened", true, 20, 30000, 43200000, true, 28800000},
      {"40 % of a small file: nothing", true, 40, 20000, 43200000, false, 43200000},
      {"80 %: interval lengthened", true, 80, 30000, 43200000, false, 64800000},
      {"80 % near the top: the maximum", true, 80, 30000, 1431655764, false, 2147483647},
      {"80 % just below the limit: one and a half times", true, 80, 30000, 1431655762, false, 2147483643},
      {"10 %: never below an hour", true, 10, 30000, 4000000, true, 3600000},
      {"10 % at an hour already: kept", true, 10, 30000, 3600000, true, 3600000},
      {"75 %: waste 25 is not below 25: nothing", true, 75, 30000, 43200000, false, 43200000},
      {"no queue: nothing", false, 10, 30000, 43200000, false, 43200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedQueueTimer t;
    t.present = c.present;
    t.efficiency = c.efficiency;
    t.size = c.size;
    t.update_interval(c.interval);
    t.IntervalAction();
    EXPECT_EQ(t.compressions, c.compacted ? 1 : 0);
    EXPECT_EQ(t.interval(), c.after);
    if (!c.present) {
      EXPECT_EQ(t.asked, 0);
    }
  }
  EXPECT_EQ(log_.count("JobQueue compression interval being reduced from 43200000 to 28800000"), 1);
  EXPECT_EQ(log_.count("JobQueue efficiency, 20, is less than 50 -- compression being performed"), 1);
}

TEST_F(TimersTest, JobQueueTimerCompactsARealQueueAndKeepsTheLiveJobs) {
  ScratchDir dir;
  const std::string path = dir / "job_queue";
  int lastNumber = 0;
  int64_t before = 0;
  {
    JobQueue q(path.c_str());
    std::vector<QmJob*> jobs;
    for (int i = 1; i <= 200; i++) {
      lastNumber = q.getCluster();
      QmJob* j = makeJob(lastNumber, {{0}});
      ASSERT_EQ(q.store(j, 0), 0);
      jobs.push_back(j);
    }
    for (int i = 0; i < 150; i++) q.terminate(jobs[i]);
    before = q.fileSize();
    JobQueueTimer t(75, &q);
    t.setThreshold(50);
    t.update_interval(43200000);
    t.IntervalAction();
    EXPECT_LT(q.fileSize(), before);
    for (QmJob* j : jobs) j->rel_ref("test");
  }
  EXPECT_EQ(log_.count("compression being performed"), 1);
  JobQueue again(path.c_str());
  int found = 0;
  again.scan([&](Job*) { found++; });
  EXPECT_EQ(found, 50);
  EXPECT_GT(again.getCluster(), lastNumber);
}

// ---- heartbeat --------------------------------------------------------------------------------

// A heartbeat whose connections and completion thread the test scripts.
class ScriptedHeartbeat : public HeartbeatTimer {
 public:
  using HeartbeatTimer::HeartbeatTimer;
  std::atomic<int> answer{1};  // what every attempt returns
  std::atomic<int> attempts{0};
  std::atomic<int> threadResult{7};
  std::atomic<int> started{0};
  string startedFor;

 protected:
  int attempt() override {
    attempts++;
    return answer.load();
  }
  int startForceComplete(string* id, int64_t) override {
    if (threadResult.load() < 0) return threadResult.load();
    started++;
    startedFor = *id;
    delete id;
    return threadResult.load();
  }
};

class HeartbeatTest : public TimersTest {
 protected:
  void SetUp() override {
    TimersTest::SetUp();
    Machine::TEST_clearRegistry();
    d_ = std::make_unique<QmDaemon>();
    saved_ = MachineQueue::settings();
    MachineQueueSettings settings;
    settings.authenticator = &munge_;
    settings.senderCode = kOriginSchedd;
    settings.senderHost = "localhost";
    settings.localHost = "localhost";
    settings.connectTimeoutMs = 5000;
    MachineQueue::setSettings(settings);
  }
  void TearDown() override {
    d_.reset();
    // No authenticator of a finished test stays in force.
    MachineQueue::setSettings(saved_);
    Machine::TEST_clearRegistry();
    TimersTest::TearDown();
  }
  // A job submitted from host with its process listening on port. Only a job filed as
  // interactive gets its record's own heartbeat; the tests that drive a timer themselves
  // keep the type batch, so no second timer waits on the test clock.
  QmJob* interactiveJob(int number, const char* host, int port, bool typed = false) {
    QmJob* j = makeJob(number, {{0}});
    if (typed) j->type = Job::INTERACTIVE;
    j->submitHost = host;
    j->commandPort = port;
    j->queueDate = 1700000000;
    return j;
  }
  MungeAuthenticator munge_;
  MachineQueueSettings saved_;
  std::unique_ptr<QmDaemon> d_;
};

TEST_F(HeartbeatTest, InteractiveJobsGetAOneMinuteHeartbeatAndBatchJobsNone) {
  QmJob* batch = makeJob(1, {{0}});
  QmJob* inter = interactiveJob(2, "localhost", 1, true);
  ASSERT_EQ(d_->insertJob(batch, 0), 0);
  ASSERT_EQ(d_->insertJob(inter, 0), 0);
  ScheddJob* b = d_->findJob(batch->id());
  ScheddJob* i = d_->findJob(inter->id());
  ASSERT_NE(b, nullptr);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(b->heartbeat, nullptr);
  ASSERT_NE(i->heartbeat, nullptr);
  EXPECT_EQ(i->heartbeat->interval(), 60000);
  b->rel_ref("test");
  i->rel_ref("test");
  batch->rel_ref("test");
  inter->rel_ref("test");
}

TEST_F(HeartbeatTest, TheIntervalGrowsWithTheBeats) {
  QmJob* job = interactiveJob(3, "localhost", 1);
  ScheddJob* record = new ScheddJob(job);
  record->get_ref("test");
  ScriptedHeartbeat h(record);
  h.update_interval(HeartbeatTimer::kFirstIntervalMs);
  const struct {
    int action;
    int64_t interval;
  } expected[] = {{13, 60000}, {14, 120000}, {28, 120000}, {29, 300000}, {40, 300000}, {41, 600000}, {50, 600000}};
  int done = 0;
  for (const auto& e : expected) {
    while (done < e.action) {
      h.IntervalAction();
      done++;
    }
    EXPECT_EQ(h.interval(), e.interval) << "after action " << e.action;
  }
  EXPECT_EQ(h.attempts.load(), 50);  // one connection per action
  EXPECT_EQ(log_.count("HeartbeatTimer: Updating heartbeat interval to 2 minutes."), 1);
  record->rel_ref("test");
  job->rel_ref("test");
}

TEST_F(HeartbeatTest, WithoutAJobTheTimerOnlySetsAnHour) {
  ScriptedHeartbeat h(nullptr);
  h.update_interval(HeartbeatTimer::kFirstIntervalMs);
  h.IntervalAction();
  EXPECT_EQ(h.interval(), 3600000);
  EXPECT_EQ(h.attempts.load(), 0);
  EXPECT_EQ(log_.count("heartbeatAPI: NULL ScheddJob received as input."), 1);
}

TEST_F(HeartbeatTest, AProcessThatNeverAnswersHasItsJobCompleted) {
  const struct {
    const char* what;
    int threadResult;
    int started;
    const char* line;
  } cases[] = {
      {"thread started", 5, 1, "HEARTBEAT: Thread TI-5 successfully started to force completion of job "},
      {"thread refused", -1, 0, "HEARTBEAT: Cannot start thread to force completion of job alpha.4.  rc = -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QmJob* job = interactiveJob(4, "localhost", 1);
    ScheddJob* record = new ScheddJob(job);
    record->get_ref("test");
    {
      ScriptedHeartbeat h(record);
      h.answer = 0;
      h.threadResult = c.threadResult;
      const int delays = clock_.waiters();
      std::thread beat([&] { h.connectToAPI(); });
      // The two delays run on the test clock: 1 s, then 2 s.
      ASSERT_TRUE(clock_.awaitWaiters(delays + 1));
      clock_.advance(1000);
      // The second attempt shows the first delay is over; then the second delay begins.
      ASSERT_TRUE(eventually([&] { return h.attempts.load() == 2; }));
      ASSERT_TRUE(clock_.awaitWaiters(delays + 1));
      clock_.advance(2000);
      beat.join();
      EXPECT_EQ(h.attempts.load(), 3);
      EXPECT_EQ(h.started.load(), c.started);
      if (c.started) {
        EXPECT_EQ(h.startedFor, job->id());
      }
    }
    EXPECT_GE(log_.count("Delaying 1 seconds and retrying ..."), 1);
    EXPECT_GE(log_.count("Delaying 2 seconds and retrying ..."), 1);
    EXPECT_GE(log_.count("HEARTBEAT: API Process not responding. Job alpha.4 submission time"), 1);
    EXPECT_EQ(log_.count(c.line), 1);
    record->rel_ref("test");
    job->rel_ref("test");
  }
}

// The API process on loopback: a listener that counts the connections it accepts.
class FakeApi {
 public:
  FakeApi() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        while (read(c, buf, sizeof buf) > 0) {
        }
        close(c);
        accepted_++;
      }
    });
  }
  ~FakeApi() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(HeartbeatTest, EachActionConnectsOnceToALiveProcess) {
  FakeApi api;
  Machine* m = Machine::get_machine("127.0.0.1");
  ASSERT_NE(m, nullptr);
  QmJob* job = interactiveJob(5, "127.0.0.1", api.port());
  ScheddJob* record = new ScheddJob(job);
  record->get_ref("test");
  {
    HeartbeatTimer h(record);
    h.update_interval(HeartbeatTimer::kFirstIntervalMs);
    for (int i = 0; i < 3; i++) h.IntervalAction();
    EXPECT_EQ(h.beatCount(), 4);
  }
  EXPECT_TRUE(eventually([&] { return api.accepted() == 3; }));
  EXPECT_EQ(log_.count("API Process not responding"), 0);
  record->rel_ref("test");
  job->rel_ref("test");
  m->rel_ref("test");
}

TEST_F(HeartbeatTest, AnUnknownHostIsSkippedAndNeverEndsTheJob) {
  QmJob* job = interactiveJob(6, "nosuchhost.invalid", 1);
  ScheddJob* record = new ScheddJob(job);
  record->get_ref("test");
  {
    HeartbeatTimer h(record);
    EXPECT_EQ(h.host(), "nosuchhost.invalid");
    h.update_interval(HeartbeatTimer::kFirstIntervalMs);
    h.IntervalAction();
    h.IntervalAction();
    EXPECT_EQ(h.beatCount(), 3);
  }
  EXPECT_EQ(log_.count("heartbeatAPI: Unable to obtain machine for nosuchhost.invalid."), 1);
  EXPECT_EQ(log_.count("HEARTBEAT: Machine nosuchhost.invalid of job alpha.6 is not known; heartbeat skipped."), 2);
  EXPECT_EQ(log_.count("API Process not responding"), 0);
  record->rel_ref("test");
  job->rel_ref("test");
}

}  // namespace
