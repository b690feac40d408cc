/*
 * Runs the step commands against a form that records what it is told, then compares the step list,
 * the values the steps hold and what the form shows. A case types by writing into the form's
 * fields map; that text reaches a step only when a move, another command or press_enter commits
 * it. Questions wait as recorded events until the case answers them, so a deletion or a new job is
 * checked after the answer. Two table cases make a new form and job for each row, while the others
 * share the fixture's, so there the order of rows and the clearing of old events matter.
 */
#include "qorva_monitor/builder/core/BuilderSteps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/builder/core/BuilderTestCase.h"
#include "qorva_monitor/core/XqConfig.h"

namespace {

// Copies a step's value through c_str(), so that it compares as a std::string; the copy ends at
// the first null character.
std::string s(const string& v) { return v.c_str(); }

// A job on a recording form; the configuration facts the builder reads are restored after
// each case.
class BuilderStepsTest : public BuilderTestCase {
 protected:
  // A job of n steps whose executables are "e1" ... "en", the first step current; each step's
  // executable is typed into the form, so the commits keep it.
  void make_steps(int n) {
    // Expects a job that still has one step. With n = 3, "e1" goes into the form, BuildAdd commits
    // it to step 1 and shows an empty step 2, "e2" is typed there, and so on. Typing a name before
    // its BuildAdd would put it on the step being left.
    form_.fields["BuildExecutable"] = "e1";
    for (int i = 2; i <= n; ++i) {
      BuildAdd(job_);
      form_.fields["BuildExecutable"] = "e" + std::to_string(i);
    }
    // The last name is so far only in the form; this move commits it before showing step 1. With n
    // = 1 the loop does not run, and this call alone stores "e1".
    really_get(job_, 1);
  }
  // Reads the steps and not the form, so text that is typed but not yet committed does not appear
  // here.
  std::vector<std::string> executables() {
    std::vector<std::string> out;
    for (BuilderProc* p = job_.First_Proc; p; p = p->next) out.push_back(s(p->executable));
    return out;
  }
  // The list is consistent: previous links mirror next links, the count and position agree.
  void expect_list() {
    // Steps count from 1, so pos stays 0 when the current step cannot be reached from First_Proc,
    // and the comparison with Step_Num then fails for any valid number. The first step must have a
    // null previous link, because prev starts as null.
    int n = 0, pos = 0;
    BuilderProc* prev = nullptr;
    for (BuilderProc* p = job_.First_Proc; p; p = p->next) {
      ++n;
      EXPECT_EQ(p->previous, prev);
      if (p == job_.BuilderProcs) pos = n;
      prev = p;
    }
    EXPECT_EQ(n, job_.Total_Num_Steps);
    EXPECT_EQ(pos, job_.Step_Num);
  }
};

using Names = std::vector<std::string>;

TEST_F(BuilderStepsTest, BasicFieldsAndMenuEntriesFollowTheMulticlusterSetUp) {
  struct Row {
    bool multicluster;
    size_t fields;
    bool cluster_rows;
    size_t menu_entries;
    bool set_cluster;
  };
  // The multicluster set-up adds two fields (25 to 27) and one menu entry (18 to 19). The flags
  // tell which ones: the fields whose names begin with "Cluster", and the Set_Cluster entry.
  for (const Row& r : {Row{false, 25, false, 18, false}, Row{true, 27, true, 19, true}}) {
    SCOPED_TRACE(r.multicluster);
    auto fields = builder_basic_fields_shown(r.multicluster);
    EXPECT_EQ(fields.size(), r.fields);
    bool cluster = false;
    for (const BuilderFieldRow* f : fields)
      if (std::string(f->name).rfind("Cluster", 0) == 0) cluster = true;
    EXPECT_EQ(cluster, r.cluster_rows);
    auto menu = builder_menu_rows_shown(r.multicluster);
    EXPECT_EQ(menu.size(), r.menu_entries);
    bool set_cluster = false;
    for (const BuilderMenuRow* m : menu)
      if (std::string(m->name) == "Set_Cluster") set_cluster = true;
    EXPECT_EQ(set_cluster, r.set_cluster);
  }
  // Every field's handle is "Build" and its role, and the menus keep their order.
  Names tools;
  for (const BuilderMenuRow* m : builder_menu_rows_shown(false))
    if (std::string(m->menu) == "Tools") tools.push_back(m->label);
  // Labels are compared exactly, including the blank that ends "What is Step # ".
  EXPECT_EQ(tools, (Names{"Set Job Name", "Append Script", "Restore from File", "View Entire Job", "What is Step # ",
                          "Start a New Job"}));
  EXPECT_EQ(std::string(builder_basic_fields().front().handle), "BuildExecutable");
  EXPECT_EQ(std::string(builder_basic_fields().back().handle), "BuildComment");
}

// The three job types share one form and job, so each row also checks the switch away from the
// type before it. Type 1 is the one that turns the node and network buttons on; types 0 and 2 turn
// them off and pop their two windows down.
TEST_F(BuilderStepsTest, JobTypeSetsTheButtonsAndCheckpointBoxes) {
  struct Row {
    int type;
    bool nodes, gridframe, checkpoint;
    std::string text;
    Names popdowns;
  };
  builder_info.adapter_count = 1;
  const Row rows[] = {
      {0, false, false, true, "serial", {"Nodes", "Network"}},
      {1, true, false, true, "parallel", {}},
      {2, false, true, false, "Gridframe", {"Nodes", "Network"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    // Without this, a row would also see the popdown events of earlier rows; the parallel row
    // expects none, yet the serial row before it records two.
    form_.events.clear();
    Build_JobType(job_, r.type);
    EXPECT_EQ(form_.sensitivity["BuildNodes"], r.nodes);
    EXPECT_EQ(form_.sensitivity["BuildNetwork"], r.nodes);
    EXPECT_EQ(form_.sensitivity["BuildGridframe"], r.gridframe);
    EXPECT_EQ(form_.sensitivity["BuildCheckpoint"], r.checkpoint);
    EXPECT_EQ(form_.sensitivity["BuildRestartCkpt"], r.checkpoint);
    EXPECT_EQ(s(cur().job_type), r.text);
    Names popped;
    // Popdowns of the Ckpt window are left out of the comparison; the others must come in the
    // order given, Nodes before Network.
    for (const auto& e : form_.of("popdown"))
      if (e.window != "Ckpt") popped.push_back(e.window);
    EXPECT_EQ(popped, r.popdowns);
  }
}

TEST_F(BuilderStepsTest, OpeningNamesTheKeywordsTheSchedulerDoesNotTake) {
  struct Row {
    const char* sched;
    const char* message;  // null: none
    bool node_model;
    bool custom_toggles;
  };
  const Row rows[] = {
      {"QV_DEFAULT",
       "The QV_DEFAULT scheduler is in use, so the following job cmd file keywords are not supported:\n"
       "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry.\n",
       false, true},
      {"API",
       "The API scheduler is in use, so the following job cmd file keywords are not supported:\n"
       "\tblocking\n\ttask_geometry.\n",
       true, false},
      {"BACKFILL", nullptr, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sched);
    // The checks below ask whether a sensitivity was ever set, which only a form with no earlier
    // calls can answer.
    BuilderFormRecorder form;
    BuilderJob job;
    job.attach(&form);
    config_info.sched_type = r.sched;
    // Starts from a parallel job, in the form and in the step, so the serial result checked below
    // must come from the opening itself.
    form.toggles["JobType_Parallel"] = true;
    cmdSetJobType(job, 1);
    // Drops whatever the set-up has reported, so that only messages from the opening are searched.
    messages_.clear();
    builder_apply_opening(job, 0);
    if (r.message)
      EXPECT_TRUE(messages_.has(r.message)) << messages_.all();
    else
      EXPECT_FALSE(messages_.has("scheduler is in use")) << messages_.all();
    // A widget with no entry was never switched and counts as usable. The count is tested first
    // because operator[] would add a false entry for a missing key.
    EXPECT_EQ(form.sensitivity.count(kBuildNodeModel) == 0 || form.sensitivity[kBuildNodeModel], r.node_model);
    EXPECT_EQ(form.sensitivity.count("NodeModel_Block") == 0, r.custom_toggles);
    // Every opening shows the step as the opening's job type, Serial from the menu.
    EXPECT_TRUE(form.toggles["JobType_Serial"]);
    EXPECT_FALSE(form.toggles["JobType_Parallel"]);
    EXPECT_EQ(job.BuilderProcs->job_type_code, 0);
    EXPECT_FALSE(form.sensitivity[kBuildTotalTasks]);
    EXPECT_FALSE(form.sensitivity[kBuildMCMopts]);
  }
}

TEST_F(BuilderStepsTest, ComboSelectionsStoreClearOrRefuse) {
  struct Row {
    const char* handle;
    std::string text;
    bool matched;
    std::function<std::string(const BuilderProc&)> field;
    std::string before;  // the value set first through the same box
    std::string expected;
    bool error;
  };
  // A single blank is the choice that clears: hold goes from "user" to "", and large_page from the
  // number for "No" to 0. Text that matches no entry leaves the old value: "bogus" on BuildHold
  // keeps "system" and raises the error, empty text keeps it silently, and so does an unknown
  // group.
  const Row rows[] = {
      {"BuildHold", " ", true, [](const BuilderProc& p) { return s(p.hold); }, "user", "", false},
      {"BuildCopyEnvironment", " ", true, [](const BuilderProc& p) { return s(p.env_copy); }, "all", "", false},
      {"BuildNodeUsage", " ", true, [](const BuilderProc& p) { return s(p.node_usage); }, "shared", "", false},
      {"BuildBulkXfer", " ", true, [](const BuilderProc& p) { return s(p.bulkxfer); }, "yes", "", false},
      {"BuildLargePage", "Mandatory", true, [](const BuilderProc& p) { return std::to_string(p.large_page); }, "Yes",
       "2", false},
      {"BuildLargePage", " ", true, [](const BuilderProc& p) { return std::to_string(p.large_page); }, "No", "0",
       false},
      {"BuildHold", "bogus", false, [](const BuilderProc& p) { return s(p.hold); }, "system", "system", true},
      {"BuildHold", "", false, [](const BuilderProc& p) { return s(p.hold); }, "system", "system", false},
      {"BuildGroup", "nogroup", false, [](const BuilderProc& p) { return s(p.group); }, "g1", "g1", false},
      {"BuildGroup", "g2", true, [](const BuilderProc& p) { return s(p.group); }, "g1", "g2", false},
      {"BuildRset", "rset_mcm_affinity", true, [](const BuilderProc& p) { return s(p.rset); }, " ", "rset_mcm_affinity",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.handle) + " " + r.text);
    BuilderFormRecorder form;
    BuilderJob job;
    job.attach(&form);
    const BuilderFieldRow* row = builder_find_row(r.handle);
    ASSERT_NE(row, nullptr);
    // Stores a value through the same box first, so that a cleared field and a kept one can be
    // told from a field that was never set.
    builder_combo_selected(job, *row, r.before, true);
    builder_combo_selected(job, *row, r.text, r.matched);
    EXPECT_EQ(r.field(*job.BuilderProcs), r.expected);
    auto errors = form.of("error");
    // Covers both selections, so the first one must not raise an error either. The assertion also
    // stops the case before errors[0] is read from an empty list.
    ASSERT_EQ(errors.size(), r.error ? 1u : 0u);
    if (r.error) {
      EXPECT_EQ(errors[0].text, "2539-007 Not a valid selection.  Field is not set.");
      EXPECT_EQ(errors[0].help, 147);
    }
  }
}

TEST_F(BuilderStepsTest, AddInsertsAfterTheCurrentStepWithItsChoices) {
  make_steps(3);
  // Standing on step 2 of 3 puts the new step in the middle, where links on both sides have to be
  // mended: it becomes number 3 and the old step 3 becomes number 4.
  really_get(job_, 2);
  cmdSetNotification(job_, 3);
  cmdSetCheckpoint(job_, 2);
  cmdSetJobType(job_, 1);
  cmdSetSameNodes(job_, 1);
  form_.fields["BuildStepName"] = "two";
  form_.fields["BuildExecutable"] = "e2";
  BuildAdd(job_);
  form_.fields["BuildExecutable"] = "new";
  expect_list();
  EXPECT_EQ(job_.Step_Num, 3);
  EXPECT_EQ(job_.Total_Num_Steps, 4);
  // The step left kept what the form showed; the new one starts empty but for its choices.
  EXPECT_EQ(s(job_.step(2)->step_name), "two");
  EXPECT_TRUE(cur().step_name.empty());
  EXPECT_EQ(cur().notification, 3);
  EXPECT_EQ(cur().checkpoint, 2);
  EXPECT_EQ(cur().job_type_code, 1);
  EXPECT_EQ(s(cur().job_type), "parallel");
  EXPECT_EQ(s(cur().restart_on_same_nodes), "yes");
  EXPECT_TRUE(form_.toggles["Notify_Never"]);
  EXPECT_TRUE(form_.toggles["Checkpoint_interval"]);
  EXPECT_TRUE(form_.toggles["JobType_Parallel"]);
  EXPECT_EQ(form_.fields["BuildStepName"], "");
  // "new" has only been typed so far; without this commit the list would show an empty name for
  // step 3.
  press_enter(job_);
  EXPECT_EQ(executables(), (Names{"e1", "e2", "new", "e3"}));
}

TEST_F(BuilderStepsTest, AddFirstMovesTheJobWideValues) {
  cmdSetJobName(job_, "j");
  cmdSetCluster(job_, "c1 ");
  job_.First_Proc->script_lines.push_back("echo hi\n");
  cmdSetNotification(job_, 4);
  // Left uncommitted on purpose: BuildAddFirst has to store it on the old first step, which is
  // number 2 afterwards.
  form_.fields["BuildExecutable"] = "old";
  BuildAddFirst(job_);
  expect_list();
  EXPECT_EQ(job_.Step_Num, 1);
  EXPECT_EQ(job_.Total_Num_Steps, 2);
  EXPECT_EQ(job_.First_Proc, job_.BuilderProcs);
  EXPECT_EQ(s(job_.First_Proc->job_name), "j");
  EXPECT_EQ(s(job_.First_Proc->cluster_list), "c1 ");
  ASSERT_EQ(job_.First_Proc->script_lines.size(), 1u);
  // The values are moved and not copied, so the old first step must have lost its job name and
  // script lines.
  EXPECT_TRUE(job_.step(2)->job_name.empty());
  EXPECT_TRUE(job_.step(2)->script_lines.empty());
  EXPECT_EQ(s(job_.step(2)->executable), "old");
  EXPECT_EQ(cur().notification, 4);
}

TEST_F(BuilderStepsTest, DeleteTheFirstOfThreeKeepsTheJobWideValuesOnTheNewFirst) {
  make_steps(3);
  cmdSetJobName(job_, "j");
  job_.First_Proc->cluster_list = "any";
  job_.First_Proc->script_lines.push_back("date\n");
  BuildDelete(job_);
  ASSERT_EQ(form_.of("ask").size(), 1u);
  EXPECT_EQ(form_.of("ask")[0].text, "Do you really want to delete this step?");
  EXPECT_EQ(form_.of("ask")[0].name, "Attention");
  // The deletion runs from the answer. The first step has no predecessor, so the old step 2
  // becomes first and current, and Step_Num stays 1.
  ASSERT_TRUE(form_.answer(true));
  expect_list();
  EXPECT_EQ(executables(), (Names{"e2", "e3"}));
  EXPECT_EQ(job_.Step_Num, 1);
  EXPECT_EQ(s(job_.First_Proc->job_name), "j");
  EXPECT_EQ(s(job_.First_Proc->cluster_list), "any");
  EXPECT_EQ(job_.First_Proc->script_lines.size(), 1u);
  // The new current step is shown.
  EXPECT_EQ(form_.fields["BuildExecutable"], "e2");
  // No deletes the nothing.
  BuildDelete(job_);
  ASSERT_TRUE(form_.answer(false));
  EXPECT_EQ(job_.Total_Num_Steps, 2);
}

TEST_F(BuilderStepsTest, DeleteALaterStepShowsItsPredecessor) {
  make_steps(3);
  really_get(job_, 3);
  // Skips the question. Step 3 has a predecessor, so step 2 becomes current and the count drops to
  // 2.
  really_delete(job_);
  expect_list();
  EXPECT_EQ(executables(), (Names{"e1", "e2"}));
  EXPECT_EQ(job_.Step_Num, 2);
  EXPECT_EQ(form_.fields["BuildExecutable"], "e2");
}

TEST_F(BuilderStepsTest, DeletingTheOnlyStepLeavesOneEmptyStepOfItsJobType) {
  cmdSetJobType(job_, 1);
  form_.fields["BuildExecutable"] = "x";
  // Makes sure the step really holds "x", so that the empty executable below shows a reset.
  press_enter(job_);
  really_delete(job_);
  expect_list();
  EXPECT_EQ(job_.Total_Num_Steps, 1);
  EXPECT_TRUE(cur().executable.empty());
  // The job type survives as code and as text, while the other choices return to their start
  // values, such as notification 1.
  EXPECT_EQ(cur().job_type_code, 1);
  EXPECT_EQ(s(cur().job_type), "parallel");
  EXPECT_EQ(cur().notification, 1);
}

TEST_F(BuilderStepsTest, GoToStepShowsTheNamedStepAndKeepsTheEditsOfTheShownOne) {
  make_steps(5);
  struct Row {
    int from, to;
  };
  // The rows run on one job, so edits pile up. In the last row step 2 moves to itself: the move
  // commits "edited2" and then shows it again. That row also leaves step 2 current, which the loop
  // of bad numbers relies on.
  for (const Row& r : {Row{5, 1}, Row{1, 3}, Row{4, 2}, Row{2, 2}}) {
    SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to));
    really_get(job_, r.from);
    EXPECT_EQ(form_.fields["BuildExecutable"], "e" + std::to_string(r.from));
    form_.fields["BuildArguments"] = "edited" + std::to_string(r.from);
    check_step_num(job_, std::to_string(r.to));
    expect_list();
    EXPECT_EQ(job_.Step_Num, r.to);
    EXPECT_EQ(form_.fields["BuildExecutable"], "e" + std::to_string(r.to));
    EXPECT_EQ(s(job_.step(r.from)->arguments), "edited" + std::to_string(r.from));
    // The form shows what the step reached holds (its own edit when it was edited before).
    EXPECT_EQ(form_.fields["BuildArguments"], s(job_.step(r.to)->arguments));
  }
  // With five steps, 0 and 6 lie just outside the range at either end; "x" and the empty text are
  // not numbers. Each one gives a single error and no move.
  for (const char* bad : {"0", "6", "x", ""}) {
    form_.events.clear();
    check_step_num(job_, bad);
    ASSERT_EQ(form_.of("error").size(), 1u) << bad;
    EXPECT_EQ(form_.of("error")[0].text, "Step Number is out of range.");
    EXPECT_EQ(job_.Step_Num, 2);
  }
}

