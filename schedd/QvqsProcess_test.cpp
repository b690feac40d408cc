// qvqsProcess: the job query program run for another cluster's why-not-running query. A
// scripted qvq in a bin directory of the test's stands in for the real one; each row says what
// it prints and how it ends, and what the answer and the result are.
#include "schedd/QvqsProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "qvapi/base/Clock.h"
#include "schedd/testing/ScheddTestUtil.h"

namespace {

using schedd_test::ScratchDir;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class QvqsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0755);
    bin = dir / "bin";
    mkdir(bin.c_str(), 0755);
    marks = dir / "marks";
    mkdir(marks.c_str(), 0777);
    chmod(marks.c_str(), 0777);
  }
  void script(const std::string& body, mode_t mode = 0755) {
    const std::string path = bin + "/qvq";
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
  }
  QvqsRun run(const char* user = "nobody") const {
    QvqsRun r;
    r.binDir = bin.c_str();
    r.user = user;
    r.timeoutSec = 30;
    r.minUid = 100;
    return r;
  }

  ScratchDir dir;
  std::string bin, marks;
};

TEST_F(QvqsTest, TheAnswerIsTheWholeStandardOutputThenTheWholeStandardError) {
  struct Row {
    const char* what;
    const char* body;
    const char* steps;
    std::string output;
  } rows[] = {
      {"both streams, interleaved", "echo out1; echo err1 >&2; echo out2\n", "e1.2", "out1\nout2\nerr1\n"},
      {"its arguments: -s and the identifiers only", "echo \"$@\"\n", "e1.2 -x e1.2.0 /etc/passwd;id .. e1.3",
       "-s e1.2 e1.2.0 e1.3\n"},
      {"an empty step list: -s alone", "echo \"$@\"\n", "", "-s\n"},
      {"it runs as the requesting user", "id -un\n", "e1.2", "nobody\n"},
      {"a non-zero exit still answers", "echo Hold; exit 3\n", "e1.2", "Hold\n"},
      {"a death by a signal still answers", "echo partial; kill -9 $$\n", "e1.2", "partial\n"},
      {"exactly 8192 bytes", "head -c 8192 /dev/zero | tr '\\0' x\n", "e1.2", std::string(8192, 'x')},
      // 200 KB on standard error before standard output: drained together, nothing blocks.
      {"a full standard-error pipe", "head -c 204800 /dev/zero | tr '\\0' e >&2; echo last\n", "e1.2",
       "last\n" + std::string(204800, 'e')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    script(r.body);
    string out;
    EXPECT_EQ(qvqsProcess(run(), r.steps, "west", out), 0);
    EXPECT_EQ(std::string(out.c_str(), out.length()), r.output);
  }
}

TEST_F(QvqsTest, ProgramsThatCannotRunAreAnsweredWithTheReason) {
  struct Row {
    const char* what;
    mode_t mode;
    const char* user;
    int rc;
    const char* text;
  } rows[] = {
      {"not executable", 0644, "nobody", -1, "2539-834 The Schedd cannot access the Qorvane qvq binary "},
      {"as root", 0755, "root", 1, "2539-835 "},
      {"as an unknown account", 0755, "no_such_account_xq", 1, "but an error occurred invoking the qvq binary."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    script("touch " + marks + "/ran\n", r.mode);
    string out;
    EXPECT_EQ(qvqsProcess(run(r.user), "e1.2", "west", out), r.rc);
    EXPECT_TRUE(has(out.c_str(), r.text)) << out.c_str();
    EXPECT_TRUE(has(out.c_str(), "cluster west")) << out.c_str();
    EXPECT_NE(access((marks + "/ran").c_str(), F_OK), 0) << "nothing was run";
  }
}

class InstalledClock : public ManualClock {
 public:
  InstalledClock() { Clock::install(this); }
  ~InstalledClock() override { Clock::install(nullptr); }
};

// A qvq that never ends is killed at CLUSTER_EXIT_TIMEOUT (the injectable clock's), keeping
// what it printed.
TEST_F(QvqsTest, AProgramStillRunningAtTheTimeLimitIsKilled) {
  InstalledClock clock;
  script("echo started; touch " + marks + "/started; exec sleep 1000\n");
  QvqsRun r = run();
  r.timeoutSec = 5;
  string out;
  int rc = -99;
  std::thread t([&] { rc = qvqsProcess(r, "e1.2", "west", out); });
  // Started, and its first line is out before the clock moves on.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (access((marks + "/started").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  clock.advance(5001);
  t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(has(out.c_str(), "started\n")) << out.c_str();
  EXPECT_TRUE(has(out.c_str(), "was stopped after 5 seconds")) << out.c_str();
}

}  // namespace
