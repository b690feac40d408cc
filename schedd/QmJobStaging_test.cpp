// The staging of a job's cluster files on one cluster, against the real qvuserproxy as the
// test user qvtest: what is copied, as whom, what the flags and the placed marks record, and
// that the delete removes only what this schedd put in place. Root only (the proxy starts as
// root and takes the owner's identity itself).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/Credential.h"
#include "schedd/QmJob.h"
#include "schedd/testing/ScheddTestUtil.h"

namespace {

using schedd_test::ScratchDir;
using schedd_test::writeFile;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

class QmJobStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the user proxy starts as root";
    struct passwd* pw = getpwnam("qvtest");
    if (pw == nullptr) GTEST_SKIP() << "no test user qvtest";
    uid_ = pw->pw_uid;
    signal(SIGPIPE, SIG_IGN);
    chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"east", "west"}) {
      mkdir((dir_ / d).c_str(), 0755);
      chown((dir_ / d).c_str(), pw->pw_uid, pw->pw_gid);
    }
    QmJob::TEST_setProxyPlace(QV_BIN_DIR, "hostX");
    job_ = schedd_test::makeJob(3, {{0}}, "e1");
    auto* owner = new Credential;
    owner->userName = "qvtest";
    owner->uid = static_cast<int>(pw->pw_uid);
    owner->gid = static_cast<int>(pw->pw_gid);
    job_->setCredential(owner);
  }
  void TearDown() override {
    if (job_ != nullptr) job_->rel_ref("schedd_test::makeJob");
    QmJob::TEST_setProxyPlace(nullptr, nullptr);
  }
  // A file of the job: local name under east, remote name under west (or the names given).
  static void add(RefList<ClusterFile>& list, const std::string& local, const std::string& remote) {
    auto* f = new ClusterFile;
    f->localFile = local.c_str();
    f->unresolvedRemote = remote.c_str();
    f->resolvedRemote = remote.c_str();
    list.append(f);
  }
  std::string e(const char* n) const { return dir_ / (std::string("east/") + n); }
  std::string w(const char* n) const { return dir_ / (std::string("west/") + n); }
  bool inputStaged() const { return (job_->clusterFileFlags & QmJob::CF_INPUT_COPIES) != 0; }
  bool outputStaged() const { return (job_->clusterFileFlags & QmJob::CF_OUTPUT_COPIES) != 0; }
  // From here on every child the job tries to start fails: a member that still returns 0 has
  // started none.
  static void noMoreChildren() { QmJob::TEST_setProxyPlace("/nonexistent-bin", "hostX"); }

  ScratchDir dir_;
  uid_t uid_ = 0;
  QmJob* job_ = nullptr;
  string msg_;
};

TEST_F(QmJobStagingTest, AJobWithoutClusterFilesStartsNoChild) {
  noMoreChildren();
  EXPECT_EQ(job_->copyLocalClusterInputFiles(nullptr, msg_), 0);
  EXPECT_EQ(job_->copyLocalClusterOutputFiles(msg_), 0);
  EXPECT_EQ(job_->deleteClusterFiles(msg_), 0);
  EXPECT_EQ(job_->clusterFileFlags, 0);
  EXPECT_EQ(std::string(msg_.c_str()), "");
}

