/*
 * These tests run the builder's setters, form commit and form reset against a recording form that
 * stands in for the windows, then check the step's stored values, the captured messages and the
 * recorded dialog events. The largest test is a table in which each row gets its own form and job,
 * is committed with press_enter and, when it expects a dialog, is committed a second time to show
 * that the once-flags were cleared. The other tests call single setters, mostly on the fixture's
 * job, and look at field sensitivity, toggles and popdowns. The scheduler type and the adapter
 * count are globals that some tests change, so the fixture saves them before each test and puts
 * them back afterwards.
 */
#include "qorva_monitor/builder/core/BuilderChecks.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/core/XqConfig.h"

namespace {

// Fixture with one job attached to one recording form. Tests that need several independent steps
// create their own BuilderJob and use the fixture for the message capture and the saved globals.
class BuilderChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.attach(&form_);
    saved_sched_ = config_info.sched_type;
    saved_adapters_ = builder_info.adapter_count;
  }
  // Runs even when an ASSERT has ended the test early, so a changed scheduler type or adapter
  // count does not leak into the next test.
  void TearDown() override {
    config_info.sched_type = saved_sched_;
    builder_info.adapter_count = saved_adapters_;
  }
  // The step is looked up through the job on each call, so a test sees the values as they are
  // after the latest setter.
  BuilderProc& cur() { return *job_.BuilderProcs; }
  int count(const std::string& kind, const std::string& text_part) const {
    int n = 0;
    for (const auto& e : form_.of(kind))
      if (e.text.find(text_part) != std::string::npos) ++n;
    return n;
  }

  // Declared before job_ because members are destroyed in reverse order: the form outlives the job
  // that was attached to it.
  BuilderFormRecorder form_;
  BuilderJob job_;
  // One capture collects messages for the whole test, table rows included. A test therefore clears
  // it just before the action whose messages it wants to judge.
  BuilderMessageCapture messages_;
  string saved_sched_;
  int saved_adapters_ = 0;
};

// Turns the string type of the step's fields into std::string, so that values can be joined with
// "|" and compared with the expected text. The copy ends at the first NUL character.
std::string s(const string& v) { return v.c_str(); }

// One form commit: the step prepared by before, the form's fields and toggles as given; after
// press_enter the stored value, the messages printed (and not printed), found_errors and the
// dialogs shown (kind, window, a piece of the text, how many times).
struct CommitRow {
  const char* name;
  // Puts the step into its starting state, for example an earlier priority or a node model. It
  // runs before the form is filled, so the values in fields reach the step through press_enter
  // alone.
  std::function<void(BuilderJob&)> before;
  std::map<std::string, std::string> fields;
  std::vector<std::string> toggles_on;
  // Reads the checked value back as text, which lets numbers, strings and joined pairs share one
  // column: "5,2" is the minimum and the maximum node count.
  std::function<std::string(const BuilderProc&)> stored;
  std::string expected;
  // Pieces of message text, not necessarily whole messages: "2539-067" matches by its number, and
  // "2539-06" under not_printed rules out 2539-067, 2539-068 and 2539-069 together.
  std::vector<std::string> printed;
  std::vector<std::string> not_printed;
  // Compared exactly. A printed message does not imply 1: a bad priority word leaves 0 when an
  // earlier priority of 20 can be used, but gives 1 when there is none.
  int found_errors;
  // A dialog the commit must show exactly once ("" kind: none of any kind).
  std::string dialog_kind;
  // Must be the name under which the form records both the dialog and the raise of its window,
  // since the loop compares it with both events.
  std::string dialog_window;
  std::string dialog_text;
};

