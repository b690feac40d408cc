/*
 * Tests the builder's handling of task geometry, resources statements, network statements and
 * adapter requirements, mostly through tables of inputs and expected results. The calls act on
 * job_, whose form is the recorder form_, while messages_ catches the printed text. A check may
 * therefore look at the result code, the job's record, the form's fields and toggles, or the
 * messages. The table loops that change such state reset it before each row, so that a row can be
 * read and moved on its own.
 */
#include "qorva_monitor/builder/core/BuilderGeometry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/builder/core/BuilderTestCase.h"
#include "qorva_monitor/builder/core/BuilderNetwork.h"
#include "qorva_monitor/core/XqConfig.h"

namespace {

class BuilderPartsTest : public BuilderTestCase {
 protected:
  void SetUp() override {
    // The base set-up runs first, so nothing it does can overwrite the configuration below.
    BuilderTestCase::SetUp();
    config_info.sched_type = "BACKFILL";
    config_info.rset_mode = 0;
    // The order matters to the parse test, which expects cpus, memory and scratch at positions 0,
    // 1 and 2. "licence" is absent on purpose, because one row needs a resource that is not
    // configured. The flags in the next line go with these names by index, and the count has to
    // match.
    builder_info.resources = {"ConsumableCpus", "ConsumableMemory", "scratch"};
    builder_info.resource_is_machine = {1, 1, 0};
    builder_info.resource_count = 3;
    // The adapter rows depend on this list: ethernet is expected to give en0, TokenRing0 tr0 and
    // tvb_ip css0, while fddi finds nothing and is refused.
    builder_info.adapters = {"css0", "en0", "tr0"};
    builder_info.adapter_count = 3;
  }
};

// Goes through the C text to get a std::string that can be joined with "|" and compared; c_str()
// must not give null.
std::string s(const string& v) { return v.c_str(); }

// ---- task geometry ---------------------------------------------------------------------------

struct GeometryRow {
  const char* text;
  // Compared as a whole, so the numbers put into the message are checked too.
  const char* problem;  // null: valid
};

TEST_F(BuilderPartsTest, TaskGeometryCheck) {
  // Rows with several possible problems fix which one is reported. "{(5)(0)}" stops at its first
  // id, since 5 >= 2, and never reaches the 0. "{(0,(1))}" already fails in the counting pass,
  // before an id is read. The 20-digit id is held at INT_MAX, which is the 2147483647 in its
  // message.
  const GeometryRow rows[] = {
      {"{(0,1) (2,3)}", nullptr},
      {"  { ( 0 , 1 ) ( 2 ) }  ", nullptr},
      {"{(1,0)}", nullptr},
      {"", nullptr},
      {"{(0,1)(1,2)}", "2539-177 For Task Geometry, duplicate task IDs are specified."},
      {"{(0,2)}", "2539-176 For Task Geometry, the range of task IDs (0 - 2) is not complete."},
      {"{(5)(0)}", "2539-176 For Task Geometry, the range of task IDs (0 - 5) is not complete."},
      {"{(0,99999999999999999999)}",
       "2539-176 For Task Geometry, the range of task IDs (0 - 2147483647) is not complete."},
      {"{(0,(1))}", "2539-170 For Task Geometry, left parenthesis cannot be nested."},
      {"{(0,1)} x", "2539-169 For Task Geometry, extra character(s) are found after \"}\"."},
      {"   ", "2539-166 For Task Geometry, task ID(s) have to be specified."},
      {"(0)", "2539-167 For Task Geometry, the expression must start with a \"{\"."},
      {"{(0)", "2539-168 For Task Geometry, the expression must end with a \"}\"."},
      {"{0)}", "2539-171 For Task Geometry, expected \"(\", but another character is encountered."},
      {"{(0}", "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\"."},
      {"{}", "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses."},
      {"{x(0)}", "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses."},
      {"{(0,)}", "2539-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid."},
      {"{(a)}", "2539-175 For Task Geometry, a task ID has to be an unsigned integer."},
      {"{(-1)}", "2539-175 For Task Geometry, a task ID has to be an unsigned integer."},
      {"{(+0)}", "2539-175 For Task Geometry, a task ID has to be an unsigned integer."},
      {"{(0) x}", "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\"."},
  };
  for (const GeometryRow& r : rows) {
    SCOPED_TRACE(r.text);
    std::string problem;
    EXPECT_EQ(build_check_geometry(job_, r.text, 1, &problem), r.problem ? -1 : 0);
    // For a valid row this also shows that problem was not written, as it starts empty.
    EXPECT_EQ(problem, r.problem ? r.problem : "");
  }
  // Quiet: no dialog, no error flag.
  EXPECT_TRUE(form_.events.empty());
  EXPECT_EQ(job_.found_errors, 0);
}

TEST_F(BuilderPartsTest, TaskGeometryErrorDialogUnlessQuiet) {
  EXPECT_EQ(build_check_geometry(job_, "{(0,2)}", 0), -1);
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run when it is
  // empty.
  ASSERT_EQ(form_.of("raise").size(), 1u);
  EXPECT_EQ(form_.of("raise")[0].window, "Nodes");
  auto errors = form_.of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].window, "Nodes");
  EXPECT_EQ(errors[0].text, "2539-176 For Task Geometry, the range of task IDs (0 - 2) is not complete.");
  EXPECT_EQ(errors[0].help, 205);
  EXPECT_EQ(job_.found_errors, 1);
  // A valid text returns before the form is touched, so the one error from the first call is still
  // the only one.
  EXPECT_EQ(build_check_geometry(job_, "{(0,1)}", 0), 0);
  EXPECT_EQ(form_.of("error").size(), 1u);
}