TEST_F(BuilderStepsTest, MovingBeyondEitherEndKeepsTheStep) {
  make_steps(2);
  BuildPrevious(job_);
  ASSERT_EQ(form_.of("error").size(), 1u);
  EXPECT_EQ(form_.of("error")[0].text, "This is the first step");
  BuildNext(job_);
  EXPECT_EQ(job_.Step_Num, 2);
  // The error from BuildPrevious is still recorded and would otherwise be the one found at index
  // 0.
  form_.events.clear();
  BuildNext(job_);
  EXPECT_EQ(form_.of("error").at(0).text, "This is the last step");
  BuildLast(job_);
  ASSERT_EQ(form_.of("info").size(), 1u);
  EXPECT_EQ(form_.of("info")[0].name, "last_step");
  EXPECT_EQ(form_.of("info")[0].text, "This is the last step.");
  BuildPrevious(job_);
  EXPECT_EQ(job_.Step_Num, 1);
  BuildLast(job_);
  EXPECT_EQ(job_.Step_Num, 2);
  BuildNum(job_);
  // The last_step dialog was recorded earlier, so the newest event is the one to read.
  EXPECT_EQ(form_.of("info").back().text, "Currently displaying Step # 2");
  EXPECT_EQ(form_.of("info").back().name, "num_step");
  expect_list();
}

