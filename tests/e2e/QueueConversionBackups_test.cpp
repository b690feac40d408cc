// qvdbconvert in the spool of the stopped one-machine schedd: -d prints the queued jobs and
// changes no file, no mode and no directory; a conversion keeps the queue and the history
// as the schedd left them in job_queue_in and history_in (-D prints the converted jobs); a
// second run finds those backups, names them and refuses, leaving every file as it was.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "qvapi/base/version.h"
#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// Each file of dir: its size, a digest of its bytes, its mode and its inode (a file written
// again under its name by a rename gets another inode); "." the directory's own mode.
std::map<std::string, std::string> spoolState(const std::string& dir) {
  std::map<std::string, std::string> out;
  struct stat st;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file() || lstat(e.path().c_str(), &st) != 0) continue;
    const std::string bytes = e2e::fileText(e.path().string());
    out[e.path().filename().string()] = std::to_string(bytes.size()) + " bytes, digest " +
                                        std::to_string(std::hash<std::string>{}(bytes)) + ", mode " +
                                        std::to_string(st.st_mode & 07777) + ", inode " + std::to_string(st.st_ino);
  }
  if (stat(dir.c_str(), &st) == 0) out["."] = "mode " + std::to_string(st.st_mode & 07777);
  return out;
}

// The file's bytes ("" for none).
std::string bytesOf(const std::string& path) { return e2e::fileText(path); }

class QueueConversionBackups : public OneMachine {
 protected:
  void writeUserFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    if (passwd* pw = getpwnam(kUser.c_str())) lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
  }

  CommandResult dbconvert(const std::vector<std::string>& args) {
    return cluster_->command(host_, "", "qvdbconvert", args, e2e::hostDir(cluster_->spec(), host_) + "/spool");
  }

  // What -d and -D print of the held job n of class A: the date and the requirement texts
  // are the submission's, anything on one line.
  std::string jobPattern(int n) const {
    const std::string id = std::regex_replace(jobId(n), std::regex("\\."), "\\.");
    return "==================== Job " + id +
           " ====================\n"
           "         Job Name: held\n"
           "            Owner: qvtest\n"
           "       Queue Date: [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n"
           "        Queue Key: " +
           std::to_string(n) +
           "\n"
           "            Steps: 1\n"
           "-------------------- Step " +
           id +
           "\\.0 --------------------\n"
           "           Status: Idle\n"
           "             Hold: User\n"
           "            Class: A\n"
           "     Requirements: [^\n]*\n"
           "      Preferences: [^\n]*\n";
  }
};

TEST_F(QueueConversionBackups, ASecondRunRefusesNamingTheBackupsAndDisplayChangesNothing) {
  addClasses(cluster_->spec(), host_, "A: type = class\n", "No_Class(4) A(4)");
  START_CLUSTER();
  const std::string dir = workDir("convert");
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  // A job that ends gives the schedd a history; two held ones stay in its queue.
  writeUserFile(dir + "/short.cmd",
                "# @ job_name = short\n# @ executable = sample_job.sh\n# @ arguments = -\n# @ output = short.out\n"
                "# @ error = short.err\n# @ notification = never\n# @ queue\n");
  writeUserFile(dir + "/held_a.cmd",
                "# @ job_name = held\n# @ executable = sample_job.sh\n# @ output = held.out\n# @ error = held.err\n"
                "# @ hold = user\n# @ class = A\n# @ queue\n");
  CommandResult sub = as(kUser, "qvsubmit", {"short.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit short.cmd: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + jobId(1) + " "); }, kDeadline), host_,
            "the short job reaches the history:\n" + history(), "SchedLog");
  for (int i = 0; i < 2; i++) {
    sub = as(kUser, "qvsubmit", {"held_a.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit held_a.cmd: " + sub.out + sub.err, "SchedLog");
  }
  CommandResult q;
  const bool listed = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {});
        return q.status == 0 && !e2e::rowOf(q.out, jobId(2) + ".0").empty() &&
               !e2e::rowOf(q.out, jobId(3) + ".0").empty();
      },
      kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvq lists the two held jobs:\n" + q.out + q.err, "SchedLog");
  ASSERT_EQ(cluster_->stopMaster(host_), 0);
  // An administrator opened the spool to look at it; the tools must leave that as it is.
  ASSERT_EQ(chmod(spool.c_str(), 0755), 0);

  // -d prints the two jobs and leaves every file, its mode and the directory as they were.
  const auto left = spoolState(spool);
  const std::string queueDir = bytesOf(spool + "/job_queue.dir"), queuePag = bytesOf(spool + "/job_queue.pag");
  const std::string historyFile = bytesOf(spool + "/history");
  ASSERT_FALSE(queuePag.empty());
  ASSERT_FALSE(historyFile.empty());
  CommandResult display = dbconvert({"-d"});
  EXPECT_EQ(display.status, 0) << display.out << display.err;
  EXPECT_EQ(display.out, "");
  EXPECT_TRUE(std::regex_match(display.err, std::regex(jobPattern(2) + jobPattern(3)))) << display.err;
  EXPECT_EQ(spoolState(spool), left);
  // Back to the mode the schedd gave it: the conversion writes a queue there, and a queue
  // makes its directory private (saying so).
  ASSERT_EQ(chmod(spool.c_str(), 0700), 0);

  // The conversion: the old queue and history are kept as they were, and -D prints the
  // converted jobs as -d printed them before.
  const std::string release = qv_release();
  CommandResult first = dbconvert({"-D"});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out,
            "qvdbconvert: Job 2, held, has 1 steps and\nwas successfully converted to " + release +
                " format\nqvdbconvert: Job 3, held, has 1 steps and\nwas successfully converted to " + release +
                " format\nqvdbconvert: history has been renamed to history_in\nqvdbconvert: SUMMARY:\nNumber of jobs "
                "in converted job_queue     : 2\nNumber of job steps in converted job_queue: 2\n\nThe files:\n"
                "job_queue.dir and job_queue.pag\nhave been renamed to\njob_queue_in.dir and job_queue_in.pag\n\n"
                "You may now bring up Qorvane " +
                release + "\n")
      << first.err;
  EXPECT_EQ(first.err, display.err);
  EXPECT_TRUE(bytesOf(spool + "/job_queue_in.dir") == queueDir) << "job_queue_in.dir is not job_queue.dir as it was";
  EXPECT_TRUE(bytesOf(spool + "/job_queue_in.pag") == queuePag) << "job_queue_in.pag is not job_queue.pag as it was";
  EXPECT_TRUE(bytesOf(spool + "/history_in") == historyFile) << "history_in is not the history as it was";
  EXPECT_FALSE(std::filesystem::exists(spool + "/history"));

  // A second run would put the converted queue over the backups: it names them and refuses,
  // and every file stays as it is.
  const auto converted = spoolState(spool);
  CommandResult second = dbconvert({});
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_EQ(second.out,
            "qvdbconvert: The backups of an earlier run are in the way: job_queue_in.dir, job_queue_in.pag, "
            "history_in.\nThey hold the queue and the history as they were before that run; move them elsewhere and "
            "run qvdbconvert again.\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(spoolState(spool), converted);
  EXPECT_TRUE(bytesOf(spool + "/job_queue_in.pag") == queuePag) << "the queue as the schedd left it is lost";
  EXPECT_TRUE(bytesOf(spool + "/history_in") == historyFile) << "the history as the schedd left it is lost";
}

}  // namespace
