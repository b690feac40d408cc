/*
 * Runs qv_cluster_auth() in a scratch directory under /tmp and checks its return code, its error
 * text and what it left on disk. The fixture makes a new root for each test; run() builds the
 * one-entry request list and keeps the error chain of its latest call for errText(). The key
 * directory is only named at first, so a successful run has to create it too. A shell script takes
 * the place of openssl where a step must fail, and TearDown() resets that hook because it would
 * otherwise stay set for the next test.
 */
#include "qvapi/api/ClusterAuth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/security/Tls.h"

namespace {

namespace fs = std::filesystem;

class ClusterAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qvclusterauth.XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/keys";
  }
  void TearDown() override {
    TEST_setClusterAuthProgram(nullptr);
    delete err_;
    fs::remove_all(root_);
  }
  int run(const std::string& dir, int type = QV_CLUSTER_AUTH_CREATE_KEYS, int version = QV_API_VERSION) {
    dirText_ = dir;
    QV_CLUSTER_AUTH_PARAM p{type, dirText_.data()};
    QV_CLUSTER_AUTH_PARAM* list[] = {&p, nullptr};
    // The chain of the previous run goes first, so errText() never mixes the texts of two runs.
    delete err_;
    err_ = nullptr;
    return qv_cluster_auth(version, &err_, list);
  }
  std::string errText() const {
    string out;
    if (err_ != nullptr) err_->explainTo(out, 0);
    return out.c_str();
  }
  // lstat() reports a link itself rather than its target. A missing path gives -1, which matches
  // no expected mode, and 07777 keeps the setuid, setgid and sticky bits in the comparison.
  static int mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
  std::string file(const char* name) const { return dir_ + "/" + name; }

  std::string root_, dir_, dirText_;
  QvError* err_ = nullptr;
};

TEST_F(ClusterAuthTest, MakesPrivateKeysACertificateTheGatewaysCanLoadAndAKeyDirectory) {
  ASSERT_EQ(run(dir_), 0) << errText();
  EXPECT_EQ(mode(dir_), 0700);
  EXPECT_EQ(mode(file("cluster_private_key.pem")), 0600);
  EXPECT_EQ(mode(file("cluster_public_key.pem")), 0600);
  EXPECT_EQ(mode(file("cluster_certificate.pem")), 0600);
  EXPECT_EQ(mode(file("authorized_keys")), 0700);
  ASSERT_NE(err_, nullptr);
  EXPECT_EQ(err_->severity(), QvError::kInformational);
  EXPECT_NE(errText().find("cluster_certificate.pem"), std::string::npos);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++entries;
    // A leftover with another ending fails here; one ending in .pem is caught by the count below,
    // three files plus the directory.
    EXPECT_EQ(e.path().extension(), e.path().filename() == "authorized_keys" ? "" : ".pem");
  }
  EXPECT_EQ(entries, 4);  // no temporary file left
  // The certificate and key belong together and are what the TLS layer loads.
  SslSecurity tls;
  EXPECT_EQ(tls.initializeSsl(file("cluster_certificate.pem").c_str(), file("cluster_private_key.pem").c_str()), 0)
      << tls.lastError().c_str();
}

TEST_F(ClusterAuthTest, ExistingKeysAreNeverOverwritten) {
  ASSERT_EQ(run(dir_), 0) << errText();
  std::ifstream in(file("cluster_private_key.pem"));
  std::string before((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(run(dir_), -1);
  EXPECT_NE(errText().find("already exists"), std::string::npos) << errText();
  std::ifstream again(file("cluster_private_key.pem"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
}

// A step that fails leaves nothing behind and its complaint reaches the caller.
TEST_F(ClusterAuthTest, AFailedStepLeavesNoKeys) {
  std::string fake = root_ + "/fake_openssl";
  {
    // The inner block closes the stream, so the script is complete and no longer open for writing
    // when it is run.
    std::ofstream out(fake);
    // Only the req step fails. Other steps go on to the real openssl, so any file they made must
    // have been removed for the count below to be 0.
    out << "#!/bin/sh\nif [ \"$1\" = req ]; then echo 'req: broken on purpose' >&2; exit 3; fi\n"
           "exec openssl \"$@\"\n";
  }
  ASSERT_EQ(chmod(fake.c_str(), 0700), 0);
  TEST_setClusterAuthProgram(fake.c_str());
  EXPECT_EQ(run(dir_), -2);
  EXPECT_NE(errText().find("openssl req failed with exit status 3: req: broken on purpose"), std::string::npos)
      << errText();
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 0);
  TEST_setClusterAuthProgram((root_ + "/missing").c_str());
  EXPECT_EQ(run(dir_), -2);
  EXPECT_EQ(fs::is_empty(dir_), true);
}

TEST_F(ClusterAuthTest, RefusesBadRequestsAndUnsafeDirectories) {
  std::string plain = root_ + "/plain";
  std::ofstream(plain) << "x";
  std::string other = root_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  std::string link = root_ + "/link";
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  struct Case {
    std::string dir;
    int type, version;
    const char* text;
  } cases[] = {
      {dir_, QV_CLUSTER_AUTH_CREATE_KEYS, 331, "interface version 331"},
      {dir_, 7, QV_API_VERSION, "operation 7 is not known"},
      {plain, QV_CLUSTER_AUTH_CREATE_KEYS, QV_API_VERSION, "is not a directory"},
      {link, QV_CLUSTER_AUTH_CREATE_KEYS, QV_API_VERSION, "is not a directory"},
      {root_ + "/no/such/dir", QV_CLUSTER_AUTH_CREATE_KEYS, QV_API_VERSION, "cannot make the directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.dir, c.type, c.version), -1) << c.text;
    EXPECT_NE(errText().find(c.text), std::string::npos) << errText();
  }
  // The first two cases name dir_, so its absence shows that a wrong version or operation is
  // refused before any directory is made.
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(fs::is_empty(other));
  QV_CLUSTER_AUTH_PARAM* none[] = {nullptr};
  EXPECT_EQ(qv_cluster_auth(QV_API_VERSION, &err_, none), -1);
  EXPECT_EQ(qv_cluster_auth(QV_API_VERSION, &err_, nullptr), -1);
}

}  // namespace
