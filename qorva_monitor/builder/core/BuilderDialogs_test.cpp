/*
 * Drives the builder's dialog functions without Motif: a test fills the recorder form's fields and
 * toggles, calls a function with the job, then checks what the step holds, what the form shows and
 * which events (error, info, raise, popdown, clusterfile) were recorded. The configured resources,
 * adapters and rset mode live in globals that the fixture fills before every test, and a test may
 * then change them for its own case. Recorded events add up during a test, so a count that stays
 * the same after a second call shows that the call did nothing to that window. Commands such as
 * the class listings go to a scripted runner rather than a shell.
 */
#include "qorva_monitor/builder/core/BuilderDialogs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/builder/core/BuilderTestCase.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqRunner.h"

namespace {

// Goes through c_str() so that gtest compares and prints the program's own string type as
// std::string.
std::string s(const string& v) { return v.c_str(); }

// Answers each capture by its command line; records every line.
class ScriptedRunner : public XqRunner {
 public:
  // The whole command line is the key, "2>&1" included. A line without an answer still returns
  // true with empty output, so the caller sees a command that ran and printed nothing.
  bool capture(const std::string& line, std::string& output) override {
    lines.push_back(line);
    auto it = answers.find(line);
    // Looks the line up with find rather than operator[], so an unexpected command adds no entry
    // to answers.
    output = it == answers.end() ? "" : it->second;
    return true;
  }
  // Records the line and starts no process.
  void system(const std::string& line) override { lines.push_back(line); }
  std::map<std::string, std::string> answers;
  std::vector<std::string> lines;
};

class BuilderDialogsTest : public BuilderTestCase {
 protected:
  void SetUp() override {
    // The base fixture goes first, so that the configuration set below is what the test finds.
    BuilderTestCase::SetUp();
    builder_info.resources = {"ConsumableCpus", "ConsumableMemory", "scratch"};
    // Parallel to resources by index: 1 marks a machine resource, 0 a floating one, so scratch is
    // the floating resource and its row name gets the "*".
    builder_info.resource_is_machine = {1, 1, 0};
    builder_info.resource_count = 3;
    builder_info.adapters = {"css0", "en0", "sn_all", "sn_single"};
    builder_info.adapter_count = 4;
    // Mode 0 is the one under which zero CPUs are accepted; Build_Save_Resources reads the mode
    // from here, while the row test passes its own.
    config_info.rset_mode = 0;
  }
  void TearDown() override {
    // A test's ScriptedRunner is a local of the test body and is already destroyed when TearDown
    // runs, so the global pointer to it has to be dropped here.
    xq_set_runner(nullptr);
    BuilderTestCase::TearDown();
  }
  // Copies the events of one kind that belong to one window, in recorded order. The copies do not
  // follow later calls, so tests ask again after every step they check.
  std::vector<BuilderFormRecorder::Event> events(const std::string& kind, const std::string& window) const {
    std::vector<BuilderFormRecorder::Event> out;
    for (const auto& e : form_.of(kind))
      if (e.window == window) out.push_back(e);
    return out;
  }
};

// ---- resources -------------------------------------------------------------------------------

struct ResourceRow {
  // Used for SCOPED_TRACE, so that a failure names its row.
  const char* name;
  std::vector<std::string> texts;  // ConsumableCpus, ConsumableMemory, scratch
  int rset_mode;
  // Also selects the branch of the loop: a null statement means that the call must return -1 and
  // leave its output alone.
  const char* statement;  // null: an error
  const char* error;      // the error's start
};

// Trace of "  1 gb" for memory: the leading blanks go, then the blank between number and unit,
// giving "ConsumableMemory(1gb) ". With "512" alone no unit follows and the blank stays inside the
// parentheses. Every resource written ends with one blank, the last one too, and an input of
// blanks adds nothing.
TEST_F(BuilderDialogsTest, ResourceStatementRows) {
  const ResourceRow rows[] = {
      {"the three kinds", {"4", "512 mb", "2"}, 0, "ConsumableCpus(4) ConsumableMemory(512mb) scratch(2) ", nullptr},
      {"leading blanks dropped",
       {"  4", "  1 gb", "  7"},
       3,
       "ConsumableCpus(4) ConsumableMemory(1gb) scratch(7) ",
       nullptr},
      {"memory without a unit keeps a blank", {"", "512", ""}, 0, "ConsumableMemory(512 ) ", nullptr},
      {"blanks only contribute nothing", {"   ", "", "3"}, 0, "scratch(3) ", nullptr},
      {"all empty", {"", " ", ""}, 0, "", nullptr},
      {"cpus 0 under rset mode 0", {"0", "", ""}, 0, "ConsumableCpus(0) ", nullptr},
      {"cpus 0 under another rset mode",
       {"0", "", ""},
       1,
       nullptr,
       "2539-186 The resource requirement ConsumableCpus must have a value greater than zero."},
      {"memory 0 mb",
       {"", "0 mb", ""},
       0,
       nullptr,
       "2539-186 The resource requirement ConsumableMemory must have a value greater than zero."},
      {"memory letters alone",
       {"", "mb", ""},
       0,
       nullptr,
       "2539-190 The value mb in the input field for ConsumableMemory does not start with an integer."},
      {"memory unit not known",
       {"", "512 xb", ""},
       0,
       nullptr,
       "2539-189 Unexpected value 512 xb is found in input field for ConsumableMemory."},
      {"memory unit in capitals", {"", "512 MB", ""}, 0, nullptr, "2539-189 "},
      {"word units", {"", "3 w", ""}, 0, "ConsumableMemory(3w) ", nullptr},
  };
  for (const ResourceRow& r : rows) {
    SCOPED_TRACE(r.name);
    // The marker text proves that a refused input leaves *statement as it was; an empty start
    // value could not tell "unchanged" from "cleared".
    std::string statement = "untouched", error;
    int rc = builder_resource_statement(builder_info.resources, r.texts, r.rset_mode, &statement, &error);
    if (r.statement) {
      EXPECT_EQ(0, rc) << error;
      EXPECT_EQ(r.statement, statement);
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ("untouched", statement);
      // find() == 0 tests for a prefix, so a row may give the message number alone, as "2539-189 "
      // does for the unit in capitals.
      EXPECT_EQ(0u, error.find(r.error)) << error;
    }
  }
  // A negative count of CPUs under mode 0 (the filter lets no sign through, a statement read
  // from elsewhere might).
  std::string statement, error;
  // Mode 0 lets zero pass but not less: "0" gives "ConsumableCpus(0) " in the rows above, "-1"
  // gives 2539-121. Under mode 1 zero itself is refused, with 2539-186.
  EXPECT_EQ(-1, builder_resource_statement(builder_info.resources, {"-1", "", ""}, 0, &statement, &error));
  EXPECT_EQ(0u, error.find("2539-121 The resource requirement ConsumableCpus must have a value greater than or "
                           "equal to zero."));
  // A list of its own, since the configured resources have no virtual memory; it shows that this
  // name takes units just as ConsumableMemory does.
  std::vector<string> virt = {"ConsumableVirtualMemory"};
  ASSERT_EQ(0, builder_resource_statement(virt, {"2 gb"}, 0, &statement, &error));
  EXPECT_EQ("ConsumableVirtualMemory(2gb) ", statement);
}

// Three saves on one job: a good one, a refused one and an empty one. The refused save must leave
// the statement of the first in the step, and the empty one must replace it, so empty inputs count
// as a valid answer and not as a problem.
TEST_F(BuilderDialogsTest, SaveResourcesStoresOrShowsTheErrorAndKeepsTheStep) {
  form_.fields[builder_resource_handle("ConsumableCpus")] = "4";
  form_.fields[builder_resource_handle("ConsumableMemory")] = "512 mb";
  form_.fields[builder_resource_handle("scratch")] = "2";
  ASSERT_EQ(0, Build_Save_Resources(job_));
  EXPECT_EQ("ConsumableCpus(4) ConsumableMemory(512mb) scratch(2) ", s(cur().resources));
  EXPECT_EQ(1u, events("popdown", "Resources").size());
  EXPECT_EQ(0, job_.found_errors);

  form_.fields[builder_resource_handle("ConsumableMemory")] = "mb";
  // The CPU and scratch inputs are still valid here. One bad input is enough to refuse the whole
  // statement, so nothing is stored in part.
  EXPECT_EQ(-1, Build_Save_Resources(job_));
  auto errors = events("error", "Resources");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(217, errors[0].help);
  EXPECT_NE(std::string::npos, errors[0].text.find("2539-190"));
  EXPECT_EQ(1, job_.found_errors);
  EXPECT_EQ("ConsumableCpus(4) ConsumableMemory(512mb) scratch(2) ", s(cur().resources));
  EXPECT_EQ(1u, events("popdown", "Resources").size());  // the dialog stays up

  // All inputs emptied: the statement becomes empty.
  for (const char* r : {"ConsumableCpus", "ConsumableMemory", "scratch"})
    form_.fields[builder_resource_handle(r)] = " ";
  ASSERT_EQ(0, Build_Save_Resources(job_));
  EXPECT_EQ("", s(cur().resources));
}

TEST_F(BuilderDialogsTest, CancelResourcesRestoresWhatTheStepHolds) {
  // Gives the step a statement without ConsumableMemory. The "3 gb" typed below must therefore
  // vanish on Cancel, which works because the inputs are emptied before they are refilled; a
  // refill alone would touch CPUs and scratch and leave the memory text standing.
  cmdSetResources(job_, "ConsumableCpus(2) scratch(5) ");
  form_.fields[builder_resource_handle("ConsumableCpus")] = "9";
  form_.fields[builder_resource_handle("ConsumableMemory")] = "3 gb";
  Build_Cancel_Resources(job_);
  EXPECT_EQ("2", form_.fields[builder_resource_handle("ConsumableCpus")]);
  EXPECT_EQ("", form_.fields[builder_resource_handle("ConsumableMemory")]);
  EXPECT_EQ("5", form_.fields[builder_resource_handle("scratch")]);
  EXPECT_EQ(1u, events("popdown", "Resources").size());
  // Cancel reads the step and does not write it: the typed 9 CPUs never reach the statement.
  EXPECT_EQ("ConsumableCpus(2) scratch(5) ", s(cur().resources));
}

TEST_F(BuilderDialogsTest, NoResourcesConfigured) {
  builder_info.resources.clear();
  builder_info.resource_count = 0;
  // The call made while the main form is built must stay silent but still relabel the button; the
  // information dialog is for a later press.
  EXPECT_FALSE(Build_Resource_Requirements(job_, true));
  EXPECT_TRUE(form_.of("info").empty());
  EXPECT_EQ("No Resources", form_.labels["BuildResources"]);
  EXPECT_FALSE(Build_Resource_Requirements(job_, false));
  auto info = form_.of("info");
  ASSERT_EQ(1u, info.size());
  EXPECT_EQ("No Resources defined", info[0].name);
  EXPECT_EQ("There are no consumable machine or floating resources defined.", info[0].text);
  EXPECT_EQ(218, info[0].help);

  // resource_count is still 0 from above, yet the answer turns true: the decision follows the list
  // of names, not the count.
  builder_info.resources = {"scratch"};
  EXPECT_TRUE(Build_Resource_Requirements(job_, false));
  EXPECT_EQ(1u, events("raise", "Resources").size());
  EXPECT_EQ("scratch*", builder_resource_row_name("scratch", 0));
  EXPECT_EQ("ConsumableCpus", builder_resource_row_name("ConsumableCpus", 1));
  // The test is on the start of the name, so a longer name that begins with ConsumableMemory takes
  // units too.
  EXPECT_TRUE(builder_resource_takes_units("ConsumableMemoryBig"));
  EXPECT_FALSE(builder_resource_takes_units("ConsumableCpus"));
}

TEST_F(BuilderDialogsTest, FeatureAndPoolChoices) {
  builder_info.features = {"f1", "f2"};
  builder_info.pools.clear();
  EXPECT_TRUE(builder_choices_available(job_, true, false));
  // The two flags pick the window and the list: req false with pool true means the pools of the
  // preferences dialog, so the information dialog appears over "Preferences".
  EXPECT_FALSE(builder_choices_available(job_, false, true));
  auto info = form_.of("info");
  ASSERT_EQ(1u, info.size());
  EXPECT_EQ("Preferences", info[0].window);
  EXPECT_EQ("Configured Pools", info[0].name);
  EXPECT_EQ("There are no configured Pool choices available.", info[0].text);
  EXPECT_EQ(196, info[0].help);

  EXPECT_TRUE(builder_choice_selected(job_, true, false, "f2"));
  EXPECT_EQ("f2", form_.fields["BuildReqFeatures"]);
  // "f9" is not among the configured f1 and f2, so the earlier choice "f2" stays in the field.
  EXPECT_FALSE(builder_choice_selected(job_, true, false, "f9"));
  EXPECT_EQ("f2", form_.fields["BuildReqFeatures"]);
  auto errors = form_.of("error");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("2539-007 Not a valid selection.  Field is not set.", errors[0].text);
  EXPECT_EQ(177, errors[0].help);
  // An empty text also answers false but is no error, hence the error count stays at 1.
  EXPECT_FALSE(builder_choice_selected(job_, false, false, ""));
  EXPECT_EQ(1u, form_.of("error").size());
  builder_info.pools = {"3"};
  EXPECT_TRUE(builder_choice_selected(job_, false, true, "3"));
  EXPECT_EQ("3", form_.fields["BuildPrfPool"]);
}

// ---- nodes and task geometry --------------------------------------------------------------------

TEST_F(BuilderDialogsTest, NodeModelSensitivities) {
  struct Row {
    int model;
    // The expected sensitivity of minimum nodes, maximum nodes, tasks per node, total tasks, task
    // geometry and the blocking box, in this order.
    bool min, max, tpn, tt, geometry, blocking;
  };
  const Row rows[] = {
      {1, true, true, true, false, false, false},    {2, true, false, false, true, false, false},
      {3, false, false, false, true, false, true},   {4, false, false, false, false, true, false},
      {0, false, false, false, false, false, false},
  };
  // The rows share one form, so a model must also switch off what the row before it switched on:
  // going from 3 to 4 turns total tasks and blocking off and the geometry on.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    Build_NodeModel(job_, r.model);
    EXPECT_EQ(r.min, form_.sensitivity[kBuildMinNodes]);
    EXPECT_EQ(r.max, form_.sensitivity[kBuildMaxNodes]);
    EXPECT_EQ(r.tpn, form_.sensitivity[kBuildTasksPerNode]);
    EXPECT_EQ(r.tt, form_.sensitivity[kBuildTotalTasks]);
    EXPECT_EQ(r.geometry, form_.sensitivity[kBuildTaskGeometry]);
    EXPECT_EQ(r.blocking, form_.sensitivity[kBuildBlocking]);
    EXPECT_EQ(r.model, cur().node_model);
  }
  EXPECT_FALSE(form_.sensitivity[kBuildBlockingInteger]);  // model 0 turns it off
  // Model 3, then Integer: the number is editable; model 1 afterwards leaves it so.
  Build_NodeModel(job_, 3);
  Build_Blocking(job_, 2);
  EXPECT_TRUE(form_.sensitivity[kBuildBlockingInteger]);
  EXPECT_EQ(2, cur().blocking_kind);
  Build_NodeModel(job_, 1);
  // Model 1 makes the radio box insensitive but leaves the number's own state alone. That state
  // changes with the blocking kind, as the switch to 3 below shows, or with model 0.
  EXPECT_TRUE(form_.sensitivity[kBuildBlockingInteger]);
  EXPECT_FALSE(form_.sensitivity[kBuildBlocking]);
  Build_Blocking(job_, 3);
  EXPECT_FALSE(form_.sensitivity[kBuildBlockingInteger]);
  EXPECT_EQ(3, cur().blocking_kind);
}