TEST_F(BuilderPartsTest, TaskIdIsDigitsOnly) {
  // Signs and blanks must be refused here, because the geometry check turns each character into a
  // digit by subtracting '0' without looking again.
  const std::pair<const char*, int> rows[] = {{"0", 1},  {"123", 1}, {"", 0},   {"+1", 0},
                                              {"1 ", 0}, {"1a", 0},  {"-2", 0}, {" 1", 0}};
  for (const auto& [text, want] : rows) EXPECT_EQ(build_isint(text), want) << "\"" << text << "\"";
  // Null is checked apart from the table, whose failure text prints the pointer as a string.
  EXPECT_EQ(build_isint(nullptr), 0);
}

// ---- resources -------------------------------------------------------------------------------

struct ResourceRow {
  const char* name;
  // Decides whether ConsumableCpus may be 0: mode 0 allows it, mode 1 does not.
  int rset_mode;
  const char* text;
  // A result of -1 can still come with filled inputs, from the terms read before the problem.
  int result;
  const char* cpus;  // the inputs afterwards
  const char* memory;
  const char* scratch;
  const char* message;  // null: nothing printed
};

TEST_F(BuilderPartsTest, ResourcesStatementIntoTheInputs) {
  // The failing rows follow the order of the reader's checks. "Cpus=2" is taken whole as a name,
  // because a name ends only at a blank or "(". "ConsumableCpus ,2" has a good name but then a
  // comma, which is neither a digit nor "(". In "scratch(1) ConsumableCpus(2" the 1 is stored
  // before the second term fails, so scratch still shows it.
  const ResourceRow rows[] = {
      {"memory with a unit and cpus", 0, "ConsumableMemory(512 mb) ConsumableCpus(2)", 0, "2", "512mb", "", nullptr},
      {"names ignore case, blanks anywhere", 0, "  consumablecpus ( 4 )   SCRATCH(7)", 0, "4", "", "7", nullptr},
      {"an unknown unit adds nothing", 0, "ConsumableMemory(5 zz)", 0, "", "5", "", nullptr},
      {"units in capitals are not units", 0, "ConsumableMemory(5MB)", 0, "", "5", "", nullptr},
      {"cpus 0 under resource-set mode 0", 0, "ConsumableCpus(0)", 0, "0", "", "", nullptr},
      {"cpus 0 under resource-set mode 1", 1, "ConsumableCpus(0)", -1, "", "", "",
       "2539-186 The resource requirement ConsumableCpus must have a value greater than zero.\n"},
      {"memory 0", 0, "ConsumableMemory(0 mb)", -1, "", "", "",
       "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.\n"},
      {"a name starting with a digit", 0, "5Cpus(2)", -1, "", "", "",
       "2539-191 Syntax error in resource requirement: 5Cpus(2).\n"},
      {"a name the library refuses", 0, "Cpus=2", -1, "", "", "",
       "2539-200 The string \"Cpus=2\" is not a valid consumable resource name.\n"},
      {"a name followed by another character", 0, "ConsumableCpus ,2", -1, "", "", "",
       "2539-184 The resource requirement ConsumableCpus does not have a value.\n"},
      {"no value", 0, "ConsumableCpus", -1, "", "", "",
       "2539-185 The resource requirement ConsumableCpus does not have a valid value: ().\n"},
      {"a word for a value", 0, "ConsumableCpus(x)", -1, "", "", "",
       "2539-185 The resource requirement ConsumableCpus does not have a valid value: x.\n"},
      {"no closing parenthesis, the earlier term kept", 0, "scratch(1) ConsumableCpus(2", -1, "", "", "1",
       "2539-187 The value of the resource requirement ConsumableCpus is not followed by a \")\".\n"},
      {"a resource that is not configured is dropped", 0, "ConsumableCpus(1) licence(3)", 0, "1", "", "",
       "2539-188 The consumable resource licence is not defined.  It is ignored.\n"},
      {"empty", 0, "", 0, "", "", "", nullptr},
  };
  for (const ResourceRow& r : rows) {
    SCOPED_TRACE(r.name);
    config_info.rset_mode = r.rset_mode;
    // Needed because a restore skips resources without a value: the "2" of the first row would
    // otherwise still be in the cpus input for the rows that expect it empty.
    clear_Resources_array(job_);
    messages_.clear();
    EXPECT_EQ(build_restore_resources(job_, r.text), r.result);
    EXPECT_EQ(form_.getField(builder_resource_handle("ConsumableCpus")), r.cpus);
    EXPECT_EQ(form_.getField(builder_resource_handle("ConsumableMemory")), r.memory);
    EXPECT_EQ(form_.getField(builder_resource_handle("scratch")), r.scratch);
    if (r.message) {
      // Looks for a piece, since the captured text may carry time stamps; the other branch can
      // compare exactly because nothing at all may be printed.
      EXPECT_TRUE(messages_.has(r.message)) << messages_.all();
    } else {
      EXPECT_EQ(messages_.all(), "");
    }
  }
}