TEST_F(BuilderChecksTest, FormCommitChecksEachFieldAndShowsEachDialogOncePerCommit) {
  auto none = [](BuilderJob&) {};
  // The prefix "/ckpt/$(home)/" has 14 characters, so this directory is 214 long. The "$(" macro
  // is what separates its row from the plain one of equal total length.
  std::string dir200 = "/ckpt/$(home)/" + std::string(200, 'd');
  // The extra 1 is the slash that joins directory and file: 214 + 1 + 35 = 250.
  std::string file_to_250 = std::string(250 - dir200.size() - 1, 'f');
  // 6 + 194 = 200 characters without a macro. With a slash and a file name of 49 the path is 250
  // long and accepted silently; with 55 it is 256, the first length above the limit of 255.
  std::string plain200 = "/ckpt/" + std::string(194, 'd');
  std::string plain_file_250 = std::string(250 - plain200.size() - 1, 'f');
  std::string plain_file_256 = std::string(256 - plain200.size() - 1, 'f');
  // A reported value is often stored all the same: minimum 5 with maximum 2, blocking 8 with 4
  // tasks and a node count of 0 all stay in the step, while priority -5 and node count -3 leave
  // the unset -1. In the 2539-098 row the minimum of 3 would fit the 4 tasks; it is the maximum of
  // 6 that gets reported. The information about a macro path sets found_errors just as an error
  // does.
  const CommitRow rows[] = {
      {"priority +0 is stored as 0",
       none,
       {{"BuildPriority", "+0"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.user_priority); },
       "0",
       {},
       {"2539-06"},
       0,
       "",
       "",
       ""},
      {"priority word without an earlier priority",
       none,
       {{"BuildPriority", "word"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.user_priority); },
       "-1",
       {"2539-067 User priority, word, is not valid.  It is ignored."},
       {"2539-068"},
       1,
       "",
       "",
       ""},
      {"priority word keeps the earlier priority",
       [](BuilderJob& j) { j.BuilderProcs->user_priority = 20; },
       {{"BuildPriority", "word"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.user_priority); },
       "20",
       {"2539-067", "2539-068 Previously set user priority value, 20, is used."},
       {},
       0,
       "",
       "",
       ""},
      {"priority 150 is cut to 100",
       none,
       {{"BuildPriority", "150"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.user_priority); },
       "100",
       {"2539-069 The maximum value for user priority, 100, is used instead of 150"},
       {},
       0,
       "",
       "",
       ""},
      {"priority -5",
       none,
       {{"BuildPriority", "-5"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.user_priority); },
       "-1",
       {"2539-067"},
       {},
       1,
       "",
       "",
       ""},
      {"minimum nodes 0 is stored as 0",
       none,
       {{kBuildMinNodes, "0"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.min_nodes); },
       "0",
       {"2539-091 Minimum number of nodes, 0, is not valid.  It is ignored."},
       {},
       1,
       "",
       "",
       ""},
      {"minimum nodes -3 stores nothing",
       none,
       {{kBuildMinNodes, "-3"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.min_nodes); },
       "-1",
       {"2539-091"},
       {},
       1,
       "",
       "",
       ""},
      {"maximum nodes 0",
       none,
       {{kBuildMaxNodes, "0"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.max_nodes); },
       "0",
       {"2539-092"},
       {},
       1,
       "",
       "",
       ""},
      {"tasks per node model: min 5 above max 2, one 2539-089",
       [](BuilderJob& j) { j.BuilderProcs->node_model = 1; },
       {{kBuildMinNodes, "5"}, {kBuildMaxNodes, "2"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.min_nodes) + "," + std::to_string(p.max_nodes); },
       "5,2",
       {},
       {},
       1,
       "error",
       "Nodes",
       "2539-089 Min # of Nodes must be less than Max # of Nodes."},
      {"total tasks below the nodes: 2539-098 with 6 and 4",
       [](BuilderJob& j) { j.BuilderProcs->node_model = 2; },
       {{kBuildMinNodes, "3"}, {kBuildMaxNodes, "6"}, {kBuildTotalTasks, "4"}},
       {},
       [](const BuilderProc& p) { return s(p.total_tasks); },
       "4",
       {"2539-098 The number of nodes (6) exceeds the number of tasks (4)."},
       {},
       1,
       "",
       "",
       ""},
      {"blocking 8 above 4 tasks: one 2539-181, the integer stored",
       [](BuilderJob& j) { j.BuilderProcs->node_model = 3; },
       {{kBuildTotalTasks, "4"}, {kBuildBlockingInteger, "8"}},
       {},
       [](const BuilderProc& p) { return s(p.blocking); },
       "8",
       {},
       {},
       1,
       "error",
       "Nodes",
       "2539-181 The value for blocking (8) exceeds the number of tasks (4)."},
      {"blocking without total tasks: 2539-182",
       [](BuilderJob& j) { j.BuilderProcs->node_model = 1; },
       {{kBuildBlockingInteger, "2"}},
       {},
       [](const BuilderProc& p) { return s(p.blocking); },
       "2",
       {},
       {},
       1,
       "error",
       "Nodes",
       "2539-182 When Blocking is specified, Total Tasks must also be specified."},
      {"blocking kind integer without a value: 2539-192",
       [](BuilderJob& j) { j.BuilderProcs->blocking_kind = 2; },
       {},
       {},
       [](const BuilderProc& p) { return s(p.blocking); },
       "",
       {},
       {},
       1,
       "error",
       "Nodes",
       "2539-192 A value is required for Blocking Integer."},
      {"rCxt blocks with mode IP are refused",
       none,
       {{"BuildMPICB", "css0"}, {"BuildMPI_RcxtBlocks", "3"}},
       {"MPI", "MPI_IP"},
       [](const BuilderProc& p) { return s(p.mpi_mode) + "|" + s(p.mpi_rcxtblocks) + "|" + s(p.mpi_adapter); },
       "IP||css0",
       {"2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored."},
       {},
       0,
       "",
       "",
       ""},
      {"rCxt blocks with mode US are stored",
       none,
       {{"BuildMPICB", "css0"}, {"BuildMPI_RcxtBlocks", "3"}},
       {"MPI", "MPI_US"},
       [](const BuilderProc& p) { return s(p.mpi_mode) + "|" + s(p.mpi_rcxtblocks); },
       "US|3",
       {},
       {"2539-11"},
       0,
       "",
       "",
       ""},
      {"MPI chosen without an adapter",
       none,
       {},
       {"MPI"},
       [](const BuilderProc& p) { return s(p.mpi_net); },
       "MPI",
       {},
       {},
       1,
       "error",
       "Network",
       "You must select or enter a value for the Adapter/Network Selection Box."},
      {"instances 0 are refused",
       none,
       {{"BuildMPICB", "css0"}, {"BuildMPI_Instances", "0"}},
       {"MPI"},
       [](const BuilderProc& p) { return s(p.mpi_instances); },
       "",
       {"2539-108 Instances, 0, is not valid.  It is ignored."},
       {},
       1,
       "",
       "",
       ""},
      {"instances max are stored",
       none,
       {{"BuildMPICB", "css0"}, {"BuildMPI_Instances", "MAX"}},
       {"MPI"},
       [](const BuilderProc& p) { return s(p.mpi_instances); },
       "MAX",
       {},
       {"2539-108"},
       0,
       "",
       "",
       ""},
      {"Gridframe shape 2x2 is 2, 2, 0 and 2539-117",
       [](BuilderJob& j) {
         // Job type 2 makes this a Gridframe step and request kind 2 selects the shape. The commit
         // takes the shape field when both hold.
         cmdSetJobType(j, 2);
         j.BuilderProcs->gf_request = 2;
       },
       {{"BuildGFShape", "2x2"}},
       {},
       [](const BuilderProc& p) {
         // "2x2" supplies two of the three dimensions. Those two are stored, the third reads 0,
         // and the shape is reported as not valid.
         return std::to_string(p.gf_shape[0]) + "," + std::to_string(p.gf_shape[1]) + "," +
                std::to_string(p.gf_shape[2]);
       },
       "2,2,0",
       {},
       {},
       1,
       "error",
       "Gridframe",
       "2539-117 The Gridframe Shape, 2x2, is not valid."},
      {"Gridframe size 8a is 0 and 2539-118",
       [](BuilderJob& j) {
         // With request kind 1 the size field counts. "8a" is not cut to its leading 8: the
         // trailing letter makes the whole value invalid, and the size is 0.
         cmdSetJobType(j, 2);
         j.BuilderProcs->gf_request = 1;
       },
       {{"BuildGFSize", "8a"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.gf_size); },
       "0",
       {},
       {},
       1,
       "error",
       "Gridframe",
       "2539-118 The Gridframe Size, 8a, is not valid."},
      {"Gridframe size of another request kind is not taken",
       [](BuilderJob& j) {
         // Request kind 3 does not use the size, so a valid 8 is passed over without a dialog and
         // without setting found_errors.
         cmdSetJobType(j, 2);
         j.BuilderProcs->gf_request = 3;
       },
       {{"BuildGFSize", "8"}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.gf_size); },
       "0",
       {},
       {},
       0,
       "",
       "",
       ""},
      {"checkpoint path of 250 characters with a macro: the information",
       none,
       {{"BuildCkptDir", dir200}, {"BuildCkptFile", file_to_250}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.ckpt_dir.length() + 1 + p.ckpt_file.length()); },
       "250",
       {},
       {},
       1,
       "info",
       "Ckpt",
       "The length of the ckpt file full path name may exceed 255 characters after macros are expanded: " + dir200 +
           "/" + file_to_250 + "."},
      {"checkpoint path of 250 characters without a macro: nothing",
       none,
       {{"BuildCkptDir", plain200}, {"BuildCkptFile", plain_file_250}},
       {},
       [](const BuilderProc& p) { return std::to_string(p.ckpt_dir.length() + 1 + p.ckpt_file.length()); },
       "250",
       {},
       {},
       0,
       "",
       "",
       ""},
      {"checkpoint path of 256 characters: 2539-103",
       none,
       {{"BuildCkptDir", plain200}, {"BuildCkptFile", plain_file_256}},
       {},
       [](const BuilderProc& p) { return s(p.ckpt_file).substr(0, 1); },
       "f",
       {},
       {},
       1,
       "error",
       "Ckpt",
       "2539-103 The length of the ckpt file full path name exceeds 255 characters: " + plain200 + "/" +
           plain_file_256 + "."},
      {"checkpoint file in the initial directory",
       none,
       {{"BuildWorkdir", "/qv-no-such-dir"}, {"BuildCkptFile", std::string(245, 'f')}},
       {},
       [](const BuilderProc& p) { return s(p.initialdir); },
       "/qv-no-such-dir",
       {},
       {},
       1,
       "error",
       "Ckpt",
       "exceeds 255 characters: /qv-no-such-dir/fff"},
      {"MPI and ZCOM under the default scheduler",
       [](BuilderJob&) { config_info.sched_type = "qv_default"; },
       {{"BuildMPICB", "css0"}, {"BuildZCOMCB", "css1"}},
       {"MPI", "ZCOM"},
       [](const BuilderProc& p) { return s(p.mpi_adapter) + "|" + s(p.zcom_adapter); },
       "css0|css1",
       {"2544-853 The default scheduler does not support multiple adapter requirements."},
       {},
       1,
       "",
       "",
       ""},
      {"MPI and ZCOM under BACKFILL",
       [](BuilderJob&) { config_info.sched_type = "BACKFILL"; },
       {{"BuildMPICB", "css0"}, {"BuildZCOMCB", "css1"}},
       {"MPI", "ZCOM"},
       [](const BuilderProc& p) { return s(p.mpi_adapter) + "|" + s(p.zcom_adapter); },
       "css0|css1",
       {},
       {"2544-853"},
       0,
       "",
       "",
       ""},
  };
  for (const CommitRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new form and job for each row keep stored values, recorded events and once-flags of one
    // row from affecting the next.
    BuilderFormRecorder form;
    BuilderJob job;
    job.attach(&form);
    // An earlier row may have changed the global scheduler type. It is put back before row.before
    // runs, so that a row's own choice of scheduler still takes effect.
    config_info.sched_type = saved_sched_;
    row.before(job);
    // Replaces the whole field map, so anything row.before wrote into the fields is dropped. The
    // toggles below are added to those already there.
    form.fields = row.fields;
    for (const std::string& t : row.toggles_on) form.toggles[t] = true;
    // Drops the messages of earlier rows and of row.before, so that the checks below see those of
    // this commit.
    messages_.clear();
    press_enter(job);
    EXPECT_EQ(row.stored(*job.BuilderProcs), row.expected);
    for (const std::string& m : row.printed) EXPECT_TRUE(messages_.has(m)) << m << "\nprinted: " << messages_.all();
    for (const std::string& m : row.not_printed) EXPECT_FALSE(messages_.has(m)) << m;
    EXPECT_EQ(job.found_errors, row.found_errors);
    // Errors and informations are gathered together, so that an unexpected dialog of the other
    // kind also makes the row fail.
    std::vector<BuilderFormRecorder::Event> shown = form.of("error");
    for (const auto& e : form.of("info")) shown.push_back(e);
    if (row.dialog_kind.empty()) {
      // The streamed text is evaluated when the expectation fails, so front() is not reached on an
      // empty list.
      EXPECT_TRUE(shown.empty()) << shown.front().text;
      // The checks below, including the second commit, concern dialogs, so a row without one ends
      // here.
      continue;
    }
    int matching = 0;
    for (const auto& e : form.of(row.dialog_kind))
      if (e.window == row.dialog_window && e.text.find(row.dialog_text) != std::string::npos) ++matching;
    // One dialog has the right window and text, and the next check says that no other was shown.
    // In the row with minimum 5 and maximum 2, two committed fields are in conflict, yet one
    // dialog is allowed.
    EXPECT_EQ(matching, 1) << "dialogs shown: " << shown.size();
    EXPECT_EQ(shown.size(), 1u);
    // The dialog's window was raised before it showed the problem.
    ASSERT_FALSE(form.events.empty());
    // Walks the events in the order they were recorded and stops at the first dialog of the
    // expected kind. A raise recorded after that dialog does not count.
    bool raised_first = false;
    for (const auto& e : form.events) {
      if (e.kind == "raise" && e.window == row.dialog_window) raised_first = true;
      if (e.kind == row.dialog_kind) break;
    }
    EXPECT_TRUE(raised_first);
    // The once-flags are cleared after the commit: the next commit shows the problem again.
    press_enter(job);
    // The events of the first commit are still in the form, so 2 means one dialog from each
    // commit. A once-flag left set would keep the count at 1.
    int again = 0;
    for (const auto& e : form.of(row.dialog_kind))
      if (e.window == row.dialog_window && e.text.find(row.dialog_text) != std::string::npos) ++again;
    EXPECT_EQ(again, 2);
  }
}