// One custom geometry case; a null geometry means that the call must fail with exactly the text in
// error.
struct GeometryRow {
  const char* name;
  // One text per node. Index 0 is shown to the user as Node 1, so a problem in the second text is
  // reported for Node 2.
  std::vector<std::string> nodes;
  const char* geometry;  // null: an error
  const char* error;
};

TEST_F(BuilderDialogsTest, GeometryRows) {
  // Task IDs must cover 0 up to the highest one given, with none used twice across the nodes;
  // their order is free. For {"3", "0"} the highest is 3, so 1 and 2 are missing. With no nodes at
  // all ID 0 is still expected and is reported as missing. Blanks and commas both separate IDs,
  // and " , " holds none.
  const GeometryRow rows[] = {
      {"blanks and commas", {"0 2", "1,3"}, "{(0,2)(1,3)}", nullptr},
      {"one node each", {"0, 1", "2"}, "{(0,1)(2)}", nullptr},
      {"duplicate on node 2", {"0 1", "1"}, nullptr, "2539-164 Task ID 1 on Node 2 is a duplicate."},
      {"gap", {"0 1", "3"}, nullptr, "2539-165 These task IDs are missing from the specified range: 2 "},
      {"two gaps", {"3", "0"}, nullptr, "2539-165 These task IDs are missing from the specified range: 1 2 "},
      {"only separators", {"0", " , "}, nullptr, "2539-163 A task ID is needed for Node 2."},
      {"empty node", {""}, nullptr, "2539-163 A task ID is needed for Node 1."},
      {"no nodes", {}, nullptr, "2539-165 These task IDs are missing from the specified range: 0 "},
  };
  for (const GeometryRow& r : rows) {
    SCOPED_TRACE(r.name);
    std::string geometry = "untouched", error;
    int rc = builder_geometry_text(r.nodes, &geometry, &error);
    if (r.geometry) {
      EXPECT_EQ(0, rc) << error;
      EXPECT_EQ(r.geometry, geometry);
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ("untouched", geometry);
      EXPECT_EQ(r.error, error);
    }
  }
}

