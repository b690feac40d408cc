// The front end's end-to-end case: the one-machine cluster of the tests/e2e harness (one
// starter unless a case asks for more, so a second job waits), an X server of the case's own,
// and the front end started as a cluster user with the cluster's configuration, the server and
// its cookie, the build's catalogue and UTC. Tests only.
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

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qorva_monitor/ui/XqMenuBuild.h"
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
    // One starter unless a derived case asks for more (its constructor sets maxStarters_).
    if (maxStarters_ < 0) maxStarters_ = 1;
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
    o.env.insert(o.env.end(), extraEnv_.begin(), extraEnv_.end());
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

  // Submits file (of the work directory dir) as user; fails the case when qvsubmit refuses.
  void submit(const std::string& user, const std::string& file, const std::string& dir) {
    e2e::CommandResult sub = as(user, "qvsubmit", {file}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit " + file + " as " + user + ": " + sub.out + sub.err,
              "SchedLog");
  }

  // The ST column of step id as qvq prints it now ("" when qvq does not list it).
  std::string qvqState(const std::string& id) {
    std::vector<std::string> row = one_machine_test::columnsOf(as(one_machine_test::kUser, "qvq", {}).out, id);
    return row.size() > 3 ? row[3] : std::string();
  }

  // Starts the probe front end as kUser from dir and waits until its job pane lists lines
  // lines and it is idle.
  void startWindow(const std::string& dir, size_t lines, const std::vector<std::string>& args = {}) {
    ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", one_machine_test::kUser, args, dir), 0);
    ProbeAnswer jobs;
    E2E_STAGE(*cluster_,
              driver_->waitFor(
                  [&] {
                    jobs = driver_->widget(kJobPane);
                    return jobs["item_count"] == std::to_string(lines);
                  },
                  kGuiDeadline) &&
                  driver_->waitIdle(kGuiDeadline),
              host_,
              "the job pane lists " + std::to_string(lines) + " jobs:\n" + jobs["items"] + "\n" + frontEndOutput(),
              "SchedLog");
  }

  // The first words (step ids) of the job pane's lines, top to bottom.
  std::vector<std::string> shownIds() const {
    std::vector<std::string> ids;
    for (const std::string& item : linesOf(driver_->widget(kJobPane)["items"])) {
      std::vector<std::string> w = wordsOf(item);
      if (!w.empty()) ids.push_back(w[0]);
    }
    return ids;
  }

  // Waits until the job pane shows exactly ids, in that order.
  bool awaitShown(const std::vector<std::string>& ids) {
    return driver_->waitFor([&] { return shownIds() == ids && driver_->waitIdle(kGuiDeadline); }, kGuiDeadline);
  }

  // Selects the line of step id with a click (when it is not selected already).
  void select(const std::string& id) {
    std::vector<std::string> ids = shownIds();
    auto it = std::find(ids.begin(), ids.end(), id);
    ASSERT_NE(it, ids.end()) << id << " is not shown";
    const std::string position = std::to_string(it - ids.begin() + 1);
    if (driver_->widget(kJobPane)["selected"] == position) return;
    ASSERT_TRUE(driver_->clickListItem(kJobPane, static_cast<int>(it - ids.begin()) + 1));
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(kJobPane)["selected"] == position; }, kGuiDeadline))
        << id << " selected: " << driver_->widget(kJobPane)["selected"];
  }

  // Chooses entry (below the cascade path's last menu) from the job menubar: cascade, then the
  // submenus named in between.
  void choose(const std::string& cascade, const std::vector<std::string>& path) {
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(driver_->chooseMenu(kJobBar, cascade, path[0], kGuiDeadline)) << cascade << " > " << path[0];
    for (size_t i = 1; i < path.size(); ++i) {
      const std::string entry = kJobBar + "*" + path[i];
      ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(entry)["viewable"] == "1"; }, kGuiDeadline))
          << path[i] << " is not shown";
      ASSERT_TRUE(driver_->clickWidget(entry)) << path[i];
    }
  }

  // The message area's text.
  std::string messages() const { return driver_->widget(kMessages)["text"]; }

  // Waits until the message area holds text after offset (what was there before an action).
  bool awaitMessage(const std::string& text, size_t offset = 0) const {
    return driver_->waitFor([&] { return messages().find(text, offset) != std::string::npos; }, kGuiDeadline);
  }

  // Chooses entry of the submenu cascade of the pulldown menu of the menubar: both clicks go
  // through the server, as a user's would.
  bool chooseSubmenu(const std::string& bar, const std::string& menu, const std::string& cascade,
                     const std::string& entry) {
    if (!driver_->chooseMenu(bar, menu, cascade, kGuiDeadline)) return false;
    const std::string path = bar + "*" + entry;
    if (!driver_->waitFor([&] { return driver_->widget(path)["viewable"] == "1"; }, kGuiDeadline)) return false;
    return driver_->clickWidget(path);
  }

  // Answers the shown question dialogue named name: Yes (its OK button) or No. The buttons
  // are gadgets, drawn in the dialogue's window: shown when they are managed and it is.
  void answer(const std::string& name, bool yes) {
    const std::string dialogue = "*" + name, button = dialogue + "." + (yes ? "OK" : "Cancel");
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(dialogue)["viewable"] == "1"; }, kGuiDeadline))
        << name << " is not shown: " << dump(driver_->widget(dialogue));
    ASSERT_NO_FATAL_FAILURE(clickButton(button));
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(dialogue)["viewable"] != "1"; }, kGuiDeadline))
        << name << " stays";
  }

  // Clicks the middle of the managed button (a gadget) at path of a shown dialogue.
  void clickButton(const std::string& path) {
    ProbeAnswer b = driver_->widget(path);
    ASSERT_EQ(b["managed"], "1") << path << ": " << dump(b);
    driver_->click(std::atoi(b["x"].c_str()) + std::atoi(b["width"].c_str()) / 2,
                   std::atoi(b["y"].c_str()) + std::atoi(b["height"].c_str()) / 2);
  }

  // A probe answer as "key=value; " pairs, for a failure's message.
  static std::string dump(const ProbeAnswer& a) {
    std::string out;
    for (const auto& [k, v] : a) out += k + "=" + v + "; ";
    return out;
  }

  // Replaces the shown prompt's text with text and presses Return; false when the prompt is
  // not shown or stays.
  bool typeIntoPrompt(const std::string& text) {
    if (!driver_->waitFor([&] { return driver_->widget(kPromptText)["viewable"] == "1"; }, kGuiDeadline)) return false;
    if (!driver_->pointAt(kPromptText)) return false;
    const std::string preset = driver_->widget(kPromptText)["text"];
    driver_->type(std::string(preset.size(), '\b') + text + "\n");
    return driver_->waitFor([&] { return driver_->widget(kPromptText)["viewable"] != "1"; }, kGuiDeadline);
  }

  // The details window's text once it shows and the front end is idle ("" when it does not).
  std::string detailsText() const {
    ProbeAnswer text;
    driver_->waitFor(
        [&] {
          text = driver_->widget("details.*text");
          return text["viewable"] == "1" && !text["text"].empty() && driver_->waitIdle(kGuiDeadline);
        },
        kGuiDeadline);
    return driver_->widget("details.*text")["text"];
  }

  // Closes the details window (as a window manager would), so the next report opens it anew.
  void closeDetails() {
    Window w = static_cast<Window>(std::stoul(driver_->widget("details")["window"]));
    ASSERT_TRUE(driver_->deleteWindow(w));
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("details")["viewable"] != "1"; }, kGuiDeadline));
  }

  // The runner's ended commands, oldest first: the exit code and the line's words each.
  std::vector<std::vector<std::string>> commands() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : linesOf(driver_->ask("commands")["command"])) out.push_back(wordsOf(line));
    return out;
  }

  // Checks that every managed menubar entry of the three panes shows its fallback label
  // ("*<pane>*menubar.<name>.labelString"), not its widget name; the number of labels checked.
  int checkFallbackLabels() const {
    std::map<std::string, std::string> fallback;
    const std::regex bar(R"(\*(\w+)\*menubar\.(\w+)\.labelString: (.*))");
    for (const std::string& line : xq_menu_fallbacks()) {
      std::smatch m;
      if (std::regex_match(line, m, bar)) fallback[m[1].str() + " " + m[2].str()] = m[3].str();
    }
    int labels = 0;
    for (const std::string pane : {"job_status", "machine_status", "message_area"}) {
      const std::string menubar = "toppane." + pane + ".menubar";
      for (const std::string& entry : linesOf(driver_->widget(menubar)["children"])) {
        ProbeAnswer e = driver_->widget(menubar + "." + entry);
        if (e["managed"] != "1" || !e.count("label")) continue;
        auto it = fallback.find(pane + " " + entry);
        if (it == fallback.end()) {
          ADD_FAILURE() << pane << " menubar entry " << entry << " has no fallback label";
          continue;
        }
        EXPECT_EQ(e["label"], it->second) << pane << " " << entry;
        ++labels;
      }
    }
    return labels;
  }

  // The screenshots' directory of this case in the build tree.
  static std::string shotDir() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(QV_BUILD_DIR) + "/gui-shots/" + t->test_suite_name() + "." + t->name();
  }

  GuiDisplay display_;
  std::unique_ptr<GuiDriver> driver_;
  std::string guiDir_, probe_, outPath_;
  std::vector<std::string> extraEnv_;  // more of the front end's environment ("NAME=value")
  pid_t frontEnd_ = -1;
};

}  // namespace gui_test

#endif
