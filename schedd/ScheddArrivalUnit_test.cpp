// The JobArrived conversation in-process on a socket pair, where the outcomes the network
// cannot script are injected: a job queue that cannot store, and the result of taking over
// delegated credentials (0 nothing, >0 rewrite, <0 not run or user hold).
#include <pwd.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <algorithm>
#include <memory>
#include <sstream>

#include "qvapi/files/JobQueue.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "tests/support/TextChecks.h"

using namespace schedd_test;

namespace {

// The test user qvtest, made by the test set-up (its uid is the machine's choice).
uid_t ownerUid() {
  struct passwd* pw = getpwnam("qvtest");
  return pw != nullptr ? pw->pw_uid : 65534;
}
gid_t ownerGid() {
  struct passwd* pw = getpwnam("qvtest");
  return pw != nullptr ? pw->pw_gid : 65534;
}

// The schedd's end of the connection, whose n-th write fails (0: none does).
class FailingWrites : public FileDesc {
 public:
  FailingWrites(int fd, int failAt) : FileDesc(fd), failAt_(failAt) {}
  int write(const void* buf, int len, int timeoutMs) override {
    if (++writes_ == failAt_) {
      errno = EPIPE;
      return -1;
    }
    return FileDesc::write(buf, len, timeoutMs);
  }

 private:
  const int failAt_;
  int writes_ = 0;
};

// The files left below the spool's shards (spool/arriving), where arrivals make their files
// before they take their final names: none once every arrival has ended.
std::vector<std::string> stagedLeft(const ScratchDir& spool) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(spool / "arriving", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory()) out.push_back(it->path().string());
  return out;
}

class ArrivalDaemon : public QmDaemon {
 public:
  int credsResult = 0;
  int receiveExportedCreds(Job* job, QvStream& s) override {
    QmDaemon::receiveExportedCreds(job, s);  // reads the record the submitter sent
    return credsResult;
  }
  int queueNegotiator(OutboundTransAction* tx) override {
    sent.push_back(tx->number());
    tx->get_ref("test");
    tx->rel_ref("test");
    return 0;
  }
  std::vector<string> administrators() override { return {string("qvadmin1")}; }
  std::vector<int> sent;
};

class ArrivalUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMailer_ = LocalMailer::program();
    LocalMailer::setProgram("/bin/true");
  }
  void TearDown() override {
    d_.reset();
    LocalMailer::setProgram(oldMailer_.c_str());
    Machine::TEST_clearRegistry();
  }
  // A new daemon on its own spool.
  void fresh() {
    d_.reset();
    Machine::TEST_clearRegistry();
    spool_ = std::make_unique<ScratchDir>();
    d_ = std::make_unique<ArrivalDaemon>();
    d_->TEST_setSpool(spool_->path().c_str());
  }
  // Sends job as the submit command does (everything written before the schedd reads; the
  // socket buffer holds it), runs the conversation and reads the acks.
  // failWrite: the schedd's write of that number fails (1 the first answer, 2 the second).
  // exeName: the file the executable is sent from (in the spool's scratch directory), one of
  // its own for each of several arrivals at once.
  int arrive(QmJob* job, int& firstAck, int& secondAck, int failWrite = 0, const char* exeName = "exe.src") {
    UnixSocket *a, *b;
    EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
    FileDesc* own = new FailingWrites(a->detach(), failWrite);
    delete a;
    auto end = std::make_unique<NetStream>(own, true, QvStream::DECODE);
    NetStream& schedd = *end;
    NetStream peer(b, true, QvStream::ENCODE);
    schedd.setTimeoutMs(5000);
    peer.setTimeoutMs(5000);
    PeerMachine m;
    m.name = "alpha";
    m.index = 0;
    schedd.setIdentity(std::make_shared<Identity>(ownerUid(), ownerGid(), m, "127.0.0.1", Transport::Unix,
                                                  std::make_shared<SecurityPolicy>()));
    schedd.setControlWord(34);
    peer.encode();
    {
      RouteWordScope scope(peer, routeWord(kOriginCommand, kOriginSchedd, tx::JobArrived));
      Element* e = job;
      EXPECT_TRUE(peer.route(e) && peer.endofrecord(1));
    }
    if (job->type != Job::INTERACTIVE) {
      const std::string exe = *spool_ / exeName;
      writeFile(exe, std::string("executable ") + exeName);
      EXPECT_GE(NetFile::send(peer, exe.c_str()), 0);
      int flag = 0;
      EXPECT_TRUE(peer.route(flag) && peer.endofrecord(1));
    }
    int none = 0;
    EXPECT_TRUE(peer.route(none) && peer.endofrecord(1));
    int rc = d_->jobArrivedFromSubmit(schedd);
    end.reset();  // the schedd's end closes: an ack that never came reads as none
    firstAck = secondAck = -9;
    recv_ack(peer, firstAck);
    recv_ack(peer, secondAck);
    return rc;
  }
  QmJob* newJob(int number, int type) {
    QmJob* job = makeJob(number, {{0}, {0}});
    job->type = type;
    if (type != Job::INTERACTIVE) job->executables.push_back("/bin/exe0");
    auto* c = new Credential;
    c->userName = "qvtest";
    c->uid = static_cast<int>(ownerUid());
    c->groupName = "qvtest";
    c->gid = static_cast<int>(ownerGid());
    job->setCredential(c);
    return job;
  }
  std::unique_ptr<ScratchDir> spool_;
  std::unique_ptr<ArrivalDaemon> d_;
  string oldMailer_;
};

