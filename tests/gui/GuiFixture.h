// The front end's end-to-end case: the one-machine cluster of the tests/e2e harness (one
// starter, so a second job waits), an X server of the case's own, and the front end started as
// a cluster user with the cluster's configuration, the server and its cookie, the build's
// catalogue and UTC. Tests only.
//
// A case that leaves its front end running has it ended at teardown, before the cluster's own
// check that nothing of the cluster is left.
//
// Thread safety: a fixture is owned by the test thread that runs its case.
#ifndef QV_TESTS_GUI_GUIFIXTURE_H
#define QV_TESTS_GUI_GUIFIXTURE_H

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"
#include "tests/gui/GuiDisplay.h"
#include "tests/gui/GuiDriver.h"

namespace gui_test {

inline constexpr int kGuiDeadline = 30000;

// The widgets the cases read, by their Xt name paths under the application shell.
inline const std::string kJobPane = "toppane.job_status.listSW.list";
inline const std::string kMachinePane = "toppane.machine_status.listSW.list";
inline const std::string kMessages = "toppane.message_area.textSW.text";
inline const std::string kJobBar = "toppane.job_status.menubar";
inline const std::string kMachineBar = "toppane.machine_status.menubar";
inline const std::string kMessageBar = "toppane.message_area.menubar";
inline const std::string kPromptText = "*prompt*Text";  // a prompt's text field

class GuiCase : public one_machine_test::OneMachine {
 protected:
  void SetUp() override {
    maxStarters_ = 1;
    OneMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    guiDir_ = top_ + "/gui";
    ASSERT_EQ(mkdir(guiDir_.c_str(), 0755), 0);
    std::string why;
    ASSERT_TRUE(display_.start(guiDir_, one_machine_test::kUser, &why)) << why;
  }

  void TearDown() override {
    if (frontEnd_ > 0) {
      kill(frontEnd_, SIGKILL);
      waitpid(frontEnd_, nullptr, 0);
      frontEnd_ = -1;
    }
    driver_.reset();
    display_.stop();
    OneMachine::TearDown();
  }

  // The environment a front end runs with, for a program run to its end (runCommand).
  e2e::RunOptions frontEndOptions(const std::string& user, bool withDisplay = true) const {
    e2e::RunOptions o;
    o.user = user;
    o.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_), "NLSPATH=" + std::string(QV_BUILD_DIR) + "/%N",
             "TZ=UTC",
             // Read by a sanitizer tree's front end only: the toolkit libraries' own leaks.
             "LSAN_OPTIONS=suppressions=" + std::string(QV_SOURCE_DIR) + "/tests/gui/lsan.supp"};
    if (withDisplay) {
      o.env.push_back("DISPLAY=" + display_.name());
      o.env.push_back("XAUTHORITY=" + display_.authFile());
    }
    return o;
  }

  // Starts program (a path) as user with args, its probe (when it has one) on a socket in a
  // directory only user can enter, from cwd; its output to gui/<name>.out. The pid (also
  // frontEnd_), and driver_ connected to the server and the probe; 0 when it did not start.
  pid_t startFrontEnd(const std::string& program, const std::string& user, const std::vector<std::string>& args,
                      const std::string& cwd) {
    passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) return 0;
    // The server's cookie is the front end's user's to read.
    if (chown(display_.authFile().c_str(), pw->pw_uid, pw->pw_gid) != 0) return 0;
    std::string probeDir = guiDir_ + "/probe.XXXXXX";
    if (mkdtemp(probeDir.data()) == nullptr) return 0;
    if (chown(probeDir.c_str(), pw->pw_uid, pw->pw_gid) != 0 || chmod(probeDir.c_str(), 0700) != 0) return 0;
    probe_ = probeDir + "/probe";
    e2e::RunOptions o = frontEndOptions(user);
    o.cwd = cwd;
    o.env.push_back("XQ_PROBE_SOCKET=" + probe_);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string base = program.substr(program.rfind('/') + 1);
    outPath_ = guiDir_ + "/" + base + ".out";
    frontEnd_ = e2e::spawn(argv, o, outPath_);
    if (frontEnd_ <= 0) return 0;
    driver_ = std::make_unique<GuiDriver>(display_.name(), display_.authFile(), probe_);
    std::string why;
    if (!driver_->open(&why)) {
      ADD_FAILURE() << why;
      return 0;
    }
    return frontEnd_;
  }

  // Waits up to ms for the front end to end: its exit status, -1 for a signal or no end.
  int awaitFrontEndEnd(int ms) {
    int status = 0;
    bool ended = e2e::waitFor([&] { return waitpid(frontEnd_, &status, WNOHANG) == frontEnd_; }, ms);
    if (!ended) return -1;
    frontEnd_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What the front end printed on its standard output and error.
  std::string frontEndOutput() const { return e2e::fileText(outPath_); }

  // The screenshots' directory of this case in the build tree.
  static std::string shotDir() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(QV_BUILD_DIR) + "/gui-shots/" + t->test_suite_name() + "." + t->name();
  }

  GuiDisplay display_;
  std::unique_ptr<GuiDriver> driver_;
  std::string guiDir_, probe_, outPath_;
  pid_t frontEnd_ = -1;
};

}  // namespace gui_test

#endif