// The list of missing IDs grows with the highest ID, so a slip of the keyboard could ask for
// billions of numbers. The message must be cut short and end its list with "... ". The first value
// does not fit in 64 bits and the second, 5000000000, does not fit in 32, so the two reach the
// limit by different number ranges.
TEST_F(BuilderDialogsTest, AMistypedHugeTaskIdGivesABoundedMessage) {
  std::string geometry, error;
  ASSERT_EQ(-1, builder_geometry_text({"0", "99999999999999999999"}, &geometry, &error));
  EXPECT_EQ(0u, error.find("2539-165 These task IDs are missing from the specified range: 1 2 3 "));
  // A loose upper bound; the test does not fix the exact place where the list is cut.
  EXPECT_LT(error.size(), 10000u);
  EXPECT_NE(std::string::npos, error.find("... "));
  ASSERT_EQ(-1, builder_geometry_text({"0", "5000000000"}, &geometry, &error));
  EXPECT_LT(error.size(), 10000u);
}

TEST_F(BuilderDialogsTest, SaveGeometryStoresOrKeepsTheDialogUp) {
  // A good save writes the text twice, into the visible field and into the step, and both must
  // agree.
  ASSERT_EQ(0, Build_Save_Geometry(job_, {"0 2", "1,3"}));
  EXPECT_EQ("{(0,2)(1,3)}", form_.fields[kBuildTaskGeometry]);
  EXPECT_EQ("{(0,2)(1,3)}", s(cur().task_geometry));
  EXPECT_EQ(1u, events("popdown", "tgeometry").size());

  EXPECT_EQ(-1, Build_Save_Geometry(job_, {"0 1", "1"}));
  auto errors = events("error", "tgeometry");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(208, errors[0].help);
  // After the duplicate task ID the step, the field and the popdown count are all as the first
  // save left them.
  EXPECT_EQ("{(0,2)(1,3)}", s(cur().task_geometry));
  EXPECT_EQ("{(0,2)(1,3)}", form_.fields[kBuildTaskGeometry]);
  EXPECT_EQ(1u, events("popdown", "tgeometry").size());
}