TEST_F(ArrivalUnit, DelegatedCredentialResultsAndAFailingStore) {
  struct Case {
    const char* what;
    int type;
    int creds;
    bool queue;  // a job queue to store in
    int rc, firstAck, secondAck;
    bool jobNew, filed;
    int hold;   // the steps' hold afterwards
    int state;  // the steps' state afterwards
    const char* line;
  } cases[] = {
      {"batch, nothing delegated", Job::BATCH, 0, true, 1, 1, 1, true, true, 0, STATE_IDLE, nullptr},
      {"batch, credentials taken over", Job::BATCH, 1, true, 1, 1, 1, true, true, 0, STATE_IDLE, nullptr},
      {"batch, no delegated credentials", Job::BATCH, -1, true, 1, 1, 1, true, true, StepVars::USER_HOLD, STATE_IDLE,
       "Job will be placed on User Hold."},
      {"interactive, no delegated credentials", Job::INTERACTIVE, -1, true, 1, 1, 1, false, true, 0, STATE_NOTRUN,
       nullptr},
      {"no job queue", Job::BATCH, 0, false, 0, 0, -9, false, false, 0, STATE_IDLE,
       "JOB_ARRIVED: Cannot store job alpha.%d in JobQueue. No further processing will occur."},
  };
  int number = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    if (c.queue) {
      ASSERT_EQ(d_->createJobQueue(), nullptr);
    }
    LogCapture log;
    d_->credsResult = c.creds;
    QmJob* job = newJob(++number, c.type);
    int first = 0, second = 0;
    EXPECT_EQ(arrive(job, first, second), c.rc) << log.text();
    EXPECT_EQ(first, c.firstAck);
    EXPECT_EQ(second, c.secondAck);
    EXPECT_EQ(d_->sent, c.jobNew ? std::vector<int>{7} : std::vector<int>{}) << log.text();
    const string id = string("alpha.") + string(std::to_string(number).c_str());
    ScheddJob* rec = d_->findJob(id);
    EXPECT_EQ(rec != nullptr, c.filed);
    if (rec != nullptr) rec->rel_ref("test");
    if (c.line != nullptr) {
      char text[200];
      snprintf(text, sizeof text, c.line, number);
      EXPECT_EQ(log.count(text), 1) << log.text();
    }
    if (c.filed) {
      for (int i = 0; i < 2; i++) {
        ScheddStep* s = d_->findStep(id + "." + string(std::to_string(i).c_str()), "test");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->step->stepVars().hold, c.hold) << i;
        EXPECT_EQ(s->step->state(), c.state) << i;
        s->rel_stepRef("test");
      }
      EXPECT_EQ(d_->heldCount(), c.hold != 0 ? 2 : 0);
      // What the queue holds comes back as it was filed.
      int stored = 0;
      d_->jobQueue()->scan([&](Job* j) {
        if (j->number() != number) return;
        stored++;
        for (int i = 0; i < j->stepList().size(); i++) EXPECT_EQ(j->stepList().step(i)->stepVars().hold, c.hold);
      });
      EXPECT_EQ(stored, 1);
    } else {
      struct stat sb {};
      char name[64];
      snprintf(name, sizeof name, "/job%06d.ickpt.0", number);
      EXPECT_NE(stat((spool_->path() + name).c_str(), &sb), 0) << "a refused job leaves no file";
    }
    job->rel_ref("test");
  }
}

