// The job builder's file side from the window: the Submit a Job window lists the job command
// files of the front end's directory, submits the chosen one and starts the user's editor on a
// file by its full name as one argument, in the file's directory; the class chooser lists the
// live cluster's classes; a Restore of a file that cannot be read keeps the job shown; a job
// naming other clusters is refused by qvsubmit, and a Gridframe job is taken on a cluster that
// runs them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/gui/GuiFixture.h"

namespace {

using gui_test::GuiCase;
using gui_test::kGuiDeadline;
using gui_test::linesOf;
using one_machine_test::kDeadline;
using one_machine_test::kUser;

const std::string kBuilderBar = "builder.bldform.menubar";

class GuiBuilderFiles : public GuiCase {
 protected:
  // Writes a file of the work directory that the front end's user owns (mode as given).
  void writeOwned(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    passwd* pw = getpwnam(kUser.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }

  static std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
  }

  // Replaces the text of the shown text field at path by text (typed, as a user would).
  bool retype(const std::string& path, const std::string& text) {
    if (!driver_->waitFor([&] { return driver_->widget(path)["viewable"] == "1"; }, kGuiDeadline)) return false;
    if (!driver_->pointAt(path)) return false;
    const std::string old = driver_->widget(path)["text"];
    driver_->type(std::string(old.size(), '\b') + text);
    return driver_->waitFor([&] { return driver_->widget(path)["text"] == text; }, kGuiDeadline);
  }

  // Replaces the text of the builder's shown prompt by text and presses Return; false when
  // the prompt is not shown or stays.
  bool typeIntoBuilderPrompt(const std::string& text) {
    const std::string path = "builder.*prompt*Text";
    if (!driver_->waitFor([&] { return driver_->widget(path)["viewable"] == "1"; }, kGuiDeadline)) return false;
    if (!driver_->pointAt(path)) return false;
    const std::string preset = driver_->widget(path)["text"];
    driver_->type(std::string(preset.size(), '\b') + text + "\n");
    return driver_->waitFor([&] { return driver_->widget(path)["viewable"] != "1"; }, kGuiDeadline);
  }

  // Whether an error dialog (title "Error") is shown now.
  bool errorShown() const {
    for (const std::string& line : linesOf(driver_->ask("shells")["shell"]))
      if (line.size() > 6 && line.compare(line.size() - 6, 6, "\tError") == 0) return true;
    return false;
  }
  // Closes the shown error dialog (as a window manager would).
  void closeError() {
    Window w = driver_->windowTitled("Error");
    ASSERT_TRUE(driver_->isViewable(w));
    ASSERT_TRUE(driver_->deleteWindow(w));
    ASSERT_TRUE(driver_->waitFor([&] { return !errorShown(); }, kGuiDeadline));
  }
  // Answers the builder's shown question dialogue named name: Yes (its OK button) or No.
  void answerBuilder(const std::string& name, bool yes) {
    const std::string dialogue = "builder.*" + name, button = dialogue + "." + (yes ? "OK" : "Cancel");
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(dialogue)["viewable"] == "1"; }, kGuiDeadline))
        << name << " is not shown: " << dump(driver_->widget(dialogue));
    ASSERT_NO_FATAL_FAILURE(clickButton(button));
  }
  // Tools > Restore from File with path typed into its prompt.
  void restore(const std::string& path) {
    ASSERT_TRUE(driver_->chooseMenu(kBuilderBar, "Tools", "Tools_Restore", kGuiDeadline));
    ASSERT_TRUE(typeIntoBuilderPrompt(path)) << path;
  }
  // Save with path typed into its prompt.
  void save(const std::string& path) {
    ASSERT_TRUE(driver_->clickWidget("BuildSave"));
    ASSERT_TRUE(typeIntoBuilderPrompt(path)) << path;
  }

  // Every qvsubmit the runner ran for the builder named a temporary file /tmp/CON..., and each
  // is gone once its command has ended.
  void expectSubmitFilesGone() const {
    for (const std::vector<std::string>& c : commands()) {
      if (c.size() < 3 || c[1] != "qvsubmit") continue;
      std::string file = c[2];
      if (file.size() > 1 && file.front() == '\'') file = file.substr(1, file.size() - 2);
      EXPECT_EQ(file.rfind("/tmp/CON", 0), 0u) << file;
      EXPECT_TRUE(e2e::waitFor([&] { return access(file.c_str(), F_OK) != 0; }, kGuiDeadline)) << file;
    }
  }

  // Opens File > Build a Job and waits for the builder window.
  void openBuilder() {
    choose("File", {"File_Build_Job"});
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("builder")["viewable"] == "1"; }, kGuiDeadline))
        << frontEndOutput();
    ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  }
};