TEST_F(BuilderStepsTest, SetFieldsShowsLargePageRsetAndCopyEnvironmentAgain) {
  make_steps(2);
  form_.fields["BuildLargePage"] = "Mandatory";
  form_.fields["BuildRset"] = "rset_consumable_cpus";
  form_.fields["BuildCopyEnvironment"] = "master";
  form_.fields["BuildPriority"] = "7";
  form_.fields["BuildWallClockLimit"] = "300";
  cmdSetNotification(job_, 3);
  BuildNext(job_);
  // Step 2 never had these values, so they must vanish from the form: combo boxes show the blank
  // entry " ", text fields show "". Going back then proves that step 1 kept them and that
  // Set_Fields writes them out again.
  EXPECT_EQ(form_.fields["BuildLargePage"], " ");
  EXPECT_EQ(form_.fields["BuildRset"], " ");
  EXPECT_EQ(form_.fields["BuildWallClockLimit"], "");
  BuildPrevious(job_);
  EXPECT_EQ(job_.BuilderProcs->large_page, 2);
  EXPECT_EQ(form_.fields["BuildLargePage"], "Mandatory");
  EXPECT_EQ(form_.fields["BuildRset"], "rset_consumable_cpus");
  EXPECT_EQ(form_.fields["BuildCopyEnvironment"], "master");
  EXPECT_EQ(form_.fields["BuildPriority"], "7");
  EXPECT_EQ(form_.fields["BuildWallClockLimit"], "300");
  EXPECT_TRUE(form_.toggles["Notify_Never"]);
  EXPECT_FALSE(form_.toggles["Notify_Complete"]);
  EXPECT_EQ(s(cur().rset), "rset_consumable_cpus");
  EXPECT_EQ(s(cur().env_copy), "master");
}