// The input files reach their remote names as the owner; the delete takes exactly those back,
// once.
TEST_F(QmJobStagingTest, LocalInputCopyIsTheOwnersAndTheDeleteTakesItBackOnce) {
  writeFile(e("a"), "alpha\n");
  writeFile(e("b"), "beta\n");
  add(job_->clusterInputFiles, e("a"), w("a"));
  add(job_->clusterInputFiles, e("b"), w("b"));
  ASSERT_EQ(job_->copyLocalClusterInputFiles(nullptr, msg_), 0) << msg_.c_str();
  EXPECT_TRUE(inputStaged());
  EXPECT_EQ(slurp(w("a")), "alpha\n");
  EXPECT_EQ(slurp(w("b")), "beta\n");
  struct stat sb;
  ASSERT_EQ(stat(w("a").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, uid_) << "written as the owner";
  EXPECT_EQ(job_->clusterInputFiles.at(0)->placed, 1);
  EXPECT_EQ(job_->clusterInputFiles.at(1)->placed, 1);

  EXPECT_EQ(job_->deleteClusterFiles(msg_), 0) << msg_.c_str();
  EXPECT_FALSE(exists(w("a")));
  EXPECT_FALSE(exists(w("b")));
  EXPECT_TRUE(exists(e("a"))) << "the user's own file stays";
  EXPECT_EQ(job_->clusterFileFlags, 0);
  noMoreChildren();
  EXPECT_EQ(job_->deleteClusterFiles(msg_), 0) << "a second delete starts no child";
}

// A file whose remote name is its local name is the user's own: the copy leaves it and the
// delete never starts a child for it.
TEST_F(QmJobStagingTest, TheUsersOwnFileIsNeverDeleted) {
  writeFile(e("same"), "mine\n");
  add(job_->clusterInputFiles, e("same"), e("same"));
  ASSERT_EQ(job_->copyLocalClusterInputFiles(nullptr, msg_), 0) << msg_.c_str();
  EXPECT_TRUE(inputStaged());
  noMoreChildren();
  EXPECT_EQ(job_->deleteClusterFiles(msg_), 0);
  EXPECT_EQ(slurp(e("same")), "mine\n");
  EXPECT_EQ(job_->clusterFileFlags, 0);
}

// A copy that fails leaves nothing of its own, and the delete that follows does not touch a
// file of the same name that was there before.
TEST_F(QmJobStagingTest, AFailedCopyLeavesNothingAndTheDeleteSparesFilesItNeverWrote) {
  writeFile(e("a"), "alpha\n");
  writeFile(w("b"), "someone else's\n");
  add(job_->clusterInputFiles, e("a"), w("a"));
  add(job_->clusterInputFiles, e("missing"), w("b"));
  EXPECT_EQ(job_->copyLocalClusterInputFiles(nullptr, msg_), -2);
  EXPECT_NE(std::string(msg_.c_str()).find("2539-890"), std::string::npos) << msg_.c_str();
  EXPECT_TRUE(inputStaged()) << "staging began, so the delete still runs";
  EXPECT_EQ(job_->clusterInputFiles.at(0)->placed, 0);
  EXPECT_EQ(job_->clusterInputFiles.at(1)->placed, 0);
  EXPECT_FALSE(exists(w("a"))) << "the proxy takes back the copy it made";
  noMoreChildren();
  EXPECT_EQ(job_->deleteClusterFiles(msg_), 0) << "nothing of ours to delete: no child";
  EXPECT_EQ(slurp(w("b")), "someone else's\n");
  EXPECT_EQ(job_->clusterFileFlags, 0);
}

TEST_F(QmJobStagingTest, InputNamesThatAreNotFullPathsAreRefusedBeforeAnyChild) {
  struct Row {
    const char* local;
    const char* remote;
    const char* named;
  } rows[] = {{"/tmp/in", "relative/in", "relative/in"}, {"rel", "/tmp/x", "rel"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.named);
    job_->clusterInputFiles.clear();
    add(job_->clusterInputFiles, r.local, r.remote);
    noMoreChildren();
    msg_ = "";
    EXPECT_EQ(job_->copyLocalClusterInputFiles(nullptr, msg_), -2);
    EXPECT_NE(std::string(msg_.c_str()).find(r.named), std::string::npos) << msg_.c_str();
    EXPECT_FALSE(inputStaged());
  }
}

// Output files come back from their remote names to their local names; only a delivery that
// succeeded marks them, and only marked outputs are deleted.
TEST_F(QmJobStagingTest, OutputCopyMarksOnlyAWholeDelivery) {
  writeFile(w("out"), "result\n");
  add(job_->clusterOutputFiles, e("out"), w("out"));
  ASSERT_EQ(job_->copyLocalClusterOutputFiles(msg_), 0) << msg_.c_str();
  EXPECT_TRUE(outputStaged());
  EXPECT_EQ(slurp(e("out")), "result\n");
  EXPECT_EQ(job_->deleteClusterFiles(msg_), 0);
  EXPECT_FALSE(exists(w("out")));
  EXPECT_TRUE(exists(e("out")));

  // The remote output is missing: the delivery fails, and a later delete keeps what is there.
  job_->clusterOutputFiles.clear();
  writeFile(w("kept"), "still here\n");
  add(job_->clusterOutputFiles, e("none"), w("gone"));
  add(job_->clusterOutputFiles, e("kept"), w("kept"));
  msg_ = "";
  EXPECT_EQ(job_->copyLocalClusterOutputFiles(msg_), -2);
  EXPECT_FALSE(outputStaged());
  noMoreChildren();
  EXPECT_EQ(job_->deleteClusterFiles(msg_), 0);
  EXPECT_EQ(slurp(w("kept")), "still here\n");
}

}  // namespace