TEST_F(BuilderPartsTest, ResourcesParsedWithoutTheForm) {
  std::vector<std::string> values;
  EXPECT_EQ(build_parse_resources(job_, "scratch(2) ConsumableMemory(512 mb)", &values), 0);
  // The values come in configuration order, not statement order: cpus is not named and gives "",
  // memory is joined with its unit, and scratch is last although it was written first.
  EXPECT_EQ(values, (std::vector<std::string>{"", "512mb", "2"}));
  // Even setting a field to "" would add an entry to the map, so an empty map shows that no field
  // was set.
  EXPECT_TRUE(form_.fields.empty());
}

// ---- network statements ----------------------------------------------------------------------

std::string mpi(const BuilderProc& p) {
  // Seven fields joined by six bars, so an untouched record reads "||||||" and a value in the
  // wrong field shows up as a shifted bar.
  return s(p.mpi_net) + "|" + s(p.mpi_adapter) + "|" + s(p.mpi_usage) + "|" + s(p.mpi_mode) + "|" + s(p.mpi_level) +
         "|" + s(p.mpi_instances) + "|" + s(p.mpi_rcxtblocks);
}
std::string zcom(const BuilderProc& p) {
  return s(p.zcom_net) + "|" + s(p.zcom_adapter) + "|" + s(p.zcom_usage) + "|" + s(p.zcom_mode) + "|" +
         s(p.zcom_level) + "|" + s(p.zcom_instances) + "|" + s(p.zcom_rcxtblocks);
}

struct NetworkRow {
  const char* name;
  // 0 for the MPI fields, 1 for the ZCOM fields; it also picks which of the two join functions
  // reads the record.
  int which;
  const char* value;
  std::string expected;  // the protocol's fields
  const char* message;   // null: nothing printed
};

