// End to end: the real Qorva_schedd takes jobs from a scripted submitter and hands them to a
// scripted central manager, over real sockets with MUNGE authentication.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <dirent.h>

#include "qvapi/base/Clock.h"
#include "qvapi/files/JobQueue.h"
#include "schedd/testing/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

std::vector<std::string> spoolNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  return out;
}

std::string key6(int n) {
  char b[16];
  snprintf(b, sizeof b, "job%06d", n);
  return b;
}

// Names in the spool that belong to the job with queue key n.
int filesOfKey(const std::string& dir, int n) {
  int c = 0;
  for (const std::string& s : spoolNames(dir)) c += s.rfind(key6(n), 0) == 0;
  return c;
}

// The shard of the spool where the arrival of queue key n makes its files before they take
// their final names.
std::string shardOf(const std::string& spool, int n) {
  char b[16];
  snprintf(b, sizeof b, "%02d", n % 16);
  return spool + "/arriving/" + b;
}

class ScheddArrival : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.configure(&cm_, extra());
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  virtual std::string extra() { return ""; }
  int newNumber() {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n)) << run_.log();
    EXPECT_EQ(host, "localhost");
    return n;
  }
  // Stops the program and reads back its job queue: the numbers stored.
  std::vector<int> storedNumbers() {
    EXPECT_EQ(run_.stop(), 0) << run_.log();
    std::vector<int> out;
    JobQueue q(run_.spool("job_queue").c_str());
    q.scan([&](Job* j) { out.push_back(j->number()); });
    return out;
  }

  FakeCentralManager cm_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
};

TEST_F(ScheddArrival, RestartIsAnnouncedAndJobNumbersGrow) {
  EXPECT_TRUE(cm_.awaitNumber(22)) << run_.log();
  int a = newNumber(), b = newNumber();
  EXPECT_GT(a, 0);
  EXPECT_GT(b, a);
  EXPECT_TRUE(run_.awaitLog("GET_JOBID: Returned jobid " + std::to_string(b) + ".")) << run_.log();
  EXPECT_EQ(run_.stop(), 0);
  // Across a restart the numbers keep growing.
  ASSERT_TRUE(run_.start()) << run_.log();
  EXPECT_GT(newNumber(), b);
}