// Stage 6: File > Submit a Job... shows the "submit" box masking <work>/*.cmd; choosing
// guijob.cmd and OK submits it; Edit on "my job.cmd" runs the editCommand with that name as one
// argument, in the file's directory.
TEST_F(GuiBuilderFiles, SubmitAJobWindowSubmitsAndEdits) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("submitwin");
  const std::string work = real(dir);
  ASSERT_NO_FATAL_FAILURE(writeOwned(dir + "/guijob.cmd",
                                     "# @ job_name = guijob\n# @ executable = /bin/echo\n# @ arguments = fromwin\n"
                                     "# @ output = guijob.out\n# @ error = guijob.err\n# @ hold = user\n# @ queue\n"));
  ASSERT_NO_FATAL_FAILURE(writeOwned(dir + "/my job.cmd", "# @ executable = /bin/true\n# @ queue\n"));
  ASSERT_NO_FATAL_FAILURE(
      writeOwned(dir + "/rec.sh", "#!/bin/sh\n{ echo \"$#\"; echo \"$1\"; pwd; } > " + dir + "/edit.rec\n", 0755));
  startWindow(dir, 0, {"-editCommand", dir + "/rec.sh"});

  choose("File", {"File_Submit_Job"});
  E2E_STAGE(*cluster_, driver_->waitFor([&] { return driver_->widget("submit")["viewable"] == "1"; }, kGuiDeadline),
            host_, "the Submit a Job window shows:\n" + frontEndOutput(), "SchedLog");
  EXPECT_EQ(driver_->widget("submit.*FilterText")["text"], work + "/*.cmd");
  std::vector<std::string> items;
  ASSERT_TRUE(driver_->waitFor(
      [&] {
        items = linesOf(driver_->widget("submit.*ItemsList")["items"]);
        return std::find(items.begin(), items.end(), work + "/guijob.cmd") != items.end();
      },
      kGuiDeadline))
      << driver_->widget("submit.*ItemsList")["items"];
  std::string shot;
  gui_test::ProbeAnswer win = driver_->widget("submit");
  EXPECT_TRUE(driver_->screenshot(std::stoul(win["window"]), shotDir(), "submit", std::atoi(win["width"].c_str()),
                                  std::atoi(win["height"].c_str()), &shot))
      << shot;

  // Choose guijob.cmd and OK: qvsubmit takes it.
  const int position = static_cast<int>(std::find(items.begin(), items.end(), work + "/guijob.cmd") - items.begin());
  ASSERT_TRUE(driver_->clickListItem("submit.*ItemsList", position + 1));
  ASSERT_TRUE(
      driver_->waitFor([&] { return driver_->widget("submit.*Text")["text"] == work + "/guijob.cmd"; }, kGuiDeadline))
      << driver_->widget("submit.*Text")["text"];
  const size_t before = messages().size();
  ASSERT_NO_FATAL_FAILURE(clickButton("submit.*OK"));
  E2E_STAGE(
      *cluster_,
      awaitMessage("qvsubmit: The job \"" + jobId(1) + "\"", before) && awaitMessage("has been submitted.", before),
      host_, "the submission's line in the message area:\n" + messages(), "SchedLog");
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return as(kUser, "qvq", {}).out.find(jobId(1) + ".0") != std::string::npos; }, kDeadline),
      host_, "qvq lists the job:\n" + as(kUser, "qvq", {}).out, "SchedLog");

  // Edit on "my job.cmd": the recorder gets the name as one argument, run in <work>.
  ASSERT_TRUE(retype("submit.*Text", work + "/my job.cmd"));
  ASSERT_NO_FATAL_FAILURE(clickButton("submit.*Edit"));
  const std::string rec = dir + "/edit.rec";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return linesOf(e2e::fileText(rec)).size() == 3; }, kDeadline), host_,
            "the editCommand ran:\n" + frontEndOutput() + messages(), "SchedLog");
  EXPECT_EQ(linesOf(e2e::fileText(rec)), (std::vector<std::string>{"1", work + "/my job.cmd", work}));
}