// The level check under mode IP warns but does not refuse: the message is printed and the level is
// stored. This differs from the rCxt blocks, which stay empty under IP.
TEST_F(BuilderChecksTest, NetworkLevelWithModeIpIsStoredAfterTheMessage) {
  cmdSetNetMode(job_, "*MPI_IP");
  EXPECT_FALSE(form_.sensitivity["BuildMPI_Level"]);
  // Clears what the mode setter may have printed, so that the next check concerns the level
  // setter.
  messages_.clear();
  cmdSetNetSClass(job_, "*MPI_high");
  EXPECT_TRUE(messages_.has("2539-195  Cannot set communication level with a communication mode of IP."));
  EXPECT_EQ(s(cur().mpi_level), "high");
  // The modes of the two protocols are independent: ZCOM becomes US here while MPI stays IP.
  cmdSetNetMode(job_, "*ZCOM_US");
  EXPECT_EQ(s(cur().zcom_mode), "US");
  EXPECT_TRUE(form_.sensitivity["BuildZCOM_Level"]);
  EXPECT_TRUE(form_.sensitivity["BuildZCOM_RcxtBlocks"]);
  messages_.clear();
  // No 2539-195 may appear although the MPI mode is still IP, which shows that the level is
  // checked against the mode of its own protocol.
  cmdSetNetSClass(job_, "*ZCOM_low");
  EXPECT_FALSE(messages_.has("2539-195"));
  // A toggle name that belongs to neither protocol is ignored, and both usages stay empty.
  cmdSetNetUsage(job_, "*OTHER_shared");
  EXPECT_TRUE(cur().mpi_usage.empty());
  EXPECT_TRUE(cur().zcom_usage.empty());
}