// An answer that cannot be written ends the job: nothing of it stays in the trees, the job
// queue or the spool, and the central manager never hears of it.
TEST_F(ArrivalUnit, AnAnswerThatCannotBeWrittenEndsTheJob) {
  struct Case {
    const char* what;
    int failWrite;
    int firstAck;  // as the submitter read it
  } cases[] = {
      {"first answer", 1, -9},
      {"second answer", 2, 1},
  };
  int number = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    ASSERT_EQ(d_->createJobQueue(), nullptr);
    LogCapture log;
    QmJob* job = newJob(++number, Job::BATCH);
    int first = 0, second = 0;
    EXPECT_EQ(arrive(job, first, second, c.failWrite), 0) << log.text();
    EXPECT_EQ(first, c.firstAck);
    EXPECT_EQ(second, -9);
    EXPECT_TRUE(d_->sent.empty()) << log.text();
    const string id = string("alpha.") + string(std::to_string(number).c_str());
    ScheddJob* rec = d_->findJob(id);
    EXPECT_EQ(rec, nullptr);
    if (rec != nullptr) rec->rel_ref("test");
    int stored = 0;
    d_->jobQueue()->scan([&](Job* j) { stored += j->number() == number; });
    EXPECT_EQ(stored, 0);
    struct stat sb {};
    char name[64];
    snprintf(name, sizeof name, "/job%06d.ickpt.0", number);
    EXPECT_NE(stat((spool_->path() + name).c_str(), &sb), 0) << "an ended job leaves no file";
    EXPECT_EQ(stagedLeft(*spool_), std::vector<std::string>{}) << "nor one on its way to its name";
    job->rel_ref("test");
  }
}

// A job queue on a file system without room: the submitter's refusal carries the reason (the
// answer with a text), nothing of the job stays, and once there is room again the same job is
// taken: the queue did not turn read-only.
TEST_F(ArrivalUnit, AJobQueueWithoutRoomRefusesWithTheReasonAndTakesJobsAgainLater) {
  fresh();
  ASSERT_EQ(d_->createJobQueue(), nullptr);
  KeyedStore& store = static_cast<KeyedQueue*>(d_->jobQueue())->store();
  store.TEST_setWrite([](int, const std::string&) { return ENOSPC; });
  LogCapture log;
  QmJob* job = newJob(61, Job::BATCH);
  int first = 0, second = 0;
  EXPECT_EQ(arrive(job, first, second), 0) << log.text();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2) << "the refusal that carries a text";
  EXPECT_EQ(log.count("JOB_ARRIVED: Cannot store job alpha.61 in JobQueue."), 1) << log.text();
  EXPECT_EQ(log.count("No space left on device"), 2) << "the store's line and the reason sent\n" << log.text();
  ScheddJob* rec = d_->findJob(string("alpha.61"));
  EXPECT_EQ(rec, nullptr);
  if (rec != nullptr) rec->rel_ref("test");
  struct stat sb {};
  EXPECT_NE(stat((spool_->path() + "/job000061.ickpt.0").c_str(), &sb), 0) << "a refused job leaves no file";
  EXPECT_TRUE(d_->sent.empty());
  job->rel_ref("test");

  store.TEST_setWrite(nullptr);
  QmJob* again = newJob(61, Job::BATCH);
  EXPECT_EQ(arrive(again, first, second), 1) << log.text();
  EXPECT_EQ(second, 1);
  EXPECT_EQ(d_->sent, std::vector<int>{7});
  int stored = 0;
  d_->jobQueue()->scan([&](Job* j) { stored += j->number() == 61; });
  EXPECT_EQ(stored, 1);
  again->rel_ref("test");
}