// Stage 5: with class small configured, Class > Choices lists exactly the classes of the live
// qvclass -l; Details with small shows what qvclass -l small prints; OK puts small into Class and
// the saved file holds the class statement.
TEST_F(GuiBuilderFiles, ClassChooserListsTheLiveClasses) {
  one_machine_test::addClasses(cluster_->spec(), host_, "small: type = class\n", "small(2)");
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("classes");
  std::vector<std::string> classes;
  for (const std::string& line : linesOf(as(kUser, "qvclass", {"-l"}).out)) {
    const std::string head = "=============== Class ";
    if (line.rfind(head, 0) == 0)
      classes.push_back(line.substr(head.size(), line.find(' ', head.size()) - head.size()));
  }
  ASSERT_NE(std::find(classes.begin(), classes.end(), "small"), classes.end());
  startWindow(dir, 0);
  ASSERT_NO_FATAL_FAILURE(openBuilder());

  ASSERT_TRUE(driver_->clickWidget("BuildClassChoices"));
  const std::string box = "builder.*class_select";
  E2E_STAGE(*cluster_, driver_->waitFor([&] { return driver_->widget(box)["viewable"] == "1"; }, kGuiDeadline), host_,
            "the class chooser shows:\n" + messages() + frontEndOutput(), "SchedLog");
  std::vector<std::string> items = linesOf(driver_->widget(box + "*ItemsList")["items"]);
  EXPECT_EQ(items, classes);
  auto small = std::find(items.begin(), items.end(), "small");
  ASSERT_NE(small, items.end());
  ASSERT_TRUE(driver_->clickListItem(box + "*ItemsList", static_cast<int>(small - items.begin()) + 1));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(box + "*Text")["text"] == "small"; }, kGuiDeadline));

  // Details: the long listing of small, as the command prints it.
  e2e::CommandResult listing = as(kUser, "qvclass", {"-l", "small"});
  ASSERT_NO_FATAL_FAILURE(clickButton(box + ".Apply"));
  EXPECT_EQ(detailsText(), listing.out + listing.err);

  ASSERT_NO_FATAL_FAILURE(closeDetails());  // it may cover the chooser
  ASSERT_NO_FATAL_FAILURE(clickButton(box + ".OK"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("BuildClass")["text"] == "small"; }, kGuiDeadline))
      << driver_->widget("BuildClass")["text"];

  // Save: the file holds the class.
  const std::string saved = dir + "/classjob.cmd";
  ASSERT_TRUE(driver_->clickWidget("BuildSave"));
  ASSERT_TRUE(typeIntoBuilderPrompt(saved)) << driver_->widget("builder.*prompt*Text")["text"];
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return e2e::fileText(saved).find("# @ class = small\n") != std::string::npos; }, kGuiDeadline),
      host_, "the saved file holds the class:\n" + e2e::fileText(saved) + messages(), "SchedLog");
}