// The same index means different things to different setters: 2 is the first ZCOM choice for usage
// and mode, but the last MPI choice for the level. Level index 4 is 4 - 3 = 1 within ZCOM, hence
// "average". The first index past each range, 4 for usage and 6 for level, must store nothing.
TEST_F(BuilderChecksTest, NetworkOptionsByIndex) {
  struct Row {
    void (*setter)(BuilderJob&, int);
    int index;
    // The rows with an index out of range join the MPI and the ZCOM value, so that a write to
    // either one would show.
    std::function<std::string(const BuilderProc&)> field;
    std::string expected;
  };
  const Row rows[] = {
      {cmdSetNetUsage1, 1, [](const BuilderProc& p) { return s(p.mpi_usage); }, "not_shared"},
      {cmdSetNetUsage1, 2, [](const BuilderProc& p) { return s(p.zcom_usage); }, "shared"},
      {cmdSetNetUsage1, 4, [](const BuilderProc& p) { return s(p.mpi_usage) + s(p.zcom_usage); }, ""},
      {cmdSetNetMode1, 1, [](const BuilderProc& p) { return s(p.mpi_mode); }, "US"},
      {cmdSetNetMode1, 2, [](const BuilderProc& p) { return s(p.zcom_mode); }, "IP"},
      {cmdSetNetSClass1, 2, [](const BuilderProc& p) { return s(p.mpi_level); }, "high"},
      {cmdSetNetSClass1, 4, [](const BuilderProc& p) { return s(p.zcom_level); }, "average"},
      {cmdSetNetSClass1, 6, [](const BuilderProc& p) { return s(p.mpi_level) + s(p.zcom_level); }, ""},
  };
  for (const Row& r : rows) {
    // This job has no form attached, so the setters have to store their value without one.
    BuilderJob job;
    r.setter(job, r.index);
    EXPECT_EQ(r.field(*job.BuilderProcs), r.expected) << r.index;
  }
}