// The arrival's files and the spool directory are synced in one round before the job joins
// the queue; a round that fails (a file's sync, or the directory's) refuses the job with the
// reason, leaves nothing of it, and the next arrival syncs afresh and is taken.
TEST_F(ArrivalUnit, TheSpoolFilesAreSyncedInOneRoundAndAFailedRoundRefuses) {
  struct Case {
    const char* what;
    bool failFile, failDir;
  } cases[] = {
      {"the executable's sync fails", true, false},
      {"the spool directory's sync fails", false, true},
  };
  int number = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    ASSERT_EQ(d_->createJobQueue(), nullptr);
    struct stat dirSt {};
    ASSERT_EQ(stat(spool_->path().c_str(), &dirSt), 0);
    // What each sync was asked for: the spool directory, or a file of the spool.
    std::vector<std::string> synced;
    d_->TEST_spoolSync().TEST_setSync([&](int fd) {
      struct stat st {};
      fstat(fd, &st);
      const bool dir = S_ISDIR(st.st_mode) && st.st_ino == dirSt.st_ino;
      synced.push_back(dir ? "dir" : "file");
      if ((dir && c.failDir) || (!dir && c.failFile)) {
        errno = EIO;
        return -1;
      }
      return fsync(fd);
    });
    LogCapture log;
    QmJob* job = newJob(++number, Job::BATCH);
    int first = 0, second = 0;
    EXPECT_EQ(arrive(job, first, second), 0) << log.text();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2) << "the refusal that carries a text";
    EXPECT_EQ(synced, (std::vector<std::string>{"file", "dir"})) << "the executable, then the directory";
    EXPECT_EQ(d_->TEST_spoolSync().TEST_rounds(), 1);
    EXPECT_EQ(log.count(c.failDir ? "cannot sync the spool directory" : "cannot sync the spool file"), 1) << log.text();
    const string id = string("alpha.") + string(std::to_string(number).c_str());
    ScheddJob* rec = d_->findJob(id);
    EXPECT_EQ(rec, nullptr);
    if (rec != nullptr) rec->rel_ref("test");
    int stored = 0;
    d_->jobQueue()->scan([&](Job* j) { stored += j->number() == number; });
    EXPECT_EQ(stored, 0);
    char name[64];
    snprintf(name, sizeof name, "/job%06d.ickpt.0", number);
    struct stat sb {};
    EXPECT_NE(stat((spool_->path() + name).c_str(), &sb), 0) << "a refused job leaves no file";
    EXPECT_TRUE(d_->sent.empty());
    job->rel_ref("test");

    // The failure was not kept: the same job comes again and is taken, its files synced.
    d_->TEST_spoolSync().TEST_setSync(nullptr);
    QmJob* again = newJob(number, Job::BATCH);
    EXPECT_EQ(arrive(again, first, second), 1) << log.text();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(d_->TEST_spoolSync().TEST_rounds(), 2);
    EXPECT_EQ(stat((spool_->path() + name).c_str(), &sb), 0);
    stored = 0;
    d_->jobQueue()->scan([&](Job* j) { stored += j->number() == number; });
    EXPECT_EQ(stored, 1);
    again->rel_ref("test");
  }
}

