// qvclusterauth: -k exactly once makes the keys through the library; the usage options.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/lib/testing/CommandTestUtil.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

// Expected whole on standard output both for a usage request and for a refused command line; the
// -H text begins with it too.
const std::string kUsage = "Usage: qvclusterauth { -? | -H | -v | -k }\n";

// GoogleTest builds a fresh fixture for each test, so no test sees another's keys. SetUp makes the
// spool directory but not keys_, so if keys_ exists, a run of the command made it.
class QvClusterAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(scratch_.path("spool"));
    scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser(),
                         "SPOOL = " + scratch_.path("spool") + "\n");
    keys_ = scratch_.path("spool") + "/cluster_auth";
  }
  RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return scratch_.run("qvclusterauth", args, "", "", env);
  }
  // The mask keeps the setuid, setgid and sticky bits, so a directory with mode 02700 would not
  // pass as 0700. A missing path gives -1, which equals no expected mode.
  static int modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // A file that cannot be opened reads as an empty string, so the non-empty check below also
  // catches a missing file.
  static std::string text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Scratch scratch_;
  std::string keys_;
};

const char* const kFiles[] = {"cluster_private_key.pem", "cluster_public_key.pem", "cluster_certificate.pem"};

TEST_F(QvClusterAuth, MakesTheKeysOnceAndNeverOverwritesThem) {
  RunResult r = run({"-k"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // What was made is told once, as the command's own line.
  EXPECT_EQ(r.out, "qv_cluster_auth: made " + keys_ + "/cluster_private_key.pem, " + keys_ +
                       "/cluster_public_key.pem and " + keys_ +
                       "/cluster_certificate.pem; put the other clusters' "
                       "keys in " +
                       keys_ + "/authorized_keys\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(modeOf(keys_), 0700);
  // Contents after the first run, in kFiles order, to compare by index after the second.
  std::vector<std::string> before;
  for (const char* f : kFiles) {
    EXPECT_EQ(modeOf(keys_ + "/" + f), 0600) << f;
    before.push_back(text(keys_ + "/" + f));
    EXPECT_FALSE(before.back().empty()) << f;
  }
  EXPECT_EQ(modeOf(keys_ + "/authorized_keys"), 0700);
  EXPECT_TRUE(std::filesystem::is_empty(keys_ + "/authorized_keys"));

  // Same scratch directory, so this run meets the files of the first and must refuse, leaving
  // every byte as it was.
  RunResult again = run({"-k"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "qv_cluster_auth: " + keys_ +
                           "/cluster_private_key.pem already exists; remove the old keys first to make new ones\n");
  EXPECT_EQ(again.err, "");
  for (size_t i = 0; i < std::size(kFiles); i++) EXPECT_EQ(text(keys_ + "/" + kFiles[i]), before[i]) << kFiles[i];
}

// Without the openssl program nothing is made and the status says so.
TEST_F(QvClusterAuth, WithoutOpensslNoKeyIsLeft) {
  RunResult r = run({"-k"}, {"PATH=/nonexistent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("openssl"), std::string::npos) << r.out;
  for (const char* f : kFiles) EXPECT_FALSE(std::filesystem::exists(keys_ + "/" + f)) << f;
  // A partial result under a .new name counts as a leftover too.
  for (const char* f : kFiles) EXPECT_FALSE(std::filesystem::exists(keys_ + "/" + f + ".new")) << f;
}

// Two -k options bring the count to 2, which is refused like a count of 0. In the last row -?y
// wins over the invalid -x, because usage requests are looked for before options are handled.
TEST_F(QvClusterAuth, OptionTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 1},     {{"-k", "-k"}, 1}, {{"-k", "-x"}, 1},  {{"-x", "-k"}, 1}, {{"-k", "word"}, 1},
      {{"-?"}, 0}, {{"-k", "-?"}, 0}, {{"-x", "-?y"}, 0},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, kUsage) << line;
  }
  // Several rows carry a -k, yet none of them may have created the directory.
  EXPECT_FALSE(std::filesystem::exists(keys_));
  RunResult help = run({"-H"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(kUsage + "\nOptions:\n\n -?  Provides a short usage message.\n\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\n -k  Creates a public and private key, a security certificate,\n     and a directory "
                          "for authorized keys.\n\n"),
            std::string::npos)
      << help.out;
  RunResult version = run({"-v"});
  EXPECT_EQ(version.status, 0);
  // The name fills a 17-column field: 13 letters and four spaces. Searching backwards from
  // position 0 can match only at the start.
  EXPECT_EQ(version.out.rfind("qvclusterauth    ", 0), 0u) << version.out;
}

}  // namespace