TEST_F(BuilderStepsTest, DefaultsFillTheFieldsAndChoices) {
  builder_info.arch = "x86_64";
  builder_info.opsys = "Linux";
  builder_info.default_class = "small";
  // Gives the step a value that the defaults must remove; bulkxfer is checked to be empty below.
  cmdSetBulkXfer(job_, "yes");
  Build_Dialogue_Defaults(job_, nullptr);
  for (const char* h : {"BuildStdin", "BuildStdout", "BuildStderr"}) EXPECT_EQ(form_.fields[h], "/dev/null");
  EXPECT_EQ(s(cur().input), "/dev/null");
  EXPECT_EQ(s(cur().error), "/dev/null");
  // The address depends on the user and machine running the test, so only its "@" is checked, and
  // then that form and step agree.
  EXPECT_NE(form_.fields["BuildNotifyUser"].find('@'), std::string::npos);
  EXPECT_EQ(s(cur().notify_user), form_.fields["BuildNotifyUser"]);
  EXPECT_FALSE(cur().initialdir.empty());
  EXPECT_EQ(form_.fields["BuildReqArchitecture"], "x86_64");
  EXPECT_EQ(s(cur().req_opsys), "Linux");
  EXPECT_EQ(s(cur().class_), "small");
  EXPECT_EQ(cur().notification, 1);
  EXPECT_EQ(s(cur().restart), "no");
  EXPECT_TRUE(cur().restart_from_ckpt.empty());
  EXPECT_TRUE(cur().bulkxfer.empty());
  EXPECT_TRUE(form_.toggles["Notify_Complete"]);
  EXPECT_TRUE(form_.toggles["Restart_no"]);
  EXPECT_TRUE(form_.toggles["Checkpoint_no"]);
  // A skeleton file that cannot be read: 2539-144, then the same defaults.
  messages_.clear();
  Build_Dialogue_Defaults(job_, "/qv-no-such-dir/skel.cmd");
  EXPECT_TRUE(messages_.has("2539-144 Cannot read the default file, /qv-no-such-dir/skel.cmd.")) << messages_.all();
  EXPECT_EQ(s(cur().output), "/dev/null");
}

