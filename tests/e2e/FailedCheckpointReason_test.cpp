// A checkpoint that fails for want of room, on the one-machine cluster with the checkpoint
// product enabled: the checkpoint program reports the failure and its reason, the reason
// reaches qvckpt's FAILED line and the owner's mail, no generation is left, and the step goes
// on; once there is room again the next checkpoint is written.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// The cluster with the checkpoint product enabled (its library a fixture file).
class FailedCheckpoint : public OneMachine {
 protected:
  FailedCheckpoint() {
    extraConfig_ = {
        {"KRESTLINE_ENABLEMENT", "TRUE"},
        {"KRESTLINE_LIBRARY", std::string(QV_SOURCE_DIR) + "/tests/fixtures/krestline/libkrestline.so.fixture"}};
  }
};

// Unmounts the scratch file system a case mounted, whatever way the case ends.
struct Unmount {
  std::string at;
  ~Unmount() {
    if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
  }
};

// Fills the file system that holds filler with that file, to its last byte. True when no
// block is left free.
bool fillFileSystem(const std::string& filler) {
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  close(fd);
  struct statvfs fsinfo {};
  return statvfs(filler.c_str(), &fsinfo) == 0 && fsinfo.f_bavail == 0;
}

// A job that counts one line a second until a file named marker exists, then exits 0.
const char* const kCountingJob =
    "#!/bin/sh\n"
    "n=0\n"
    "while [ ! -f marker ]; do n=$((n+1)); echo \"line $n\"; sleep 1; done\n"
    "exit 0\n";

// The text after label on its line of a qvq -l listing ("" when the line is missing).
std::string listed(const std::string& listing, const std::string& label) {
  const size_t at = listing.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return listing.substr(from, listing.find('\n', from) - from);
}

// The checkpoint directory is a small file system of its own, full when the checkpoint is
// ordered: the checkpoint program cannot write the file and says why. qvckpt prints the
// FAILED line with that reason and exits 255; the step keeps running, with a failed and no
// good checkpoint time; with room again the next checkpoint writes the file; the step
// completes, and the owner, who asked for mail on errors, gets the completion mail that
// names the reason.
TEST_F(FailedCheckpoint, AFullCheckpointDirectoryIsReportedWithItsReasonToQvckptAndTheMail) {
  START_CLUSTER();
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  const std::string dir = workDir("ckptfull");
  const std::string ckpt = dir + "/ckpt";
  ASSERT_EQ(mkdir(ckpt.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", ckpt.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << strerror(errno);
  Unmount unmount{ckpt};
  ASSERT_EQ(chown(ckpt.c_str(), pw->pw_uid, pw->pw_gid), 0) << strerror(errno);
  std::ofstream(dir + "/count.sh") << kCountingJob;
  chmod((dir + "/count.sh").c_str(), 0755);
  std::ofstream(dir + "/full.cmd") << "# @ job_name = full\n# @ executable = count.sh\n# @ output = run.out\n"
                                      "# @ error = run.err\n# @ notification = error\n# @ checkpoint = yes\n"
                                      "# @ ckpt_dir = "
                                   << ckpt << "\n# @ ckpt_file = run.ckpt\n# @ queue\n";
  for (const char* f : {"/count.sh", "/full.cmd"}) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult sub = as(kUser, "qvsubmit", {"full.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  std::string listing;
  bool running = e2e::waitFor(
      [&] {
        std::vector<std::string> row = columnsOf(listing = as(kUser, "qvq", {}).out, step);
        return row.size() > 3 && row[3] == "R" && contains(e2e::fileText(dir + "/run.out"), "line 1\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the step runs:\n" + listing, "StartLog");

  const std::string filler = ckpt + "/filler";
  ASSERT_TRUE(fillFileSystem(filler)) << "the checkpoint directory has free blocks left";
  const std::string reason = "cannot write " + ckpt + "/run.ckpt.0: No space left on device\n";
  CommandResult failed = as(kUser, "qvckpt", {step});
  EXPECT_EQ(failed.status, 255) << failed.out << failed.err;
  EXPECT_EQ(failed.out,
            "qvckpt: The qvckpt command will wait for the results of the checkpoint operation on job step " + step +
                " before returning.\nqvckpt: Checkpoint FAILED for job step " + step +
                ", with the following error: primary error code = 1, secondary error code = "
                "00000000/00000000, error msg len = " +
                std::to_string(reason.size()) + " \n" + reason + "\n")
      << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  EXPECT_EQ(failed.err, "");
  EXPECT_NE(access((ckpt + "/run.ckpt.0").c_str(), F_OK), 0) << "the failed checkpoint left a generation";
  // The schedd keeps the failed checkpoint's end and no good one (it hears of the end on the
  // status road, after the command's answer).
  std::string longListing;
  e2e::waitFor(
      [&] {
        longListing = as(kUser, "qvq", {"-l", step}).out;
        return listed(longListing, "Fail Ckpt Time/Date: ") != "UNKNOWN";
      },
      kDeadline);
  EXPECT_NE(listed(longListing, "Fail Ckpt Time/Date: "), "UNKNOWN") << longListing;
  EXPECT_NE(listed(longListing, "Fail Ckpt Time/Date: "), "") << longListing;
  EXPECT_EQ(listed(longListing, "Good Ckpt Time/Date: "), "UNKNOWN") << longListing;
  std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, step);
  EXPECT_TRUE(row.size() > 3 && row[3] == "R") << "the step goes on after its failed checkpoint\n"
                                               << as(kUser, "qvq", {}).out;

  // Room again: the next checkpoint writes the file.
  std::filesystem::remove(filler);
  CommandResult written = as(kUser, "qvckpt", {step});
  EXPECT_EQ(written.status, 0) << written.out << written.err;
  EXPECT_TRUE(contains(written.out, "qvckpt: Checkpoint of job step " + step + " completed successfully.\n"))
      << written.out;
  EXPECT_EQ(access((ckpt + "/run.ckpt.0").c_str(), F_OK), 0) << "the checkpoint with room wrote no file";

  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "step " + step + " state"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the step ends and reaches the history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 exit 0")) << history();
  // The completion mail of a step that exited 0 comes because of the failed checkpoint, to the
  // owner, and tells why it failed.
  const std::string head = "Qorvane Job Step: " + step + "\n";
  bool mailed = e2e::waitFor([&] { return contains(cluster_->mailText(host_), head); }, kDeadline);
  const std::string mail = cluster_->mailText(host_);
  EXPECT_TRUE(mailed) << "no completion mail:\n" << mail;
  EXPECT_EQ(e2e::occurrences(mail, head), 1) << mail;
  EXPECT_TRUE(contains(mail, "to " + kUser + "\n") || contains(mail, "to " + kUser + "@")) << mail;
  EXPECT_TRUE(contains(mail, "\tState for machine: " + host_ + "\n\t" + reason)) << mail;
  EXPECT_EQ(e2e::occurrences(mail, "No space left on device"), 1) << "the reason of the one failed checkpoint\n"
                                                                  << mail;
  cluster_->teardown();
}

}  // namespace