// Stage 9: a Restore of a file that is not there, or of a directory, shows "Error reading input
// file" and keeps the job shown; a file with a keyword the builder does not know has it
// reported and its other statements applied; a Save the system refuses shows 2539-101 or
// 2539-102 and reports nothing written.
TEST_F(GuiBuilderFiles, FilesThatCannotBeReadOrWrittenLoseNothing) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("files");
  startWindow(dir, 0);
  ASSERT_NO_FATAL_FAILURE(openBuilder());
  ASSERT_TRUE(retype("BuildExecutable", "kept.sh"));

  const std::string nosuch = dir + "/nosuch.cmd";
  ASSERT_NO_FATAL_FAILURE(restore(nosuch));
  E2E_STAGE(*cluster_, driver_->waitFor([&] { return errorShown(); }, kGuiDeadline), host_,
            "Restore of nosuch.cmd shows an error:\n" + messages(), "SchedLog");
  EXPECT_EQ(driver_->widget("builder.*error.Message")["label"], "Error reading input file, " + nosuch + ".");
  ASSERT_NO_FATAL_FAILURE(closeError());
  EXPECT_EQ(driver_->widget("BuildExecutable")["text"], "kept.sh");

  ASSERT_NO_FATAL_FAILURE(restore(dir));
  E2E_STAGE(*cluster_, driver_->waitFor([&] { return errorShown(); }, kGuiDeadline), host_,
            "Restore of a directory shows an error:\n" + messages(), "SchedLog");
  EXPECT_EQ(driver_->widget("builder.*error.Message")["label"], "Error reading input file, " + dir + ".");
  ASSERT_NO_FATAL_FAILURE(closeError());
  EXPECT_EQ(driver_->widget("BuildExecutable")["text"], "kept.sh");

  // An unknown keyword: reported, the other statements applied.
  const std::string bogus = dir + "/bogus.cmd";
  ASSERT_NO_FATAL_FAILURE(writeOwned(bogus, "# @ executable = /bin/echo\n# @ bogus_kw = 1\n# @ queue\n"));
  size_t before = messages().size();
  ASSERT_NO_FATAL_FAILURE(restore(bogus));
  E2E_STAGE(*cluster_,
            awaitMessage("2539-143 The \"bogus_kw\" keyword in", before) &&
                awaitMessage("is not supported by the job builder.", before),
            host_, "Restore of bogus.cmd reports the keyword:\n" + messages(), "SchedLog");
  EXPECT_TRUE(driver_->waitFor([&] { return driver_->widget("BuildExecutable")["text"] == "/bin/echo"; }, kGuiDeadline))
      << driver_->widget("BuildExecutable")["text"];

  // Save into a directory the user cannot write: 2539-101, nothing reported written.
  const std::string locked = dir + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  before = messages().size();
  ASSERT_NO_FATAL_FAILURE(save(locked + "/x.cmd"));
  E2E_STAGE(*cluster_, driver_->waitFor([&] { return errorShown(); }, kGuiDeadline), host_,
            "Save into a locked directory shows an error:\n" + messages(), "SchedLog");
  EXPECT_EQ(driver_->widget("builder.*error.Message")["label"],
            "2539-101 Open failed for file " + locked + "/x.cmd, errno = 13.");
  ASSERT_NO_FATAL_FAILURE(closeError());
  EXPECT_EQ(messages().find("was written", before), std::string::npos) << messages();

  // /dev/full: asked before the overwrite, then 2539-102, nothing reported written, the job
  // still shown.
  ASSERT_NO_FATAL_FAILURE(save("/dev/full"));
  ASSERT_NO_FATAL_FAILURE(answerBuilder("verify", true));
  E2E_STAGE(*cluster_, driver_->waitFor([&] { return errorShown(); }, kGuiDeadline), host_,
            "Save to /dev/full shows an error:\n" + messages(), "SchedLog");
  EXPECT_EQ(driver_->widget("builder.*error.Message")["label"].rfind("2539-102 ", 0), 0u)
      << driver_->widget("builder.*error.Message")["label"];
  EXPECT_NE(driver_->widget("builder.*error.Message")["label"].find("/dev/full"), std::string::npos)
      << driver_->widget("builder.*error.Message")["label"];
  ASSERT_NO_FATAL_FAILURE(closeError());
  EXPECT_EQ(messages().find("was written", before), std::string::npos) << messages();
  EXPECT_EQ(driver_->widget("BuildExecutable")["text"], "/bin/echo");
}