TEST_F(BuilderPartsTest, NetworkStatementIntoTheFields) {
  // The record holds fixed spellings whatever the case of the input: "shared" becomes "Shared" and
  // "MAX" becomes "max". A bad option is dropped alone, so "css0,US,rcxtblocks=-3" keeps US and
  // leaves the last field empty. An adapter that is not configured is different: sn9 is stored and
  // only a message is printed.
  const NetworkRow rows[] = {
      {"all five options", 0, "css0,shared,US,low,instances=2,rcxtblocks=4", "MPI|css0|Shared|US|Low|2|4", nullptr},
      {"ZCOM, not shared, IP", 1, "en0,not_shared,ip", "ZCOM|en0|Not_Shared|IP|||", nullptr},
      {"leading blanks and capitals", 0, "CSS0, Shared , us, High, Instances = MAX", "MPI|css0|Shared|US|High|max|",
       nullptr},
      {"a field of no kind", 0, "css0,fast", "MPI|css0|||||",
       "2539-142  fast is not a valid adapter usage, mode, "
       "level, or instance. It is ignored.\n"},
      {"instances 0", 0, "css0,instances=0", "MPI|css0|||||", "2539-108 Instances, 0, is not valid.  It is ignored.\n"},
      {"instances without =", 0, "css0,instances", "MPI|css0|||||", nullptr},
      {"negative rCxt blocks", 0, "css0,US,rcxtblocks=-3", "MPI|css0||US|||",
       "2539-110 rCxt Blocks, -3, is not valid.  It is ignored.\n"},
      {"an adapter that is not configured", 0, "sn9,shared", "MPI|sn9|Shared||||",
       "2539-141 sn9 is not a configured adapter name or network type. Verify the network statement before "
       "submitting the job.\n"},
  };
  for (const NetworkRow& r : rows) {
    SCOPED_TRACE(r.name);
    // The expected text covers all seven fields, empty ones included, so nothing of the row before
    // may be left in the record or the toggles.
    fresh_procs(job_);
    form_.toggles.clear();
    messages_.clear();
    build_set_network(job_, r.which, r.value, "f.cmd", 1);
    EXPECT_EQ(r.which == 0 ? mpi(cur()) : zcom(cur()), r.expected);
    if (r.message) {
      EXPECT_TRUE(messages_.has(r.message)) << messages_.all();
    } else {
      EXPECT_EQ(messages_.all(), "");
    }
  }
}

TEST_F(BuilderPartsTest, NetworkStatementSetsTheDialogWhileLive) {
  form_.toggles["MPI_IP"] = true;  // left over from an earlier step
  build_set_network(job_, 0, "css0,shared,US,low,instances=2,rcxtblocks=4", "f.cmd", 1);
  EXPECT_TRUE(form_.getToggle("MPI"));
  EXPECT_EQ(form_.fields["BuildMPICB"], "css0");
  EXPECT_TRUE(form_.getToggle("MPI_Shared"));
  EXPECT_TRUE(form_.getToggle("MPI_US"));
  EXPECT_TRUE(form_.getToggle("MPI_Low"));
  // Turning US on is not enough: the IP toggle set at the start must also go off, or the dialog
  // would show both modes.
  EXPECT_FALSE(form_.getToggle("MPI_IP"));
  EXPECT_FALSE(form_.getToggle("MPI_Not_Shared"));
  EXPECT_EQ(form_.fields["BuildMPI_Instances"], "2");
  EXPECT_EQ(form_.fields["BuildMPI_RcxtBlocks"], "4");

  // Not live: the record only.
  fresh_procs(job_);
  // Both maps are emptied because the first half filled them; after that, any write to the form by
  // the second call would add an entry and fail the last two checks.
  form_.toggles.clear();
  form_.fields.clear();
  build_set_network(job_, 1, "tr0,shared", "f.cmd", 0);
  EXPECT_EQ(zcom(cur()), "ZCOM|tr0|Shared||||");
  EXPECT_TRUE(form_.toggles.empty());
  EXPECT_TRUE(form_.fields.empty());
}