// ---- network ------------------------------------------------------------------------------------

TEST_F(BuilderDialogsTest, ProtocolRefusedBesideAnAdapterRequirement) {
  // Stands for requirements that hold an Adapter term.
  job_.found_adapter = 1;
  // The toggle is set by hand because in the ui the user's click has already switched it when the
  // callback runs; the refusal has to switch it back.
  form_.toggles["MPI"] = true;
  bldProtocol_cb(job_, 0, true);
  EXPECT_FALSE(form_.toggles["MPI"]);
  EXPECT_EQ(1u, events("raise", "Requirements").size());
  auto errors = events("error", "Requirements");
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].text.find("2539-154"));
  EXPECT_EQ(198, errors[0].help);
  // count() rather than operator[], which would insert a false entry; it proves that the refusal
  // came before any control of the section was touched.
  EXPECT_EQ(0u, form_.sensitivity.count("BuildMPICB"));

  // The convertible tvb_user adapter does not stand in the way.
  job_.conv_tvb_user = 1;
  // found_adapter is still 1, so it is conv_tvb_user alone that lets the switch through this time.
  form_.toggles["MPI"] = true;
  bldProtocol_cb(job_, 0, true);
  EXPECT_TRUE(form_.toggles["MPI"]);
  for (const char* h : {"MPICBlabel", "BuildMPICB", "MPIradiolabel", "MPIradio", "MPItext"})
    EXPECT_TRUE(form_.sensitivity[h]) << h;

  // Off clears the protocol's network.
  cmdSetNet(job_, "MPI");
  // Makes sure that there is a network to clear, or the check after switching off would prove
  // nothing.
  ASSERT_FALSE(cur().mpi_net.empty());
  bldProtocol_cb(job_, 0, false);
  EXPECT_TRUE(cur().mpi_net.empty());
  EXPECT_FALSE(form_.sensitivity["BuildMPICB"]);
}