// Stage 7, the refusal: a job naming other clusters (held by the builder from a restored file,
// since the main form shows its cluster fields only in a multicluster) is refused by qvsubmit on
// a cluster of no multicluster; its lines show in the "errdetails" window and the message area,
// no job is queued and the temporary file is gone.
TEST_F(GuiBuilderFiles, ARefusedClusterListSubmissionShowsWhyAndLeavesNothing) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("clusterlist");
  const std::string from = dir + "/clusters.cmd";
  ASSERT_NO_FATAL_FAILURE(writeOwned(from, "# @ cluster_list = c1 c2\n# @ executable = /bin/echo\n# @ queue\n"));
  startWindow(dir, 0);
  ASSERT_NO_FATAL_FAILURE(openBuilder());
  size_t before = messages().size();
  ASSERT_NO_FATAL_FAILURE(restore(from));
  E2E_STAGE(*cluster_, awaitMessage("Setting Job Builder fields from", before), host_,
            "Restore of clusters.cmd:\n" + messages(), "SchedLog");
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("BuildExecutable")["text"] == "/bin/echo"; }, kGuiDeadline))
      << messages();
  // The builder holds the list: Save writes it back.
  const std::string saved = dir + "/saved.cmd";
  ASSERT_NO_FATAL_FAILURE(save(saved));
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !e2e::fileText(saved).empty(); }, kGuiDeadline), host_,
            "saved.cmd is written:\n" + messages(), "SchedLog");
  EXPECT_NE(e2e::fileText(saved).find("# @ cluster_list = c1 c2\n"), std::string::npos) << e2e::fileText(saved);

  const std::string queued = as(kUser, "qvq", {}).out;
  before = messages().size();
  ASSERT_TRUE(driver_->clickWidget("BuildSubmit"));
  gui_test::ProbeAnswer err;
  E2E_STAGE(*cluster_,
            driver_->waitFor(
                [&] {
                  err = driver_->widget("errdetails.*text");
                  return err["viewable"] == "1" && err["text"].find("2512-051") != std::string::npos;
                },
                kGuiDeadline),
            host_, "the errdetails window shows qvsubmit's refusal:\n" + err["text"] + "\n" + messages(), "SchedLog");
  const std::string refusal = "2512-618", why = "does not support jobs for other clusters (cluster_list).";
  EXPECT_NE(err["text"].find(refusal), std::string::npos) << err["text"];
  EXPECT_NE(err["text"].find(why), std::string::npos) << err["text"];
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  const std::string shown = messages().substr(before);
  EXPECT_NE(shown.find(why), std::string::npos) << shown;
  EXPECT_NE(shown.find("2512-051 This job has not been submitted to Qorvane."), std::string::npos) << shown;
  EXPECT_EQ(as(kUser, "qvq", {}).out, queued);
  EXPECT_EQ(as(kUser, "qvq", {}).out.find(jobId(1)), std::string::npos);
  expectSubmitFilesGone();
}

// A cluster that runs Gridframe jobs: the backfill scheduler with Gridframe enabled and the
// negotiator reaching a simulated machine (examples/gridframe/machine.gf) through the stand-in
// bridge, which finds the machine and its drain file by the daemons' environment. The base
// fixture writes its cluster before a case can name that environment, so the cluster is written
// again here, with the same root and ports, before anything of it runs.
class GuiBuilderGridframe : public GuiBuilderFiles {
 protected:
  void SetUp() override {
    GuiBuilderFiles::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string machine = top_ + "/machine.gf", drain = top_ + "/drain";
    std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/gridframe/machine.gf", machine);
    std::ofstream(drain).flush();
    e2e::ClusterSpec s = cluster_->spec();
    s.extra["SCHEDULER_TYPE"] = "BACKFILL";
    s.extra["GRIDFRAME_ENABLE"] = "true";
    s.extra["GRIDFRAME_BRIDGE_LIBRARY"] =
        std::filesystem::canonical(std::string(QV_BIN_DIR) + "/../lib/libfake_gfbridge.so").string();
    s.extra["GRIDFRAME_BRIDGE_MESSAGES"] = "true";
    s.env.push_back("QV_FAKE_GF_DB=" + machine);
    s.env.push_back("QV_BP_DRAIN_FILE=" + drain);
    cluster_.reset();  // nothing of it started: its tree goes
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    std::string error;
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }
};