// Eight submitters at once, each arrival on its own thread holding thread control as a
// transaction does: each gets a number of its own, all are acknowledged, the spool rounds are
// shared (the first is held until the seven others wait for the next), and after a restart
// the queue holds every acknowledged job with its executable as it was sent.
TEST_F(ArrivalUnit, ConcurrentArrivalsShareSpoolSyncsAndAllSurviveARestart) {
  constexpr int kSubmitters = 8;
  fresh();
  ASSERT_EQ(d_->createJobQueue(), nullptr);
  std::atomic<int> rounds{0};
  d_->TEST_spoolSync().TEST_setBeforeRound([&] {
    if (rounds++ != 0) return;
    while (d_->TEST_spoolSync().TEST_waiting() < kSubmitters - 1) std::this_thread::yield();
  });
  std::vector<int> numbers(kSubmitters, -1), rc(kSubmitters, -1), first(kSubmitters, -9), second(kSubmitters, -9);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubmitters; t++) {
    threads.emplace_back([&, t] {
      Thread::gainControl();
      numbers[t] = d_->createCluster();
      QmJob* job = newJob(numbers[t], Job::BATCH);
      const std::string exe = "exe." + std::to_string(t);
      rc[t] = arrive(job, first[t], second[t], 0, exe.c_str());
      job->rel_ref("test");
      Thread::loseControl();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), static_cast<size_t>(kSubmitters))
      << "every submitter has a number of its own";
  for (int t = 0; t < kSubmitters; t++) {
    EXPECT_GT(numbers[t], 0);
    EXPECT_EQ(rc[t], 1) << "submitter " << t;
    EXPECT_EQ(first[t], 1) << "submitter " << t;
    EXPECT_EQ(second[t], 1) << "submitter " << t;
  }
  EXPECT_EQ(d_->TEST_spoolSync().TEST_rounds(), 2) << "the seven that came during the first round shared one";
  EXPECT_TRUE(std::filesystem::is_directory(*spool_ / "arriving/00")) << "the files were made in the shards";
  EXPECT_EQ(stagedLeft(*spool_), std::vector<std::string>{}) << "every file took its final name";

  // A restart: a new daemon on the same spool reads the queue.
  d_.reset();
  Machine::TEST_clearRegistry();
  d_ = std::make_unique<ArrivalDaemon>();
  d_->TEST_setSpool(spool_->path().c_str());
  ASSERT_EQ(d_->createJobQueue(), nullptr);
  std::set<int> stored;
  d_->jobQueue()->scan([&](Job* j) { stored.insert(j->number()); });
  EXPECT_EQ(stored, std::set<int>(numbers.begin(), numbers.end()));
  for (int t = 0; t < kSubmitters; t++) {
    char name[64];
    snprintf(name, sizeof name, "/job%06d.ickpt.0", numbers[t]);
    EXPECT_EQ(fileText(spool_->path() + name), "executable exe." + std::to_string(t)) << name;
  }
  EXPECT_GT(d_->createCluster(), *std::max_element(numbers.begin(), numbers.end())) << "no number comes again";
}

}  // namespace