TEST_F(ScheddArrival, BatchJobIsSpooledQueuedAndHandedToTheCentralManager) {
  FakeQueryClient query(run_.stream);
  std::vector<int> perfBefore = query.daemonInfo(FakeQueryClient::kPerformance);
  ASSERT_EQ(perfBefore.size(), 16u) << run_.log();
  int n = newNumber();
  QmJob* job = arrivingJob("localhost", n, 2, 3);
  ArrivalScript script;
  script.files = {"first executable\n", std::string(70000, 'x'), std::string("\0\1\2three", 8)};
  script.jcf = "# @ executable = /bin/true\n# @ queue\n";
  ArrivalResult r = submit_->sendJob(job, script);
  EXPECT_EQ(r.firstAck, 1);
  EXPECT_EQ(r.secondAck, 1) << run_.log();

  for (int i = 0; i < 3; i++) {
    std::string p = run_.spool(key6(n) + ".ickpt." + std::to_string(i));
    EXPECT_EQ(fileText(p), script.files[i]) << p;
    struct stat sb {};
    ASSERT_EQ(stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(fileText(run_.spool(key6(n) + ".jcf")), script.jcf);
  for (const std::string& s : spoolNames(run_.dir / "spool")) EXPECT_EQ(s.find(".tmp"), std::string::npos) << s;

  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  CmRecord got;
  for (const CmRecord& c : cm_.records())
    if (c.number == 7) got = c;
  EXPECT_EQ(got.jobId, "localhost." + std::to_string(n));
  EXPECT_EQ(got.steps, 2);
  EXPECT_EQ(got.ending, 9);
  EXPECT_TRUE(run_.awaitLog("JOB_NEW: Job localhost." + std::to_string(n) + " queued to CM."));
  std::vector<int> perfAfter = query.daemonInfo(FakeQueryClient::kPerformance);
  ASSERT_EQ(perfAfter.size(), 16u) << run_.log();
  EXPECT_EQ(perfAfter[5] - perfBefore[5], 2) << "the total of steps grows by the job's two";

  EXPECT_EQ(storedNumbers(), std::vector<int>{n});
  EXPECT_TRUE(cm_.awaitNumber(24)) << "the shutdown tells the collector";
  job->rel_ref("test");
}

TEST_F(ScheddArrival, InteractiveJobSendsNoFilesAndGetsItsStartTime) {
  int n = newNumber();
  QmJob* job = arrivingJob("localhost", n, 1, 0, Job::INTERACTIVE);
  const int64_t before = qv_time();
  ArrivalResult r = submit_->sendJob(job, ArrivalScript{});
  EXPECT_EQ(r.firstAck, 1);
  EXPECT_EQ(r.secondAck, 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(7));
  EXPECT_GE(cm_.records().back().startTime, before);
  EXPECT_EQ(filesOfKey(run_.dir / "spool", n), 0);
  EXPECT_EQ(storedNumbers(), std::vector<int>{n});
  job->rel_ref("test");
}

TEST_F(ScheddArrival, JcfFlagZeroLeavesNoJobCommandFile) {
  int n = newNumber();
  QmJob* job = arrivingJob("localhost", n, 1, 1);
  ArrivalScript script;
  script.files = {"only\n"};
  script.jcfFlag = 0;
  ArrivalResult r = submit_->sendJob(job, script);
  EXPECT_EQ(r.secondAck, 1) << run_.log();
  EXPECT_EQ(fileText(run_.spool(key6(n) + ".ickpt.0")), "only\n");
  struct stat sb {};
  EXPECT_NE(stat(run_.spool(key6(n) + ".jcf").c_str(), &sb), 0);
  job->rel_ref("test");
}

// A submitter announcing version 99 sends no job command file flag after the executables,
// and the schedd reads none: both answers are 1 and no job command file is kept.
TEST_F(ScheddArrival, OlderSubmitterSendsNoJcfFlagAndNoneIsRead) {
  int n = newNumber();
  QmJob* job = arrivingJob("localhost", n, 1, 2);
  ArrivalScript script;
  script.files = {"first\n", "second\n"};
  script.announceVersion = 99;
  ArrivalResult r = submit_->sendJob(job, script);
  EXPECT_EQ(r.firstAck, 1) << run_.log();
  EXPECT_EQ(r.secondAck, 1) << run_.log();
  EXPECT_EQ(fileText(run_.spool(key6(n) + ".ickpt.1")), "second\n");
  struct stat sb {};
  EXPECT_NE(stat(run_.spool(key6(n) + ".jcf").c_str(), &sb), 0);
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "Cannot receive JCF flag"), 0);
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  EXPECT_EQ(storedNumbers(), std::vector<int>{n});
  job->rel_ref("test");
}