TEST_F(BuilderChecksTest, CheckpointYesWithRestartNoResetsRestart) {
  // Restart is set to no first, so that turning the checkpoint on creates the conflict that resets
  // it.
  cmdSetRestart(job_, 0);
  cmdSetCheckpoint(job_, 1);
  EXPECT_EQ(s(cur().restart), "yes");
  auto infos = form_.of("info");
  // An ASSERT, because the lines below index the first element and must not run on an empty list.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].name, "Reset_restart");
  EXPECT_EQ(infos[0].window, "builder");
  EXPECT_EQ(infos[0].text,
            "Because the values yes or interval for Checkpoint and no for Restart conflict, Restart has been reset to "
            "yes.");
  // The form's toggle has to follow the stored value. Otherwise the window would still show no
  // while the step holds yes.
  EXPECT_EQ(form_.of("toggle").at(0).window, "Restart_yes");
  EXPECT_TRUE(form_.toggles["Restart_yes"]);
  // With the checkpoint on, restart can no longer be chosen in the form, so the conflict cannot be
  // entered again there.
  EXPECT_FALSE(form_.sensitivity["BuildRestart"]);
  EXPECT_TRUE(form_.sensitivity["BuildCkpt"]);
  // Back to no: the fields button follows the restart-from-checkpoint choice.
  cmdSetCheckpoint(job_, 0);
  EXPECT_FALSE(form_.sensitivity["BuildCkpt"]);
  EXPECT_TRUE(form_.sensitivity["BuildRestart"]);
  // The checkpoint window is closed along with its button, so that it does not stay open for
  // fields that no longer apply.
  EXPECT_EQ(form_.of("popdown").back().window, "Ckpt");
  // Restarting from a checkpoint needs the checkpoint fields too, so they become available
  // although the checkpoint itself is still no.
  cmdSetRestartCkpt(job_, 1);
  EXPECT_TRUE(form_.sensitivity["BuildCkpt"]);
  // A Gridframe step never has the checkpoint fields.
  cmdSetJobType(job_, 2);
  // The checkpoint and the restart from a checkpoint are now both on, and the Gridframe job type
  // still keeps the button off.
  cmdSetCheckpoint(job_, 1);
  EXPECT_FALSE(form_.sensitivity["BuildCkpt"]);
}

