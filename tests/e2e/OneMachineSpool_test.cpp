// The spool on one machine: a missing spool at reread and at start-up, and a full spool under
// submissions and job ends.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// The host's configuration with its SPOOL line replaced by spool.
void pointSpoolAt(const std::string& config, const std::string& spool) {
  std::string text = e2e::fileText(config), out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    out += (line.rfind("SPOOL =", 0) == 0 ? "SPOOL = " + spool : line) + "\n";
  std::ofstream(config) << out;
}

// A re-read (SIGHUP) whose SPOOL names a missing directory is refused, naming the keyword; the
// schedd goes on with the old configuration and takes the next job.
TEST_F(OneMachine, ARereadNamingAMissingSpoolKeepsTheOldConfiguration) {
  START_CLUSTER();
  const std::string missing = top_ + "/no_such_spool";
  pointSpoolAt(e2e::configPath(cluster_->spec(), host_), missing);
  const pid_t schedd = cluster_->daemonPid(host_, "Qorva_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(schedd, SIGHUP), 0);
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "SchedLog", "SPOOL = " + missing + " cannot be used", kDeadline),
            host_, "the schedd names the unusable SPOOL", "SchedLog");
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "the new configuration cannot be used; the old configuration stays",
                                 kDeadline));
  std::string dir = workDir("reread");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_EQ(sub.status, 0) << sub.out << sub.err << cluster_->logLines(host_, "SchedLog", "JOB_ARRIVED");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"" + jobId(1) + "\" has been submitted.\n");
  EXPECT_TRUE(std::filesystem::exists(e2e::hostDir(cluster_->spec(), host_) + "/spool/job000001.ickpt.0"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(e2e::processAlive(schedd)) << "the schedd went on";
}

// A SPOOL that names a missing directory at start-up: the schedd refuses to start naming the
// keyword, and the master, once it gives up restarting it, ends with a failure status.
TEST_F(OneMachine, AMissingSpoolAtStartUpFailsTheMaster) {
  const std::string missing = top_ + "/no_such_spool";
  pointSpoolAt(e2e::configPath(cluster_->spec(), host_), missing);
  ASSERT_GT(cluster_->startMaster(host_), 0);
  int status = cluster_->awaitMasterEnd(host_, 120000);
  E2E_STAGE(*cluster_, status != -1, host_, "the master gives up on the schedd and ends", "MasterLog");
  EXPECT_NE(status, 0) << "the master's exit status\n" << cluster_->logLines(host_, "MasterLog", "Qorva_schedd");
  EXPECT_TRUE(contains(cluster_->log(host_, "SchedLog"), "SPOOL = " + missing + " cannot be used"))
      << e2e::tail(cluster_->log(host_, "SchedLog"), 20);
  EXPECT_TRUE(contains(cluster_->log(host_, "MasterLog"), "Qorva_schedd daemon exceeded Restarts_Per_Hour"))
      << e2e::tail(cluster_->log(host_, "MasterLog"), 20);
}

// Unmounts a scratch file system (mounted by a case over a directory of its cluster) when the
// case ends, whatever way it ends.
struct Unmount {
  std::string at;
  ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
};

// Fills the file system that holds filler with that file, in whole blocks and, when
// toTheLastByte, then byte by byte into the last partly used one. True when no block is free.
bool fillFileSystem(const std::string& filler, bool toTheLastByte) {
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  if (toTheLastByte)
    while (write(fd, "f", 1) > 0) {
    }
  close(fd);
  struct statvfs fsinfo {};
  return statvfs(filler.c_str(), &fsinfo) == 0 && fsinfo.f_bavail == 0;
}

// The spool on a small file system of its own that fills up: a submission is refused with a
// reason that names the lack of room, and once room is made the schedd takes jobs again without
// a restart (the queue store did not turn read-only).
TEST_F(OneMachine, AFullSpoolRefusesNamingItAndTakesJobsOnceThereIsRoom) {
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << strerror(errno);
  Unmount unmount{spool};
  START_CLUSTER();
  const std::string dir = workDir("full");
  CommandResult first = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, first.status == 0, host_, "qvsubmit to the schedd: " + first.out + first.err, "SchedLog");
  // Fill the file system: the queue's last page may still take the small record of a job
  // number, the job's files find no room.
  const std::string filler = spool + "/filler";
  ASSERT_TRUE(fillFileSystem(filler, false)) << "the spool has free blocks left";
  CommandResult full = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_NE(full.status, 0) << full.out << full.err;
  EXPECT_TRUE(contains(full.out + full.err, "No space left on device")) << "the refusal names the lack of room\n"
                                                                        << full.out << full.err;
  std::filesystem::remove(filler);
  CommandResult after = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_EQ(after.status, 0) << "room again, no restart\n"
                             << after.out << after.err << cluster_->logLines(host_, "SchedLog", "job_queue");
  EXPECT_TRUE(contains(after.out, "has been submitted")) << after.out;
  cluster_->teardown();
}