// Stage 7: a Gridframe step (Request by Size, 32, Torus) is written with its statements and no
// checkpoint statement, and on a cluster that runs Gridframe jobs its submission is taken: the
// message area shows qvsubmit's submission line and qvq lists the job.
TEST_F(GuiBuilderGridframe, AGridframeJobIsSavedAndSubmitted) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(
                host_, "NegotiatorLog",
                "GF: cmGfManager::initResources() - initialization of GF resources completed successfully", kDeadline),
            host_, "the negotiator reads the Gridframe machine from the bridge", "NegotiatorLog");
  const std::string dir = workDir("gridframe");
  // The job waits (boundedly) for a file "go", so that qvq still lists it whether it runs or not.
  ASSERT_NO_FATAL_FAILURE(writeOwned(
      dir + "/wait.sh", "#!/bin/sh\ni=0\nwhile [ ! -e go ] && [ $i -lt 600 ]; do sleep 1; i=$((i+1)); done\n", 0755));
  startWindow(dir, 0);
  ASSERT_NO_FATAL_FAILURE(openBuilder());
  ASSERT_TRUE(retype("BuildExecutable", "wait.sh"));
  // The backfill scheduler runs no job without a wall clock limit.
  ASSERT_TRUE(driver_->clickWidget("BuildLimits"));
  ASSERT_TRUE(retype("BuildWallClockLimit", "300"));
  driver_->type("\n");
  {
    gui_test::ProbeAnswer limits = driver_->widget("Limits");
    ASSERT_EQ(limits["viewable"], "1") << dump(limits);
    ASSERT_TRUE(driver_->deleteWindow(static_cast<Window>(std::stoul(limits["window"]))));
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("Limits")["viewable"] != "1"; }, kGuiDeadline));
  }
  ASSERT_TRUE(driver_->clickWidget("JobType_Gridframe"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("BuildGridframe")["sensitive"] == "1"; }, kGuiDeadline));
  ASSERT_TRUE(driver_->clickWidget("BuildGridframe"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("Gridframe")["viewable"] == "1"; }, kGuiDeadline));
  ASSERT_TRUE(driver_->clickWidget("GF_BySize"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("BuildGFSize")["sensitive"] == "1"; }, kGuiDeadline));
  ASSERT_TRUE(retype("BuildGFSize", "32"));
  driver_->type("\n");
  ASSERT_TRUE(driver_->clickWidget("Torus"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("Torus")["toggle"] == "1"; }, kGuiDeadline))
      << dump(driver_->widget("Torus"));

  const std::string saved = dir + "/gf.cmd";
  ASSERT_NO_FATAL_FAILURE(save(saved));
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !e2e::fileText(saved).empty(); }, kGuiDeadline), host_,
            "gf.cmd is written:\n" + messages(), "SchedLog");
  const std::string text = e2e::fileText(saved);
  for (const char* line : {"# @ job_type = Gridframe\n", "# @ gf_size = 32\n", "# @ gf_connection = torus\n",
                           "# @ wall_clock_limit = 300\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  EXPECT_EQ(text.find("# @ checkpoint"), std::string::npos) << text;

  const size_t before = messages().size();
  ASSERT_TRUE(driver_->clickWidget("BuildSubmit"));
  E2E_STAGE(*cluster_, awaitMessage("qvsubmit: The job \"" + jobId(1) + "\" has been submitted.", before), host_,
            "the submission's line in the message area:\n" + messages().substr(before), "SchedLog");
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return as(kUser, "qvq", {}).out.find(jobId(1) + ".0") != std::string::npos; }, kDeadline),
      host_, "qvq lists the Gridframe job:\n" + as(kUser, "qvq", {}).out, "SchedLog");
  expectSubmitFilesGone();
  std::ofstream(dir + "/go").flush();
}