// Each refusal answers as listed, logs its reason, leaves nothing of the job behind, and the
// same job is taken when it is sent again properly.
TEST_F(ScheddArrival, RefusalsLeaveNothingBehindAndTheJobCanComeAgain) {
  struct Case {
    const char* name;
    std::function<void(QmJob*, ArrivalScript&)> spoil;
    int firstAck, secondAck;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"job record cut", [](QmJob*, ArrivalScript& s) { s.cutJob = true; }, -9, -9,
       "JOB_ARRIVED: Cannot receive job from submit process."},
      {"owner is not the sender",
       [](QmJob* j, ArrivalScript&) {
         j->credential()->userName = "nobody";
         j->credential()->uid = 65534;
       },
       0, -9, "failed security validation. Owner is nobody"},
      {"two steps with one number", [](QmJob* j, ArrivalScript&) { j->stepList().step(1)->setNumber(0); }, 0, -9,
       "InsertJob failed for Job localhost."},
      {"batch job without executables",
       [](QmJob* j, ArrivalScript& s) {
         j->executables.clear();
         s.files.clear();
       },
       1, 0, "JOB_ARRIVED: Cannot receive executables from request."},
      {"third of four executables cut", [](QmJob*, ArrivalScript& s) { s.cutFile = 2; }, 1, -9,
       "JOB_ARRIVED: Cannot receive executables from request."},
      {"flag missing", [](QmJob*, ArrivalScript& s) { s.sendJcfFlag = false; }, 1, -9,
       "JOB_ARRIVED: Cannot receive JCF flag from request."},
      {"job command file cut", [](QmJob*, ArrivalScript& s) { s.cutJcf = true; }, 1, -9,
       "JOB_ARRIVED: Cannot receive users JCF from request."},
      // Copied to their remote names before the job is taken: a copy that fails refuses it
      // with the reason (answer 2), leaving nothing.
      {"cluster input files that cannot be copied",
       [](QmJob* j, ArrivalScript&) {
         auto* f = new ClusterFile;
         f->localFile = "/nonexistent/a";
         f->unresolvedRemote = "/nonexistent/b";
         j->clusterInputFiles.append(f);
       },
       1, 2, "cannot be copied; the job is refused."},
  };
  std::vector<int> accepted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int n = newNumber();
    ArrivalScript script;
    script.files = {"one", "two", std::string(5000, '3'), "four"};
    QmJob* bad = arrivingJob("localhost", n, 2, 4);
    c.spoil(bad, script);
    int before = ScheddRunner::countIn(run_.log(), c.logged);
    ArrivalResult r = submit_->sendJob(bad, script);
    EXPECT_EQ(r.firstAck, c.firstAck);
    EXPECT_EQ(r.secondAck, c.secondAck);
    EXPECT_TRUE(run_.awaitLog(c.logged, before + 1)) << run_.log();
    // The schedd ends the refused job before it answers or drops the connection.
    EXPECT_TRUE(eventually([&] { return filesOfKey(run_.dir / "spool", n) == 0; }));
    bad->rel_ref("test");

    QmJob* good = arrivingJob("localhost", n, 2, 4);
    ArrivalScript fine;
    fine.files = script.files.size() == 4 ? script.files : std::vector<std::string>{"1", "2", "3", "4"};
    ArrivalResult again = submit_->sendJob(good, fine);
    EXPECT_EQ(again.secondAck, 1) << run_.log();
    EXPECT_EQ(filesOfKey(run_.dir / "spool", n), 5);
    accepted.push_back(n);
    good->rel_ref("test");
  }
  std::vector<int> stored = storedNumbers();
  EXPECT_EQ(stored, accepted);
}

