// The schedd's history files: one record per ended job read back through the library's
// reader, the accounting switches, the failure that turns accounting off and mails the
// administrators once, a torn last record, and the reservation history text.
#include "schedd/ScheddHistory.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/process/LocalMailer.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

class ScheddHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mail program records argv and the message, one file per mail.
    prog_ = dir_ / "mail.sh";
    writeFile(prog_, "#!/bin/sh\nn=$(ls " + mail_.path() +
                         " | grep -c '^sent')\n"
                         "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; cat; } > " +
                         mail_.path() + "/sent$n\n");
    ASSERT_EQ(chmod(prog_.c_str(), 0700), 0);
    oldProgram_ = LocalMailer::program();
    LocalMailer::setProgram(prog_.c_str());
  }
  void TearDown() override {
    ScheddHistory::instance().closeAll();
    LocalMailer::setProgram(oldProgram_.c_str());
  }
  void configure(int flags, const std::string& jobPath, const std::string& resPath = "") {
    ScheddHistory::Settings s;
    s.flags = flags;
    s.jobPath = jobPath.c_str();
    s.reservationPath = resPath.c_str();
    ScheddHistory::MailHooks h;
    h.administrators = [] { return std::vector<string>{string("qvadmin1"), string("qvadmin2")}; };
    h.program = "Qorva_schedd";
    h.hostName = "alpha.example";
    ScheddHistory::instance().configure(s, h);
  }
  int mails() {
    int n = 0;
    while (access((mail_ / ("sent" + std::to_string(n))).c_str(), F_OK) == 0) n++;
    return n;
  }
  // A finished two-step job: step 0 exited 3, step 1 removed.
  static QmJob* endedJob(int number) {
    QmJob* j = makeJob(number, {{STATE_COMPLETED, 0, {"ex1"}}, {STATE_REMOVED}});
    j->stepList().step(0)->completionCode = 768;
    return j;
  }
  static std::vector<std::string> readIds(const std::string& path) {
    std::vector<std::string> ids;
    JobHistoryFile::readJobs(path.c_str(), [&](Job* j) { ids.push_back(j->id().c_str()); });
    return ids;
  }

  ScratchDir dir_, mail_;
  std::string prog_;
  string oldProgram_;
  LogCapture log_;
};

TEST_F(ScheddHistoryTest, EndedJobLeavesOneRecordTheReaderShowsWhole) {
  std::string path = dir_ / "history";
  configure(ScheddHistory::JOBS, path);
  QmJob* job = endedJob(7);
  EXPECT_EQ(ScheddHistory::instance().appendJob(job), 1);
  job->rel_ref("test");

  int seen = 0;
  EXPECT_EQ(JobHistoryFile::readJobs(path.c_str(),
                                     [&](Job* j) {
                                       seen++;
                                       EXPECT_STREQ(j->id().c_str(), "alpha.7");
                                       EXPECT_STREQ(j->name.c_str(), "job7");
                                       ASSERT_EQ(j->stepList().size(), 2);
                                       EXPECT_EQ(j->stepList().step(0)->state(), STATE_COMPLETED);
                                       EXPECT_EQ(j->stepList().step(1)->state(), STATE_REMOVED);
                                       EXPECT_EQ(j->stepList().step(0)->completionCode, 768);
                                       ASSERT_EQ(j->stepList().step(0)->machineStatusList.count(), 1);
                                     }),
            1);
  EXPECT_EQ(seen, 1);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(mails(), 0);
}