// Stage 8: a priority above 100 prints 2539-069 and is written as 100; a parallel step with
// Min # of Nodes 0 prints 2539-091; Submit then asks first: No submits nothing and leaves no
// temporary file, Yes submits.
TEST_F(GuiBuilderFiles, ErrorsFoundAskBeforeSubmitting) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("errors");
  startWindow(dir, 0);
  ASSERT_NO_FATAL_FAILURE(openBuilder());
  ASSERT_TRUE(retype("BuildExecutable", "/bin/echo"));
  size_t before = messages().size();
  ASSERT_TRUE(retype("BuildPriority", "150"));
  driver_->type("\n");
  E2E_STAGE(*cluster_, awaitMessage("2539-069", before), host_, "Priority 150 is reported:\n" + messages(), "SchedLog");

  ASSERT_TRUE(driver_->clickWidget("JobType_Parallel"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("BuildNodes")["sensitive"] == "1"; }, kGuiDeadline));
  ASSERT_TRUE(driver_->clickWidget("BuildNodes"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("Nodes")["viewable"] == "1"; }, kGuiDeadline));
  ASSERT_TRUE(driver_->clickWidget("NodeModel_TPN"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("BuildMinNodes")["sensitive"] == "1"; }, kGuiDeadline));
  before = messages().size();
  ASSERT_TRUE(retype("BuildMinNodes", "0"));
  driver_->type("\n");
  E2E_STAGE(*cluster_, awaitMessage("2539-091", before), host_, "Min # of Nodes 0 is reported:\n" + messages(),
            "SchedLog");

  const std::string saved = dir + "/errors.cmd";
  ASSERT_NO_FATAL_FAILURE(save(saved));
  ASSERT_NO_FATAL_FAILURE(answerBuilder("verify", true));  // Continue Save
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !e2e::fileText(saved).empty(); }, kGuiDeadline), host_,
            "errors.cmd is written:\n" + messages(), "SchedLog");
  EXPECT_NE(e2e::fileText(saved).find("# @ user_priority = 100\n"), std::string::npos) << e2e::fileText(saved);

  auto submits = [&] {
    int n = 0;
    for (const std::vector<std::string>& c : commands())
      if (c.size() > 1 && c[1] == "qvsubmit") ++n;
    return n;
  };
  const std::string temp = "/tmp/CON" + std::to_string(frontEnd_) + ".";
  auto temp_files = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/tmp"))
      if (e.path().string().rfind(temp, 0) == 0) ++n;
    return n;
  };
  ASSERT_TRUE(driver_->clickWidget("BuildSubmit"));
  E2E_STAGE(*cluster_,
            driver_->waitFor([&] { return driver_->widget("builder.*verify")["viewable"] == "1"; }, kGuiDeadline),
            host_, "Submit asks first:\n" + messages(), "SchedLog");
  EXPECT_EQ(driver_->widget("builder.*verify.Message")["label"],
            "Errors occurred during creation of cmd file.  Continue submit with errors?");
  ASSERT_NO_FATAL_FAILURE(answerBuilder("verify", false));
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  EXPECT_EQ(submits(), 0);
  EXPECT_EQ(temp_files(), 0);

  ASSERT_TRUE(driver_->clickWidget("BuildSubmit"));
  ASSERT_NO_FATAL_FAILURE(answerBuilder("verify", true));
  E2E_STAGE(*cluster_, driver_->waitFor([&] { return submits() == 1; }, kGuiDeadline), host_,
            "Yes submits:\n" + messages(), "SchedLog");
  EXPECT_TRUE(driver_->waitFor([&] { return temp_files() == 0; }, kGuiDeadline));
}

}  // namespace