TEST_F(BuilderDialogsTest, SharingToggleFollowsTheZcomCheckBox) {
  form_.toggles["ZCOM"] = true;
  bldProtocol_cb(job_, 1, true);
  EXPECT_TRUE(form_.sensitivity["BuildZCOMCB"]);
  bldMPI_ZCOM_cb(job_, true);
  // While sharing is on, the ZCOM check box and the controls of its section are all insensitive,
  // although the box itself is still switched on.
  EXPECT_EQ(1, cur().mpi_zcom);
  EXPECT_EQ("MPI_ZCOM", form_.labels["MPI"]);
  EXPECT_FALSE(form_.sensitivity["ZCOM"]);
  EXPECT_FALSE(form_.sensitivity["BuildZCOMCB"]);
  EXPECT_FALSE(form_.sensitivity["ZCOMradio"]);
  bldMPI_ZCOM_cb(job_, false);
  EXPECT_EQ(0, cur().mpi_zcom);
  EXPECT_EQ("MPI", form_.labels["MPI"]);
  EXPECT_TRUE(form_.sensitivity["ZCOM"]);
  // The controls come back because the ZCOM toggle was left on during sharing; its state is what
  // decides here.
  EXPECT_TRUE(form_.sensitivity["BuildZCOMCB"]);
  // With the ZCOM box off its controls stay insensitive.
  form_.toggles["ZCOM"] = false;
  bldMPI_ZCOM_cb(job_, true);
  bldMPI_ZCOM_cb(job_, false);
  EXPECT_FALSE(form_.sensitivity["BuildZCOMCB"]);
  // Refused beside an Adapter requirement.
  job_.found_adapter = 1;
  form_.toggles[kBuilderMpiZcomToggle] = true;
  bldMPI_ZCOM_cb(job_, true);
  EXPECT_FALSE(form_.toggles[kBuilderMpiZcomToggle]);
  // The value is 0 from the last switch off, and the refused switch on must not change it.
  EXPECT_EQ(0, cur().mpi_zcom);
  EXPECT_EQ(1u, events("error", "Requirements").size());
}

TEST_F(BuilderDialogsTest, ClearProtocol) {
  const BuilderNetHandles& h = builder_net_handles(0);
  // Fills the section again before each part, since the first clear empties it and the later parts
  // need something that could be lost.
  auto fill = [&] {
    form_.toggles[h.check] = true;
    form_.toggles[h.us] = true;
    form_.toggles[h.high] = true;
    form_.fields[h.instances] = "2";
    form_.fields[h.rcxtblocks] = "4";
    form_.fields[h.adapter] = "css0";
  };
  fill();
  clear_protocol(job_, "MPI");
  EXPECT_FALSE(form_.toggles[h.check]);
  EXPECT_FALSE(form_.toggles[h.us]);
  EXPECT_FALSE(form_.toggles[h.high]);
  EXPECT_EQ("", form_.fields[h.instances]);
  EXPECT_EQ("", form_.fields[h.rcxtblocks]);
  EXPECT_EQ("", form_.fields[h.adapter]);
  EXPECT_FALSE(form_.sensitivity["MPIradio"]);

  // Without adapters the section is left alone; an unknown name only traces.
  builder_info.adapters.clear();
  fill();
  clear_protocol(job_, "MPI");
  EXPECT_TRUE(form_.toggles[h.check]);
  builder_info.adapters = {"css0"};
  // The message for an unknown name is a trace and needs this flag to be printed. The adapters are
  // back by now, so the name is the sole reason why nothing is cleared.
  DebugFlags.low |= XQ_TRACE;
  clear_protocol(job_, "IP");
  EXPECT_TRUE(messages_.has("Cannot clear radio buttons for unknown protocol IP"));
  EXPECT_TRUE(form_.toggles[h.check]);
}