// SubmitJob: the schedd numbers the job as it takes it. Whatever number and host the
// submitter sent, the first answer names this schedd and a number higher than any given
// before, and the job is spooled, stored and handed on under it. A job whose owner is not the
// sender is refused at that first answer, with no number and nothing left behind; a
// GetJobid and JobArrived submission is still taken beside these; and every acknowledged job,
// of either road, is queued again after a SIGKILL.
TEST_F(ScheddArrival, AJobTheScheddNumbersIsAcknowledgedWithItsNumberAndSurvivesAKill) {
  const int given = newNumber();
  const int sent = 900000;  // what a careless submitter might send: replaced

  QmJob* job = arrivingJob("elsewhere", sent, 2, 2);
  ArrivalScript script;
  script.scheddNumbers = true;
  script.files = {"first executable\n", std::string(30000, 'y')};
  script.jcf = "# @ executable = /bin/true\n# @ queue\n# @ queue\n";
  ArrivalResult r = submit_->sendJob(job, script);
  job->rel_ref("test");
  ASSERT_EQ(r.firstAck, 1) << run_.log();
  EXPECT_EQ(r.numberedBy, "localhost");
  EXPECT_GT(r.number, given);
  EXPECT_EQ(r.secondAck, 1) << run_.log();
  const int n = r.number;
  const std::string id = "localhost." + std::to_string(n);
  EXPECT_TRUE(run_.awaitLog("SUBMIT_JOB: Job " + id + " numbered " + std::to_string(n) + ".")) << run_.log();
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(fileText(run_.spool(key6(n) + ".ickpt." + std::to_string(i))), script.files[i]) << i;
  EXPECT_EQ(fileText(run_.spool(key6(n) + ".jcf")), script.jcf);
  EXPECT_EQ(filesOfKey(run_.dir / "spool", sent), 0) << "nothing goes under the number the submitter sent";
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  CmRecord handed;
  for (const CmRecord& c : cm_.records())
    if (c.number == 7) handed = c;
  EXPECT_EQ(handed.jobId, id);
  EXPECT_EQ(handed.steps, 2);

  // The identity check holds on this road too: the owner named must be the sender.
  QmJob* forged = arrivingJob("localhost", sent, 1, 1);
  forged->credential()->userName = "nobody";
  forged->credential()->uid = 65534;
  ArrivalScript other;
  other.scheddNumbers = true;
  other.files = {"forged"};
  const int refusedBefore = ScheddRunner::countIn(run_.log(), "failed security validation. Owner is nobody");
  ArrivalResult refused = submit_->sendJob(forged, other);
  forged->rel_ref("test");
  EXPECT_EQ(refused.firstAck, 0);
  EXPECT_EQ(refused.numberedBy, "");
  EXPECT_EQ(refused.number, -1);
  EXPECT_EQ(refused.secondAck, -9);
  EXPECT_TRUE(run_.awaitLog("failed security validation. Owner is nobody", refusedBefore + 1)) << run_.log();

  // The older road beside it.
  const int m = newNumber();
  EXPECT_GT(m, n);
  QmJob* old = arrivingJob("localhost", m, 1, 1);
  ArrivalScript plain;
  plain.files = {"old road"};
  ArrivalResult taken = submit_->sendJob(old, plain);
  old->rel_ref("test");
  EXPECT_EQ(taken.firstAck, 1);
  EXPECT_EQ(taken.secondAck, 1) << run_.log();

  kill(run_.pid, SIGKILL);
  waitpid(run_.pid, nullptr, 0);
  run_.pid = -1;
  ASSERT_TRUE(run_.start()) << run_.log();
  EXPECT_EQ(filesOfKey(run_.dir / "spool", n), 3) << "two executables and the job command file";
  std::vector<int> stored = storedNumbers();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<int>{n, m}));
}

// A job record whose first word (the element's type) is spoiled cannot be read as a job: the
// schedd logs the refusal at once and ends the conversation (a record it cannot read gets no
// answer), so a submitter waiting for one is not left hanging. The job queued before stays,
// the next submitter gets a number, and the same job sent properly is taken.
TEST_F(ScheddArrival, AJobRecordWithASpoiledFirstWordIsRefusedAndTheNextSubmitterIsServed) {
  const int kept = newNumber();
  QmJob* first = arrivingJob("localhost", kept, 1, 1);
  ArrivalScript plain;
  plain.files = {"kept"};
  ASSERT_EQ(submit_->sendJob(first, plain).secondAck, 1) << run_.log();
  first->rel_ref("test");

  struct Case {
    const char* what;
    uint32_t word;
  } cases[] = {
      {"no known element type", 0xFFFFFFFFu},
      {"type zero", 0u},
      {"a lone integer instead of a job", 29u},
      {"a string whose length is the job's class code", 55u},
  };
  const char* refused = "JOB_ARRIVED: Cannot receive job from submit process.";
  std::vector<int> stored = {kept};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = newNumber();
    ASSERT_GT(n, stored.back()) << run_.log();
    QmJob* job = arrivingJob("localhost", n, 1, 1);
    ArrivalScript script;
    script.files = {"spoiled"};
    const uint32_t word = htonl(c.word);
    script.corruptJob = [word](std::string& bytes) { bytes.replace(0, 4, reinterpret_cast<const char*>(&word), 4); };
    const int before = ScheddRunner::countIn(run_.log(), refused);
    ArrivalResult r = submit_->sendJob(job, script);
    EXPECT_TRUE(r.ended) << "the schedd kept the submitter waiting\n" << run_.log();
    EXPECT_EQ(r.firstAck, -9);
    EXPECT_TRUE(run_.awaitLog(refused, before + 1)) << run_.log();
    EXPECT_EQ(filesOfKey(run_.dir / "spool", n), 0);

    ArrivalScript fine;
    fine.files = {"fine"};
    ArrivalResult again = submit_->sendJob(job, fine);
    EXPECT_EQ(again.firstAck, 1) << run_.log();
    EXPECT_EQ(again.secondAck, 1) << run_.log();
    EXPECT_EQ(fileText(run_.spool(key6(n) + ".ickpt.0")), "fine");
    stored.push_back(n);
    job->rel_ref("test");
  }
  EXPECT_EQ(fileText(run_.spool(key6(kept) + ".ickpt.0")), "kept");
  EXPECT_EQ(storedNumbers(), stored);
}