// The startd's files of the jobs' steps in the execute directory (its kept ends among them),
// one name a line.
std::string startdFilesIn(const std::string& execute, const std::vector<std::string>& jobs) {
  std::string found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(execute, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& j : jobs)
      if (contains(name, j + ".")) found += it->path().string() + "\n";
  }
  return found;
}

// A job that ends while its spool is full: the step's end, the history record and the removal
// from the queue cannot be written; the schedd keeps them and, once there is room, writes them
// in order: the job has its one history record and leaves the queue, without a restart.
TEST_F(OneMachine, AJobEndingOnAFullSpoolGetsItsHistoryAndLeavesTheQueueOnceThereIsRoom) {
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  const std::string execute = e2e::hostDir(cluster_->spec(), host_) + "/execute";
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << strerror(errno);
  Unmount unmount{spool};
  START_CLUSTER();
  const std::string dir = workDir("fullend");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the job's program starts", "StartLog");
  // The running state is stored before the central manager hears of it.
  bool stored = e2e::waitFor(
      [&] {
        std::vector<std::string> r = columnsOf(as(kUser, "qvq", {}).out, jobId(1) + ".0");
        return r.size() > 3 && r[3] == "R";
      },
      kDeadline);
  E2E_STAGE(*cluster_, stored, host_, "qvq shows the step running", "NegotiatorLog");

  const std::string filler = spool + "/filler";
  ASSERT_TRUE(fillFileSystem(filler, true)) << "the spool has free blocks left";
  std::ofstream(dir + "/marker") << "go\n";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "terminateJob(Job*, int): Job " + jobId(1) + "[", kDeadline), host_,
            "the step's end reaches the schedd, which ends the job", "SchedLog");
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "cannot be written, errno = 28", kDeadline))
      << "the schedd logs that it keeps the end it cannot write\n"
      << cluster_->logLines(host_, "SchedLog", "errno");
  // The startd keeps the step's end while the schedd cannot store it. The schedd's clean-up
  // of the ended job's own spool files can free enough room for its next retry (every 2 s) to
  // store the end before the filler goes, so the startd's files are read first: once they are
  // gone, the history record must be there already (it is written before the startd is told).
  {
    const std::string kept = startdFilesIn(execute, {jobId(1)});
    const std::string h = history();
    EXPECT_TRUE(!kept.empty() || contains(h, "job " + jobId(1)))
        << "the startd dropped the step's end before it was stored\n"
        << h;
  }

  std::filesystem::remove(filler);
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + jobId(1)); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the kept history record is written once there is room", "SchedLog");
  EXPECT_EQ(history(), "job " + jobId(1) + " steps 1\nstep " + jobId(1) + ".0 state COMPLETED completion 0 exit 0\n");
  bool gone = e2e::waitFor(
      [&] {
        CommandResult qx = as(kUser, "qvq", {"-x"});
        return qx.out == "qvq: There is currently no job status to report.\n";
      },
      kDeadline);
  EXPECT_TRUE(gone) << "the schedd's queue: " << as(kUser, "qvq", {"-x"}).out;
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "are all written again", kDeadline))
      << cluster_->logLines(host_, "SchedLog", "written");
  EXPECT_TRUE(e2e::waitFor([&] { return startdFilesIn(execute, {jobId(1)}).empty(); }, kDeadline))
      << "the startd still holds: " << startdFilesIn(execute, {jobId(1)});
  cluster_->teardown();
}