// The arrival's traces name the function that runs it, with its whole parameter list, and
// every reference and lock it takes under that label it gives back under the same label (the
// holds that release them at the end of the arrival carry it).
TEST_F(ArrivalUnit, TakesAndGivesBackUnderTheArrivalFunctionsOwnLabel) {
  const std::string label = "int QmDaemon::jobArrivedFromSubmit(QvStream&, bool*)";
  struct Case {
    const char* what;
    const char* queueText;  // the job queue: "" none, else a queue is made
    int rc;
  } cases[] = {
      {"a job taken", "queue", 1},
      {"a job refused (no job queue)", "", 0},
  };
  int number = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    if (c.queueText[0] != '\0') {
      ASSERT_EQ(d_->createJobQueue(), nullptr);
    }
    QmJob* job = newJob(++number, Job::BATCH);
    const std::string step0 = "alpha." + std::to_string(number) + ".0";
    std::string text;
    {
      LogCapture log(D_ALWAYS | D_LOCKING | D_REFCOUNT);
      int first = 0, second = 0;
      EXPECT_EQ(arrive(job, first, second), c.rc) << log.text();
      text = log.text();
    }
    auto count = [&text](const std::string& needle) { return qv_test::countOf(text, needle); };
    // Every reference the arrival took under its label (the job's, the steps') is given back
    // under it.
    int taken = 0, given = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(", label ");
      if (at == std::string::npos || line.find("jobArrivedFromSubmit") == std::string::npos) continue;
      EXPECT_EQ(line.substr(at + 8), label + ".") << line;
      if (line.find("+REF(") != std::string::npos) taken++;
      if (line.find("-REF(") != std::string::npos) given++;
    }
    EXPECT_GE(taken, 1) << text;
    EXPECT_EQ(taken, given) << text;
    if (c.rc == 1) {
      // The first step, locked and unlocked, referenced and released.
      EXPECT_EQ(count("AR: " + label + ": step " + step0 + " is locked.\n"), 1) << text;
      EXPECT_EQ(count("AR: " + label + ": step " + step0 + " is unlocked.\n"), 1) << text;
      EXPECT_EQ(count(label + ": Step " + step0 + " stepRef count incremented"),
                count(label + ": Step " + step0 + " stepRef count decremented"))
          << text;
      EXPECT_GE(count(label + ": Step " + step0 + " stepRef count decremented"), 1) << text;
    }
    job->rel_ref("test");
  }
}

// A job of this cluster naming cluster input files has them copied to their remote names as
// its owner before it is taken; a copy that fails refuses the job with the reason (answer 2)
// and leaves neither the job nor a copy. Root only (the user proxy starts as root).
TEST_F(ArrivalUnit, ClusterInputFilesAreCopiedAsTheOwnerBeforeTheJobIsTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "the user proxy starts as root";
  struct Row {
    const char* what;
    bool sourceThere;
    int secondAck;
  } rows[] = {{"the input is there", true, 1}, {"the input is missing", false, 2}};
  int number = 70;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    ASSERT_EQ(d_->createJobQueue(), nullptr);
    QmJob::TEST_setProxyPlace(QV_BIN_DIR, "alpha");
    ScratchDir files;
    chmod(files.path().c_str(), 0755);
    chown(files.path().c_str(), ownerUid(), ownerGid());
    if (r.sourceThere) writeFile(files / "in", "input\n");
    LogCapture log(D_ALWAYS | D_CONVOY);
    QmJob* job = newJob(++number, Job::BATCH);
    auto* f = new ClusterFile;
    f->localFile = (files / "in").c_str();
    f->unresolvedRemote = (files / "staged").c_str();
    job->clusterInputFiles.append(f);
    int first = 0, second = 0;
    arrive(job, first, second);
    QmJob::TEST_setProxyPlace(nullptr, nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, r.secondAck) << log.text();
    int stored = 0;
    d_->jobQueue()->scan([&](Job* j) {
      if (j->number() != number) return;
      stored++;
      EXPECT_NE(j->clusterFileFlags & QmJob::CF_INPUT_COPIES, 0);
      ASSERT_EQ(j->clusterInputFiles.count(), 1);
      EXPECT_EQ(j->clusterInputFiles.at(0)->placed, 1) << "the copy is this schedd's to remove";
    });
    struct stat sb {};
    if (r.sourceThere) {
      EXPECT_EQ(stored, 1);
      EXPECT_EQ(fileText(files / "staged"), "input\n");
      ASSERT_EQ(stat((files / "staged").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_uid, ownerUid()) << "copied as the owner";
    } else {
      EXPECT_EQ(stored, 0);
      EXPECT_NE(stat((files / "staged").c_str(), &sb), 0) << "no copy is left";
      EXPECT_NE(log.text().find("2539-890"), std::string::npos) << log.text();
      const string id = string("alpha.") + string(std::to_string(number).c_str());
      ScheddJob* rec = d_->findJob(id);
      EXPECT_EQ(rec, nullptr);
      if (rec != nullptr) rec->rel_ref("test");
    }
    job->rel_ref("test");
  }
}