TEST_F(ScheddArrival, ADuplicateJobIsRefusedAndTheQueuedOneIsUntouched) {
  int n = newNumber();
  QmJob* job = arrivingJob("localhost", n, 1, 1);
  ArrivalScript script;
  script.files = {"original"};
  ASSERT_EQ(submit_->sendJob(job, script).secondAck, 1);
  ArrivalScript other;
  other.files = {"replacement"};
  ArrivalResult r = submit_->sendJob(job, other);
  EXPECT_EQ(r.firstAck, 0);
  EXPECT_EQ(fileText(run_.spool(key6(n) + ".ickpt.0")), "original");
  EXPECT_EQ(storedNumbers(), std::vector<int>{n});
  job->rel_ref("test");
}

// A schedd killed in the middle of an arrival: after the restart an acknowledged job is
// queued once with its files, and a job whose submitter heard no second answer is not queued
// and has left no spool file (a file still being received neither).
TEST_F(ScheddArrival, AScheddKilledDuringAnArrivalKeepsOnlyAcknowledgedJobs) {
  struct Case {
    const char* what;
    bool acknowledged;  // the kill comes after the second answer
    bool midFile;       // the kill comes with the second executable half received
  } cases[] = {
      {"killed after the first answer", false, false},
      {"killed while an executable arrives", false, true},
      {"killed after the second answer", true, false},
  };
  auto killSchedd = [&] {
    kill(run_.pid, SIGKILL);
    waitpid(run_.pid, nullptr, 0);
    run_.pid = -1;
  };
  std::vector<int> acknowledged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = newNumber();
    QmJob* job = arrivingJob("localhost", n, 1, 2);
    ArrivalScript script;
    script.files = {"first\n", std::string(20000, 's')};
    if (c.midFile) {
      script.cutFile = 1;
      script.midFile = [&] {
        // The file of the second executable, written under its name in the key's shard, is
        // there before the kill, half received.
        bool receiving = eventually([&] {
          for (const std::string& f : spoolNames(shardOf(run_.dir / "spool", n)))
            if (f.rfind(key6(n) + ".ickpt.1", 0) == 0) return true;
          return false;
        });
        EXPECT_TRUE(receiving) << run_.log();
        killSchedd();
      };
    } else if (!c.acknowledged) {
      script.afterFirstAck = killSchedd;
    }
    ArrivalResult r = submit_->sendJob(job, script);
    EXPECT_EQ(r.firstAck, 1) << run_.log();
    EXPECT_EQ(r.secondAck, c.acknowledged ? 1 : -9);
    if (c.acknowledged) {
      acknowledged.push_back(n);
      killSchedd();
    }
    ASSERT_EQ(run_.pid, -1) << "the schedd was not killed";
    ASSERT_TRUE(run_.start()) << run_.log();
    // The fake's settings go back to the earlier ones when it goes: the old one goes first.
    submit_.reset();
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
    if (c.acknowledged) {
      EXPECT_EQ(fileText(run_.spool(key6(n) + ".ickpt.1")), script.files[1]);
      EXPECT_EQ(filesOfKey(run_.dir / "spool", n), 3) << "two executables and the job command file";
    } else {
      EXPECT_EQ(filesOfKey(run_.dir / "spool", n), 0) << "a job that was not taken leaves no file";
      EXPECT_EQ(filesOfKey(shardOf(run_.dir / "spool", n), n), 0) << "nor one half received";
    }
    job->rel_ref("test");
  }
  for (const std::string& f : spoolNames(run_.dir / "spool")) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  EXPECT_EQ(storedNumbers(), acknowledged);
}