// The same end kept for want of room, but the schedd is killed before it can write it and
// restarts once there is room again. Its queue still holds the step as running; the startd
// kept the step's end, so the verify at start-up brings the end back: the job gets its one
// history record and leaves the queue, and the step is never taken back to idle (it used to
// be, and then was rejected and held for want of its executable). A second running job,
// cancelled after the first ended, puts an order to the startd behind whatever the schedd had
// queued there for the first; the kill comes once the startd has taken it.
TEST_F(OneMachine, AJobEndKeptOnAFullSpoolSurvivesAScheddRestart) {
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  const std::string execute = e2e::hostDir(cluster_->spec(), host_) + "/execute";
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << strerror(errno);
  Unmount unmount{spool};
  START_CLUSTER();
  const std::string ended = workDir("fullrestart"), cancelled = workDir("fullrestart2");
  for (const std::string& dir : {ended, cancelled}) {
    CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
    bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
    E2E_STAGE(*cluster_, running, host_, "the job's program starts", "StartLog");
  }
  bool stored = e2e::waitFor(
      [&] {
        std::string out = as(kUser, "qvq", {}).out;
        std::vector<std::string> a = columnsOf(out, jobId(1) + ".0"), b = columnsOf(out, jobId(2) + ".0");
        return a.size() > 3 && a[3] == "R" && b.size() > 3 && b[3] == "R";
      },
      kDeadline);
  E2E_STAGE(*cluster_, stored, host_, "qvq shows both steps running", "NegotiatorLog");

  const std::string filler = spool + "/filler";
  ASSERT_TRUE(fillFileSystem(filler, true)) << "the spool has free blocks left";
  std::ofstream(ended + "/marker") << "go\n";
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "SchedLog", "cannot be written, errno = 28", kDeadline), host_,
            "the schedd keeps the step's end it cannot write", "SchedLog");
  CommandResult can = as(kUser, "qvcancel", {jobId(2)});
  E2E_STAGE(*cluster_, can.status == 0, host_, "qvcancel of the second job: " + can.out + can.err, "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "StartLog", "starting transaction KillJob (53)", kDeadline), host_,
            "the startd takes the order to end the second job", "StartLog");
  const pid_t schedd = cluster_->daemonPid(host_, "Qorva_schedd");
  ASSERT_GT(schedd, 0);
  const int deaths = cluster_->restartCount(host_, "Qorva_schedd");
  ASSERT_EQ(kill(schedd, SIGKILL), 0);
  std::filesystem::remove(filler);
  bool restarted = e2e::waitFor(
      [&] {
        pid_t now = cluster_->daemonPid(host_, "Qorva_schedd");
        return cluster_->restartCount(host_, "Qorva_schedd") > deaths && now != schedd && e2e::processAlive(now);
      },
      kDeadline);
  E2E_STAGE(*cluster_, restarted, host_, "the master starts a new schedd", "MasterLog");
  bool recorded = e2e::waitFor(
      [&] { return contains(history(), "job " + jobId(1) + " ") && contains(history(), "job " + jobId(2) + " "); },
      kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the restarted schedd learns both ends and writes their history records",
            "SchedLog");
  bool gone = e2e::waitFor(
      [&] {
        CommandResult qx = as(kUser, "qvq", {"-x"});
        return qx.out == "qvq: There is currently no job status to report.\n";
      },
      kDeadline);
  EXPECT_TRUE(gone) << "the schedd's queue: " << as(kUser, "qvq", {"-x"}).out;
  const std::string h = history();
  EXPECT_TRUE(
      contains(h, "job " + jobId(1) + " steps 1\nstep " + jobId(1) + ".0 state COMPLETED completion 0 exit 0\n"))
      << h;
  EXPECT_TRUE(contains(h, "step " + jobId(2) + ".0 state REMOVED")) << h;
  std::istringstream lines(h);
  int records = 0;
  for (std::string line; std::getline(lines, line);) records += line.rfind("job ", 0) == 0;
  EXPECT_EQ(records, 2) << "one history record per job\n" << h;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        return startdFilesIn(execute, {jobId(1), jobId(2)}).empty();
      },
      kDeadline))
      << "the startd still holds: " << startdFilesIn(execute, {jobId(1), jobId(2)});
  const std::string changes = cluster_->logLines(host_, "SchedLog", ".0 state change", 200);
  EXPECT_FALSE(contains(changes, "Running(cur)->Idle(new)")) << "a step went back to idle:\n" << changes;
  cluster_->teardown();
}

}  // namespace