TEST_F(BuilderStepsTest, ClearFieldsAndNewJobKeepTheJobType) {
  make_steps(3);
  really_get(job_, 2);
  cmdSetJobType(job_, 1);
  cmdSetPriority(job_, "5");
  // Resets step 2 alone: its priority goes from 5 to -1, which stands for unset, its job type
  // stays parallel, and step 3 keeps "e3".
  Build_Dialogue_Clear(job_);
  EXPECT_EQ(cur().job_type_code, 1);
  EXPECT_EQ(cur().user_priority, -1);
  EXPECT_EQ(cur().notification, 1);
  EXPECT_EQ(job_.Total_Num_Steps, 3);
  EXPECT_EQ(s(job_.step(3)->executable), "e3");
  BuildNewJob(job_);
  ASSERT_EQ(form_.of("ask").size(), 1u);
  EXPECT_EQ(form_.of("ask")[0].text, "The current job will not be automatically saved. Continue?");
  // Saying yes frees the other steps and leaves one, although step 2 was current when the question
  // was asked.
  form_.answer(true);
  expect_list();
  EXPECT_EQ(job_.Total_Num_Steps, 1);
  EXPECT_TRUE(cur().executable.empty());
}

TEST_F(BuilderStepsTest, ClassChooserListing) {
  std::string listing =
      "=============== Class No_Class ===============\n"
      "                Name: No_Class\n"
      "            Priority: 0\n"
      "=============== Class small ===============\n"
      "                Name: small\n";
  EXPECT_EQ(builder_class_names(listing), (std::vector<std::string>{"No_Class", "small"}));
  EXPECT_EQ(builder_class_count_lines("a\nb\n"), 2);
  // A long line counts more than once: 1022 characters and a newline give 2, as many as the two
  // short lines above.
  EXPECT_EQ(builder_class_count_lines(std::string(1022, 'x') + "\n"), 2);
  // Leading blanks are skipped and the word ends at the next blank, so the slot count is dropped.
  EXPECT_EQ(builder_class_word("  small  (3 slots)"), "small");
}

}  // namespace