TEST_F(BuilderDialogsTest, TvbUserConversion) {
  EXPECT_EQ((std::vector<std::string>{"network.MPI", "network.ZCOM", "Nothing; Ignore it"}), builder_tvb_user_items());
  adapt2net_cb(job_, "Nothing; Ignore it");
  // The "ignore" answer prints nothing at all, not even the 33/113 message.
  EXPECT_EQ("", messages_.all());
  EXPECT_TRUE(cur().mpi_adapter.empty());
  adapt2net_cb(job_, "network.ZCOM");
  EXPECT_TRUE(
      messages_.has("The information in the Network window is generated from the Adapter tvb_user in the "
                    "\"Requirements\" line.\n"));
  // The adapter part of "css0,us" lands in the ZCOM section; the MPI section stays empty.
  EXPECT_EQ("css0", s(cur().zcom_adapter));
  EXPECT_TRUE(cur().mpi_adapter.empty());

  // The question goes through the ui's hook; without one nothing is asked.
  build_confirm_tvb_user(job_);
  // Static because the hook is a plain function pointer and takes only a lambda without captures.
  // It is set to 0 separately so that a repeated run of the test starts afresh.
  static int asked;
  asked = 0;
  builder_confirm_tvb_user_hook = [](BuilderJob&) { ++asked; };
  build_confirm_tvb_user(job_);
  // The hook is global and would otherwise stay set for the tests that follow.
  builder_confirm_tvb_user_hook = nullptr;
  EXPECT_EQ(1, asked);
}

// ---- clusters -----------------------------------------------------------------------------------

TEST_F(BuilderDialogsTest, ClusterSelectionTexts) {
  // Trailing blanks are part of the selection text: c1 and c2 give "c1 c2 ". "any" drops the names
  // and has no blank.
  std::vector<string> names = {"c1", "c2", "c3"};
  EXPECT_EQ("c1 c2 ", builder_cluster_text(names, {true, true, false}, false));
  EXPECT_EQ("any", builder_cluster_text(names, {true, true, false}, true));
  EXPECT_EQ("", builder_cluster_text(names, {false, false, false}, false));

  bld_cluster_select_cb(job_, "c1 c2 ");
  EXPECT_EQ("c1 c2 ", s(job_.First_Proc->cluster_list));
  EXPECT_TRUE(messages_.has("Setting cluster list to c1 c2 \n"));
  ASSERT_EQ(1u, form_.of("relabel").size());

  struct Row {
    const char* cluster;
    const char* label;
    const char* title;
  };
  // "any" is recognised in capitals too. The two blanks at the end of the last row are right: one
  // comes from the cluster text, the other from the message format.
  const Row rows[] = {
      {"any", "Submit to any cluster", "Submit a job to any cluster"},
      {"ANY", "Submit to any cluster", "Submit a job to any cluster"},
      {"", "Submit", "Submit a job"},
      {"c1 c2 ", "Submit to\nc1 c2  ", "Submit a job to c1 c2  "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cluster);
    EXPECT_EQ(r.label, builder_submit_label(r.cluster));
    EXPECT_EQ(r.title, builder_submit_title(r.cluster));
  }

  cluster_select_cb(job_, "any");
  EXPECT_EQ("any", s(job_.submit_cluster));
  EXPECT_EQ("Submit a job to any cluster", form_.labels["submit"]);
  EXPECT_EQ(1u, events("popdown", "submit").size());
  EXPECT_EQ(1u, events("raise", "submit").size());
  // A null cluster forgets the earlier choice without raising the window, so the raise count below
  // is still 1.
  bldSubmitCluster(job_, nullptr);
  EXPECT_TRUE(job_.submit_cluster.empty());
  EXPECT_EQ(1u, events("raise", "submit").size());
}