TEST_F(BuilderPartsTest, NetworkStatementWithoutTheDialogIsIgnored) {
  // The recorder treats each window as built unless it is listed here.
  form_.missing_windows.insert("Network");
  build_set_network(job_, 1, "css0,shared", "f.cmd", 1);
  EXPECT_TRUE(messages_.has("2539-140  Problem setting network.ZCOM from f.cmd. It is ignored.\n"));
  // The statement is dropped as a whole, so not even the ZCOM name is stored.
  EXPECT_EQ(zcom(cur()), "||||||");
}

// ---- adapter requirements --------------------------------------------------------------------

struct AdapterRow {
  const char* adapter;
  bool mpi_on;           // the MPI box is on before
  std::string expected;  // the MPI fields afterwards
  // conv_adapter is 1 when the adapter was turned into network fields, and conv_tvb_user is 1 for
  // tvb_user, which fills none. found_adapter goes in as 1 and stays so only in the tvb_user row.
  int conv_adapter, conv_tvb_user, found_adapter;
  const char* message;
};

TEST_F(BuilderPartsTest, AdapterRequirementToNetwork) {
  // ethernet appears twice to show that the MPI box decides: off, it gives en0 with IP; on, the
  // record stays empty and the adapter is reported as ignored. myrinet and fddi separate a name
  // that is not recognized from one that is merely not configured.
  const AdapterRow rows[] = {
      {"ethernet", false, "MPI|en0||IP|||", 1, 0, 0,
       "The information in the Network window is generated from the Adapter ethernet in the \"Requirements\" "
       "line.\n"},
      {"TokenRing0", false, "MPI|tr0||IP|||", 1, 0, 0,
       "The information in the Network window is generated from the Adapter TokenRing0"},
      {"tvb_ip", false, "MPI|css0||IP|||", 1, 0, 0, "generated from the Adapter tvb_ip"},
      {"tvb_user", false, "||||||", 0, 1, 1, nullptr},
      {"myrinet", false, "||||||", 0, 0, 0,
       "2539-151  The Adapter myrinet in the \"Requirements\" line is ignored because it is not recognized.\n"},
      {"fddi", false, "||||||", 0, 0, 0,
       "2539-152  The Adapter fddi in the \"Requirements\" line is ignored because it is not configured.\n"},
      {"ethernet", true, "||||||", 0, 0, 0,
       "2539-150  The Adapter ethernet in the \"Requirements\" line is ignored because there is already a network "
       "keyword in the job cmd file.\n"},
  };
  for (const AdapterRow& r : rows) {
    SCOPED_TRACE(r.adapter);
    fresh_procs(job_);
    form_.toggles.clear();
    form_.toggles["MPI"] = r.mpi_on;
    // The tvb_user row ends with conv_tvb_user at 1, and a conversion made with that flag set
    // prints nothing, as the last test shows, so the flags must not pass from row to row.
    job_.conv_adapter = job_.conv_tvb_user = 0;
    // Starts at 1 so that a row expecting 0 proves the call cleared it.
    job_.found_adapter = 1;
    messages_.clear();
    build_adapter_to_network(job_, r.adapter);
    EXPECT_EQ(mpi(cur()), r.expected);
    EXPECT_EQ(job_.conv_adapter, r.conv_adapter);
    EXPECT_EQ(job_.conv_tvb_user, r.conv_tvb_user);
    EXPECT_EQ(job_.found_adapter, r.found_adapter);
    if (r.message) {
      EXPECT_TRUE(messages_.has(r.message)) << messages_.all();
    } else {
      EXPECT_EQ(messages_.all(), "");
    }
    // Only a conversion fills the dialog, and its adapter box must then agree with the record.
    if (r.conv_adapter) {
      EXPECT_TRUE(form_.getToggle("MPI"));
      EXPECT_TRUE(form_.getToggle("MPI_IP"));
      EXPECT_EQ(form_.fields["BuildMPICB"], cur().mpi_adapter.c_str());
    }
  }
}

TEST_F(BuilderPartsTest, ConvertedAdapterAfterTvbUserPrintsNothing) {
  // The same adapter prints its "generated from" message in the table above, where this flag is 0.
  // Here the flag alone silences it, while the conversion to en0 still takes place.
  job_.conv_tvb_user = 1;
  build_adapter_to_network(job_, "ethernet");
  EXPECT_EQ(s(cur().mpi_adapter), "en0");
  EXPECT_EQ(messages_.all(), "");
}

}  // namespace