TEST_F(BuilderChecksTest, ClearEmptiesTheFormAndPutsTheDefaultToggles) {
  form_.fields = {{"BuildExecutable", "/bin/date"},
                  {"BuildHold", "user"},
                  {"BuildCpuLimit", "10"},
                  {kBuildMinNodes, "2"},
                  {"BuildMPICB", "css0"}};
  // Each toggle starts on, so that the checks below can tell a default from a leftover:
  // Notify_Never must give way to Notify_Complete and Restart_yes to Restart_no.
  form_.toggles = {{"Notify_Never", true}, {"Restart_yes", true}, {"MPI", true}, {"NodeModel_TPN", true}};
  // Set by hand to show that the form reset clears the once-flags too, not just the form commit.
  job_.saw_XEMSG089 = 1;
  Builder_Clear(job_);
  EXPECT_EQ(form_.fields["BuildExecutable"], "");
  // The hold field is reset to a single blank rather than to an empty text, unlike the other
  // fields checked here.
  EXPECT_EQ(form_.fields["BuildHold"], " ");
  EXPECT_EQ(form_.fields["BuildCpuLimit"], "");
  EXPECT_EQ(form_.fields[kBuildMinNodes], "");
  EXPECT_EQ(form_.fields["BuildMPICB"], "");
  EXPECT_FALSE(form_.toggles["Notify_Never"]);
  EXPECT_TRUE(form_.toggles["Notify_Complete"]);
  EXPECT_FALSE(form_.toggles["Restart_yes"]);
  EXPECT_TRUE(form_.toggles["Restart_no"]);
  EXPECT_TRUE(form_.toggles["Checkpoint_no"]);
  // The network box and the node model have no default choice, so they simply go off.
  EXPECT_FALSE(form_.toggles["MPI"]);
  EXPECT_FALSE(form_.toggles["NodeModel_TPN"]);
  EXPECT_EQ(job_.saw_XEMSG089, 0);
  EXPECT_EQ(cur().gf_request, 0);
}

// The three conditions are changed one at a time: the box is on throughout, the step goes from
// serial to parallel, and then the adapters are taken away.
TEST_F(BuilderChecksTest, NetSetOnlyForAParallelStepWithAdaptersAndABoxOn) {
  builder_info.adapter_count = 1;
  form_.toggles["ZCOM"] = true;
  EXPECT_EQ(is_net_set(job_), 0);  // serial
  // Job type 1 is the parallel step. Nothing else changes, so the answer turns from 0 to 1 because
  // of it.
  cmdSetJobType(job_, 1);
  EXPECT_EQ(is_net_set(job_), 1);
  builder_info.adapter_count = 0;
  EXPECT_EQ(is_net_set(job_), 0);
  // A protocol name other than "MPI" and "ZCOM" is answered with the error result 1.
  EXPECT_EQ(set_get_net(job_, "SP"), 1);
}

}  // namespace