TEST_F(BuilderDialogsTest, ClusterFileRows) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // The empty middle row is skipped and the list closes up: the third row becomes entry 1, and the
  // count is 2 for three rows.
  ASSERT_EQ(0, Build_Save_Cluster_Files(job_, true, Rows{{"/a", "/b"}, {"", ""}, {"/c", "/d"}}));
  EXPECT_EQ(2, cur().cluster_input_count);
  EXPECT_EQ("/a,/b", s(cur().cluster_input_files[0]));
  EXPECT_EQ("/c,/d", s(cur().cluster_input_files[1]));
  EXPECT_EQ("/a,/b", form_.fields["BuildClusterInput"]);
  auto shown = events("clusterfile", "ClusterInput");
  // Three rows are written again for two entries: the third is blanked, or the moved "/c,/d" would
  // be seen twice. For these events help carries the entry index.
  ASSERT_EQ(3u, shown.size());
  EXPECT_EQ("/a,/b", shown[0].text);
  EXPECT_EQ("/c,/d", shown[1].text);
  EXPECT_EQ("", shown[2].text);
  EXPECT_EQ(2, shown[2].help);
  EXPECT_EQ(1u, events("popdown", "ClusterInput").size());

  // One field of a row alone: 2539-128, the entries before it kept, the window left up.
  EXPECT_EQ(-1, Build_Save_Cluster_Files(job_, true, Rows{{"/x", "/y"}, {"/z", ""}, {"/c", "/d"}}));
  auto errors = events("error", "ClusterInput");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].text.find("2539-128 Full path names for both local and remote files"));
  EXPECT_EQ(269, errors[0].help);
  // The bad second row ends the reading, so the valid third row is not stored. The earlier list is
  // gone as well: "/x,/y" has replaced "/a,/b".
  EXPECT_EQ(1, cur().cluster_input_count);
  EXPECT_EQ("/x,/y", s(cur().cluster_input_files[0]));
  EXPECT_EQ(1u, events("popdown", "ClusterInput").size());

  // The output list, more rows than its room.
  Rows many;
  // Twelve rows against the ten slots a window starts with; the list must grow and not cut the
  // last two off.
  for (int i = 0; i < 12; ++i) many.emplace_back("/l" + std::to_string(i), "/r" + std::to_string(i));
  ASSERT_EQ(0, Build_Save_Cluster_Files(job_, false, many));
  EXPECT_EQ(12, cur().cluster_output_count);
  EXPECT_EQ("/l11,/r11", s(cur().cluster_output_files[11]));
  EXPECT_EQ("/l0,/r0", form_.fields["BuildClusterOutput"]);
  EXPECT_EQ(1, cur().cluster_input_count);  // the input list is apart
  // A remote name alone is refused just as a local name alone is. The output window has its own
  // help number, 268 against 269.
  ASSERT_EQ(-1, Build_Save_Cluster_Files(job_, false, Rows{{"", "/r"}}));
  EXPECT_EQ(268, events("error", "ClusterOutput").at(0).help);
}

TEST_F(BuilderDialogsTest, OpeningAClusterFileWindowShowsTheEntries) {
  // Typed in the main form and not yet in the step; opening the window has to commit it first, or
  // the window would show the old list.
  form_.fields["BuildClusterInput"] = "/x,/y";
  form_.missing_windows.insert("ClusterInput");  // the first opening builds it
  int rows = Build_Cluster_Files(job_, true);
  EXPECT_EQ("/x,/y", s(cur().cluster_input_files.at(0)));
  EXPECT_EQ(11, rows);  // ten slots and the label row
  auto shown = events("clusterfile", "ClusterInput");
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ(0, shown[0].help);
  EXPECT_EQ("/x,/y", shown[0].text);
  EXPECT_EQ(1u, events("raise", "ClusterInput").size());
  auto parts = builder_split_cluster_entry(shown[0].text);
  EXPECT_EQ("/x", parts.first);
  EXPECT_EQ("/y", parts.second);
  // Without a comma the whole text is the local name and the remote one is empty.
  EXPECT_EQ((std::pair<std::string, std::string>{"/x", ""}), builder_split_cluster_entry("/x"));
  EXPECT_EQ((std::pair<std::string, std::string>{"/p", "/q"}), builder_split_cluster_entry("/p , /q"));

  // A list longer than the room raises the room past it.
  using Rows = std::vector<std::pair<std::string, std::string>>;
  Rows many;
  for (int i = 0; i < 14; ++i) many.emplace_back("/l" + std::to_string(i), "/r" + std::to_string(i));
  ASSERT_EQ(0, Build_Save_Cluster_Files(job_, true, many));
  // The field holds the first entry, as the form would show it, so the commit on opening leaves
  // the 14 entries as they are. The slots then rise to 14 + 1 = 15, and the window needs one row
  // more for the labels, 16.
  form_.fields["BuildClusterInput"] = "/l0,/r0";
  EXPECT_EQ(16, Build_Cluster_Files(job_, true));
  EXPECT_EQ(15, job_.cluster_infile_slots);
}

// ---- MCM options and Gridframe --------------------------------------------------------------------

