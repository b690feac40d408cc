// End to end: a step whose owner asked to be told of everything. At its start the owner's
// tracker runs as the owner with the event, and no mail goes out; at its end (exit 3) the
// tracker runs again, one mail reaches the owner through the mail program, and the step's
// Globus log gets a line for each event.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>

#include "qvapi/model/Credential.h"
#include "qvapi/model/StepVars.h"
#include "schedd/testing/ScheddStartdFakes.h"

using namespace schedd_test;

namespace {

// The mails the recorder kept, in arrival order.
std::vector<std::string> mails(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "mail.", 5) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> texts;
  for (const std::string& n : names) texts.push_back(fileText(dir + "/" + n));
  return texts;
}

int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class ScheddNotifyRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = getpwnam("qvtest");
    if (owner_ == nullptr || geteuid() != 0) GTEST_SKIP() << "needs root and the test user qvtest";
    ownerUid_ = owner_->pw_uid;
    ownerGid_ = owner_->pw_gid;
    // The owner runs the tracker from here and writes its record and the Globus log here.
    chmod(run_.dir.path().c_str(), 0755);
    userDir_ = run_.dir / "user";
    mkdir(userDir_.c_str(), 0777);
    chmod(userDir_.c_str(), 0777);
    mailDir_ = run_.dir / "mail";
    mkdir(mailDir_.c_str(), 0755);
    setenv("FAKE_MAIL_DIR", mailDir_.c_str(), 1);
    tracker_ = userDir_ + "/tracker.sh";
    record_ = userDir_ + "/record";
    writeFile(tracker_, "#!/bin/sh\necho \"$0 $@ $(id -u) $(id -g)\" >> " + record_ +
                            "\nhead -c 300 /dev/zero | tr '\\0' x >&2\n");
    chmod(tracker_.c_str(), 0755);
    globus_ = userDir_ + "/globus.log";
    run_.configure(&cm_, "STARTD_STREAM_PORT = " + std::to_string(startd_.port()) + "\nMAIL_PROGRAM = " + QV_BIN_DIR +
                             "/qv_mail_recorder\n");
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  void TearDown() override {
    unsetenv("FAKE_MAIL_DIR");
    if (run_.pid > 0) {
      EXPECT_EQ(run_.stop(), 0) << run_.log();
    }
  }
  // The owner's wishes, as the job carries them and as the central manager's copy does.
  void shape(Step* st) {
    StepVars& v = st->stepVars();
    v.notification = StepVars::NOTIFY_ALWAYS;
    v.tracker = tracker_.c_str();
    v.setRare().trackerArg = "myarg";
    v.setRare().globusSettings = {string("GLOBUS_NOTIFY_USER=YES"), string("GLOBUS_LOG=") + globus_.c_str()};
  }
  std::string submitOne() {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, 1, 1);
    auto* c = new Credential;
    c->userName = "qvtest";
    c->uid = static_cast<int>(ownerUid_);
    c->groupName = "";
    c->gid = static_cast<int>(ownerGid_);
    job->setCredential(c);
    shape(job->stepList().step(0));
    ArrivalScript script;
    script.files = {"#!/bin/sh\n"};
    // The schedd takes a job only from its owner: the job comes from the peer program as qvtest.
    const std::string saved = userDir_ + "/job.xdr";
    EXPECT_TRUE(saveJob(job, saved));
    chmod(saved.c_str(), 0644);
    PeerRun peer = runPeer(ownerUid_, run_.stream, {"submit", saved, userDir_});
    EXPECT_EQ(peer.exit, 0) << run_.log();
    EXPECT_EQ(peer.out, "acks 1 1\n") << run_.log();
    job->rel_ref("test");
    EXPECT_TRUE(cm_.awaitNumber(7)) << run_.log();
    return "localhost." + std::to_string(n) + ".0";
  }

  struct passwd* owner_ = nullptr;
  uid_t ownerUid_ = 0;
  gid_t ownerGid_ = 0;
  std::string userDir_, mailDir_, tracker_, record_, globus_;
  FakeCentralManager cm_;
  ScriptedStartd startd_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
};

TEST_F(ScheddNotifyRoad, TrackerAtStartAndEndMailOnceAndTheGlobusLine) {
  const std::string step = submitOne();
  ASSERT_EQ(
      dispatchStep(run_.stream, step, 0, {"localhost"}, Step::SERIAL, 1800000000, 0, [&](Step* st) { shape(st); }), 1)
      << run_.log();
  ASSERT_TRUE(startd_.awaitOrder(3)) << run_.log();
  const std::string ids = std::to_string(ownerUid_) + " " + std::to_string(ownerGid_);

  // The start: the tracker with state Running and code 0, and no mail.
  ASSERT_EQ(reportStatus(run_.stream, step, 1800000000, Status::READY), 1);
  ASSERT_EQ(reportStatus(run_.stream, step, 1800000000, Status::RUNNING), 1);
  ASSERT_TRUE(cm_.awaitNumber(9)) << run_.log();
  ASSERT_TRUE(eventually([&] { return lines(fileText(record_)) >= 1; })) << run_.log();
  EXPECT_EQ(fileText(record_), tracker_ + " " + step + " myarg Running 0 " + ids + "\n");
  EXPECT_TRUE(mails(mailDir_).empty());

  // The end with exit value 3: the tracker again, one mail to the owner, one Globus line.
  ASSERT_EQ(reportStatus(run_.stream, step, 0, Status::COMPLETED, 3 << 8), 1);
  ASSERT_TRUE(cm_.awaitNumber(10)) << run_.log();
  ASSERT_TRUE(eventually([&] { return lines(fileText(record_)) >= 2; })) << run_.log();
  EXPECT_EQ(fileText(record_), tracker_ + " " + step + " myarg Running 0 " + ids + "\n" + tracker_ + " " + step +
                                   " myarg Completed 768 " + ids + "\n");
  ASSERT_TRUE(eventually([&] { return mails(mailDir_).size() == 1; })) << run_.log();
  const std::string mail = mails(mailDir_).front();
  EXPECT_EQ(mail.rfind("to qvtest@localhost\n", 0), 0u) << mail;
  const std::string globus = fileText(globus_);
  // One line for the start, then the end's.
  EXPECT_EQ(lines(globus), 2) << globus;
  const std::string end = ";" + step + ";8;3\n";
  EXPECT_TRUE(globus.size() > end.size() && globus.compare(globus.size() - end.size(), end.size(), end) == 0) << globus;
  EXPECT_TRUE(run_.awaitLog("Output from monitor program:", 2)) << run_.log();

  // Nothing more comes once the job has gone.
  ASSERT_TRUE(startd_.awaitOrder(17)) << run_.log();
  EXPECT_EQ(run_.stop(), 0);
  EXPECT_EQ(mails(mailDir_).size(), 1u);
}

}  // namespace