TEST_F(ScheddHistoryTest, NoRecordWithoutAccountingOrWithoutAFileObject) {
  std::string path = dir_ / "history";
  struct Case {
    const char* what;
    int configured;  // flags at configuration
    bool switchOn;   // job accounting switched on afterwards (as transaction 113 does)
  } cases[] = {
      {"accounting off", 0, false},
      {"switched on without a file object", 0, true},
      {"reservations only", ScheddHistory::RESERVATIONS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    configure(c.configured, path);
    if (c.switchOn) ScheddHistory::instance().setJobAccounting(true);
    QmJob* job = endedJob(1);
    EXPECT_EQ(ScheddHistory::instance().appendJob(job), 0);
    job->rel_ref("test");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
  // Switched off at run time: the object stays, no record is written; on again, they resume.
  configure(ScheddHistory::JOBS, path);
  ScheddHistory::instance().setJobAccounting(false);
  QmJob* a = endedJob(2);
  EXPECT_EQ(ScheddHistory::instance().appendJob(a), 0);
  ScheddHistory::instance().setJobAccounting(true);
  QmJob* b = endedJob(3);
  EXPECT_EQ(ScheddHistory::instance().appendJob(b), 1);
  a->rel_ref("test");
  b->rel_ref("test");
  EXPECT_EQ(readIds(path), std::vector<std::string>{"alpha.3"});
}

TEST_F(ScheddHistoryTest, FailedAppendTurnsJobAccountingOffAndMailsTheAdministratorsOnce) {
  // The directory is missing: the file cannot open (errno 2).
  std::string path = dir_ / "missing/history";
  configure(ScheddHistory::JOBS | ScheddHistory::RESERVATIONS, path);
  QmJob* job = endedJob(4);
  EXPECT_EQ(ScheddHistory::instance().appendJob(job), -1);
  EXPECT_FALSE(ScheddHistory::instance().jobAccounting());
  EXPECT_TRUE(ScheddHistory::instance().reservationAccounting()) << "only the job switch turns off";
  EXPECT_EQ(log_.count("Writing alpha.4[job4] to history file FAILED, errno = 2."), 1);
  ASSERT_EQ(mails(), 1);
  std::string m = fileText(mail_ / "sent0");
  EXPECT_EQ(m.rfind("-oi\n--\nqvadmin1\nqvadmin2\n", 0), 0u) << m;
  EXPECT_NE(m.find("Subject: Qorva_schedd: Problem with history file.\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Qorva_schedd: Error appending job job4 to the history file, errno = 2.\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Qorva_schedd: Accounting has been disabled on machine: alpha.example.\n"), std::string::npos) << m;
  EXPECT_NE(
      m.find("Qorva_schedd: Re-enable with: qvctl -h alpha.example reconfig or qvctl -h alpha.example recycle.\n"),
      std::string::npos)
      << m;
  // The next job writes nothing and mails nothing.
  EXPECT_EQ(ScheddHistory::instance().appendJob(job), 0);
  EXPECT_EQ(mails(), 1);
  job->rel_ref("test");
}

TEST_F(ScheddHistoryTest, TornLastRecordIsCutBeforeTheNextJobIsWritten) {
  std::string path = dir_ / "history";
  configure(ScheddHistory::JOBS, path);
  for (int n : {1, 2}) {
    QmJob* j = endedJob(n);
    ASSERT_EQ(ScheddHistory::instance().appendJob(j), 1);
    j->rel_ref("test");
  }
  ScheddHistory::instance().closeAll();
  // A crash in the middle of an append: part of a third record at the end.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  { std::ofstream(path, std::ios::app) << std::string("\x00\x00\x01\x00partial", 11); }
  // The schedd starts again and a job ends.
  configure(ScheddHistory::JOBS, path);
  QmJob* j = endedJob(3);
  ASSERT_EQ(ScheddHistory::instance().appendJob(j), 1);
  j->rel_ref("test");
  EXPECT_EQ(readIds(path), (std::vector<std::string>{"alpha.1", "alpha.2", "alpha.3"}));
}

// A file-size limit stops an append part of the way (the write is short, then EFBIG): the
// failure is reported and turns job accounting off, and the records already written stay
// readable. The limit is set in a child process so that the test program keeps its own.
TEST_F(ScheddHistoryTest, AppendStoppedByTheFileSizeLimitFailsAndKeepsTheEarlierRecords) {
  std::string path = dir_ / "history";
  configure(ScheddHistory::JOBS, path);
  QmJob* first = endedJob(1);
  ASSERT_EQ(ScheddHistory::instance().appendJob(first), 1);
  first->rel_ref("test");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
    rlimit lim{static_cast<rlim_t>(st.st_size + 16), static_cast<rlim_t>(st.st_size + 16)};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(9);
    QmJob* second = endedJob(2);
    const int rc = ScheddHistory::instance().appendJob(second);
    const bool off = !ScheddHistory::instance().jobAccounting();
    _exit((rc == -1 ? 0 : 1) | (off ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the append was reported done; 2: accounting stayed on";
  EXPECT_EQ(log_.count("Writing alpha.2[job2] to history file FAILED, errno = " + std::to_string(EFBIG) + "."), 1)
      << log_.text();
  EXPECT_EQ(mails(), 1);
  // The schedd starts again: the first record is whole, the cut one is gone, the next job follows.
  ScheddHistory::instance().closeAll();
  configure(ScheddHistory::JOBS, path);
  QmJob* third = endedJob(3);
  ASSERT_EQ(ScheddHistory::instance().appendJob(third), 1);
  third->rel_ref("test");
  EXPECT_EQ(readIds(path), (std::vector<std::string>{"alpha.1", "alpha.3"}));
}

TEST_F(ScheddHistoryTest, ReservationHistoryIsTheTextAloneAndAFailureMailsItsOwnLines) {
  std::string path = dir_ / "res_history";
  configure(ScheddHistory::RESERVATIONS, "", path);
  Reservation* r = makeReservation(5);
  EXPECT_EQ(ScheddHistory::instance().appendReservation(r), 1);
  EXPECT_EQ(fileText(path), std::string(r->getHistory().c_str()));
  EXPECT_EQ(mails(), 0);

  configure(ScheddHistory::RESERVATIONS, "", dir_ / "missing/res_history");
  EXPECT_EQ(ScheddHistory::instance().appendReservation(r), -1);
  EXPECT_FALSE(ScheddHistory::instance().reservationAccounting());
  EXPECT_EQ(
      log_.count("RES: Writing " + std::string(r->id().c_str()) + " to reservation history file FAILED, errno = 2."),
      1);
  ASSERT_EQ(mails(), 1);
  std::string m = fileText(mail_ / "sent0");
  EXPECT_NE(m.find("Error appending reservation " + std::string(r->id().c_str()) +
                   " to the reservation history file, errno = 2.\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("Accounting for reservations has been disabled on machine: alpha.example.\n"), std::string::npos)
      << m;
  EXPECT_NE(m.find("Re-enable with: qvctl -h alpha.example reconfig"), std::string::npos) << m;
  r->rel_ref("test");
}

}  // namespace