TEST_F(BuilderDialogsTest, McmOptionsShowTheStepsCodes) {
  // Each box has its own codes: by the table below memory 0 is MCM_MEM_REQ, sni 4 is MCM_SNI_PREF
  // and alloc 7 is MCM_ACCUMULATE.
  cur().mcm_mem = 0;
  cur().mcm_sni = 4;
  cur().mcm_alloc = 7;
  Build_MCMopts(job_);
  EXPECT_TRUE(form_.sensitivity[kBuildMCMopts]);
  EXPECT_EQ(1u, events("raise", "MCMopts").size());
  const std::map<std::string, bool> expected = {
      {"MCM_MEM_REQ", true},  {"MCM_MEM_PREF", false}, {"MCM_MEM_NONE", false},   {"MCM_SNI_REQ", false},
      {"MCM_SNI_PREF", true}, {"MCM_SNI_NONE", false}, {"MCM_DISTRIBUTE", false}, {"MCM_ACCUMULATE", true},
  };
  for (const auto& [t, on] : expected) EXPECT_EQ(on, form_.toggles[t]) << t;
  // Unset codes switch every toggle of their box off.
  cur().mcm_sni = -1;
  Build_MCMopts(job_);
  EXPECT_FALSE(form_.toggles["MCM_SNI_PREF"]);
  // Nothing is set in a window that does not exist.
  form_.missing_windows.insert("MCMopts");
  // Code 2 would switch MCM_MEM_NONE on; with the window missing the toggle keeps the false of the
  // calls before.
  set_mcm_mem_toggles(job_, 2);
  EXPECT_FALSE(form_.toggles["MCM_MEM_NONE"]);
  sensitize_MCMbtn(job_, false);
  EXPECT_FALSE(form_.sensitivity[kBuildMCMopts]);
}

TEST_F(BuilderDialogsTest, GridframeRequestSensitivities) {
  struct Row {
    int kind;
    bool size, shape, partition, connection, rotate;
  };
  // Size, shape and partition exclude one another. Connection goes with size and shape, rotate
  // with shape alone, and kind 0 turns all five off.
  const Row rows[] = {
      {1, true, false, false, true, false},
      {2, false, true, false, true, true},
      {3, false, false, true, false, false},
      {0, false, false, false, false, false},
  };
  // Set once before the loop, so that the rows differ by the request kind alone.
  cmdSetJobType(job_, 2);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    Build_GF_Select(job_, r.kind);
    EXPECT_EQ(r.size, form_.sensitivity["BuildGFSize"]);
    EXPECT_EQ(r.shape, form_.sensitivity["BuildGFShape"]);
    EXPECT_EQ(r.partition, form_.sensitivity["BuildGFPartition"]);
    EXPECT_EQ(r.connection, form_.sensitivity["BuildGFConnection"]);
    EXPECT_EQ(r.rotate, form_.sensitivity["BuildGFRotate"]);
    EXPECT_EQ(r.kind, cur().gf_request);
  }
}

// ---- class chooser --------------------------------------------------------------------------------

std::string testdata(const char* name) {
  // The path starts from the source directory given by the build, so the test does not depend on
  // where it is run from.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/qorva_monitor/builder/core/testdata/" + name);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(BuilderDialogsTest, ClassChooserOverCapturedListings) {
  ScriptedRunner runner;
  runner.answers["qvclass 2>&1"] = testdata("qvclass.txt");
  runner.answers["qvclass -l 2>&1"] = testdata("qvclass_l.txt");
  // A file that cannot be opened reads as an empty text; stopping here points to the test data and
  // not to the parser.
  ASSERT_FALSE(runner.answers["qvclass -l 2>&1"].empty());
  xq_set_runner(&runner);
  std::vector<std::string> names;
  ASSERT_TRUE(builder_class_choices(job_, &names));
  EXPECT_EQ((std::vector<std::string>{"No_Class", "small"}), names);
  // Also fixes the order: the short listing decides whether there are classes before the long one
  // is asked for.
  EXPECT_EQ((std::vector<std::string>{"qvclass 2>&1", "qvclass -l 2>&1"}), runner.lines);

  // The chooser's item may carry more than the name; the text from the first blank on is dropped.
  class_selected_cb(job_, "small   (2 free)");
  EXPECT_EQ("small", form_.fields["BuildClass"]);

  // Two lines or fewer: 2539-146, no long listing asked for.
  runner.lines.clear();
  runner.answers["qvclass 2>&1"] = "Name  MaxJobCPU\n----  ---------\n";
  // names still holds the two classes found above, and has to be empty for the last check to mean
  // something.
  names.clear();
  EXPECT_FALSE(builder_class_choices(job_, &names));
  EXPECT_TRUE(messages_.has("2539-146 No Class Choices are available\n"));
  EXPECT_EQ(1u, runner.lines.size());
  EXPECT_TRUE(names.empty());
}

TEST_F(BuilderDialogsTest, ClassDetails) {
  // No answers are set, so the command succeeds with empty output, and that alone must count as
  // "no details".
  ScriptedRunner runner;
  xq_set_runner(&runner);
  EXPECT_TRUE(class_details_cb(job_, "small extra").empty());
  EXPECT_TRUE(messages_.has("2539-145 Could not get details for the selected class.\n"));
  ASSERT_EQ(1u, runner.lines.size());
  // The class name stands in single quotes on the command line, and the rest of the item's text
  // does not reach it.
  EXPECT_NE(std::string::npos, runner.lines[0].find("'small'"));
  EXPECT_EQ(std::string::npos, runner.lines[0].find("extra"));
}

}  // namespace