// A schedd killed once every file of an arrival is in, while it makes the files durable and
// stores the job, leaves a whole job or none: queued with all its files as they were sent,
// or not queued and without a file.
TEST_F(ScheddArrival, AScheddKilledWhileItStoresAnArrivalLeavesAWholeJobOrNone) {
  std::vector<int> queued;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int n = newNumber();
    QmJob* job = arrivingJob("localhost", n, 1, 2);
    ArrivalScript script;
    script.files = {"first\n", std::string(200000, 'x')};
    // The kill comes at once, once the job command file is in place (the files are being
    // made durable), or once the job queue has grown (the job is being stored).
    std::error_code ec;
    const auto queueSize = std::filesystem::file_size(run_.spool("job_queue.pag"), ec);
    script.afterFiles = [&] {
      if (round == 1) eventually([&] { return std::filesystem::exists(run_.spool(key6(n) + ".jcf")); });
      if (round == 2)
        eventually([&] {
          std::error_code e;
          return std::filesystem::file_size(run_.spool("job_queue.pag"), e) > queueSize;
        });
      kill(run_.pid, SIGKILL);
      waitpid(run_.pid, nullptr, 0);
      run_.pid = -1;
    };
    ArrivalResult r = submit_->sendJob(job, script);
    job->rel_ref("test");
    EXPECT_EQ(r.firstAck, 1) << run_.log();
    ASSERT_EQ(run_.pid, -1) << "the schedd was not killed";
    // The restart sweeps the spool; then the queue is read with the schedd stopped.
    ASSERT_TRUE(run_.start()) << run_.log();
    std::vector<int> stored = storedNumbers();
    if (std::find(stored.begin(), stored.end(), n) != stored.end()) {
      queued.push_back(n);
      EXPECT_EQ(filesOfKey(run_.dir / "spool", n), 3) << "two executables and the job command file";
      EXPECT_EQ(fileText(run_.spool(key6(n) + ".ickpt.0")), script.files[0]);
      EXPECT_EQ(fileText(run_.spool(key6(n) + ".ickpt.1")), script.files[1]);
    } else {
      EXPECT_EQ(filesOfKey(run_.dir / "spool", n), 0) << "a job that was not stored leaves no file";
    }
    EXPECT_EQ(stored, queued);
    for (const std::string& f : spoolNames(run_.dir / "spool")) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    ASSERT_TRUE(run_.start()) << run_.log();
    submit_.reset();
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
}

// The owner's user stanza names night as its default class.
class ScheddArrivalClasses : public ScheddArrival {
 protected:
  void SetUp() override {
    writeFile(run_.dir / "admin",
              "localhost: type = machine\n"
              "night: type = class\n    wall_clock_limit = 10:00\n"
              "small: type = class\n"
              "root: type = user\n    default_class = night\n");
    ScheddArrival::SetUp();
  }
};

// A step that names no class is stored with its owner's default class, and takes that class's
// limits; a step naming its class keeps it.
TEST_F(ScheddArrivalClasses, AStepNamingNoClassIsStoredWithItsOwnersDefaultClass) {
  int n = newNumber();
  QmJob* job = arrivingJob("localhost", n, 3, 1);
  job->stepList().step(1)->stepVars().jobClass = "small";
  ArrivalScript script;
  script.files = {"only\n"};
  ArrivalResult r = submit_->sendJob(job, script);
  EXPECT_EQ(r.secondAck, 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  EXPECT_TRUE(
      run_.awaitLog("JOB_ARRIVED: Step localhost." + std::to_string(n) + ".0 names no class and takes class night."))
      << run_.log();
  job->rel_ref("test");
  EXPECT_EQ(run_.stop(), 0) << run_.log();
  std::vector<std::string> classes;
  std::vector<int64_t> wallClock;
  JobQueue q(run_.spool("job_queue").c_str());
  q.scan([&](Job* j) {
    for (int i = 0; i < j->stepList().size(); i++) {
      classes.push_back(j->stepList().step(i)->stepVars().jobClass.c_str());
      wallClock.push_back(j->stepList().step(i)->stepVars().wallClockLimit.hard());
    }
  });
  EXPECT_EQ(classes, (std::vector<std::string>{"night", "small", "night"}));
  EXPECT_EQ(wallClock, (std::vector<int64_t>{600, QvLimit::NOT_SET, 600}));
}

}  // namespace
