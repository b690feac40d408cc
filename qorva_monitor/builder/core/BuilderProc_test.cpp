/*
 * Checks the setters that write a builder job's step records, and the calls that create, reset and
 * look up those records. A test calls a setter on the job, then compares the stored fields, the
 * captured messages, the job's error count and the events the recorder form took down. Two large
 * tests are tables: the job is reset for a row, brought into a starting state, and given one
 * action whose result is compared. The remaining tests build chains of steps by hand, where the
 * links, the step count and the current step have to be kept in agreement. One test also moves the
 * process to another working directory and has to move it back.
 */
#include "qorva_monitor/builder/core/BuilderProc.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qvapi/config/ConfigTestFiles.h"

namespace {

// The members are destroyed in reverse order, so form_, declared first, outlives job_, which is
// given its address in SetUp. messages_ already exists when SetUp runs.
class BuilderProcTest : public ::testing::Test {
 protected:
  void SetUp() override { job_.attach(&form_); }
  // Follows the job's current-step pointer at each call, so it yields another record once a test
  // or fresh_procs moves that pointer. A reference kept from an earlier call does not move with
  // it.
  BuilderProc& cur() { return *job_.BuilderProcs; }

  BuilderFormRecorder form_;
  BuilderJob job_;
  BuilderMessageCapture messages_;
};

// One setter call on a step prepared by before: the field it changes reads as expected, the
// message area holds message (or nothing is printed), found_errors is as expected.
struct SetterRow {
  const char* name;
  // Runs after found_errors is zeroed but before the messages are cleared. An error it raised
  // would count towards the row's found_errors, while its printed text is not checked.
  std::function<void(BuilderJob&)> before;
  std::function<void(BuilderJob&)> act;
  // Returns one string, so a row can check several fields at once: "-1,4,-1" is memory, adapter
  // and allocation affinity in that order.
  std::function<std::string(const BuilderProc&)> field;
  std::string expected;
  // Null is a check too: the capture must then be completely empty.
  const char* message;  // null: nothing printed
  int found_errors;
};

// Copies by way of c_str(), so the compared text ends at the first NUL character.
std::string text(const string& s) { return s.c_str(); }
std::string num(int v) { return std::to_string(v); }

TEST_F(BuilderProcTest, SettersStoreCheckAndReport) {
  auto none = [](BuilderJob&) {};
  // Rows about ignored input first store a good value that differs from the initial one. With 512
  // stored beforehand, an empty image size that wrongly cleared the field would read "" and fail
  // the row.
  const SetterRow rows[] = {
      {"image size empty keeps the previous one", [](BuilderJob& j) { cmdSetImageSize(j, "512"); },
       [](BuilderJob& j) { cmdSetImageSize(j, ""); }, [](const BuilderProc& p) { return text(p.image_size); }, "512",
       nullptr, 0},
      {"image size null keeps the previous one", [](BuilderJob& j) { cmdSetImageSize(j, "512"); },
       [](BuilderJob& j) { cmdSetImageSize(j, nullptr); }, [](const BuilderProc& p) { return text(p.image_size); },
       "512", nullptr, 0},
      {"executable empty clears it", [](BuilderJob& j) { cmdSetExecutable(j, "/bin/date"); },
       [](BuilderJob& j) { cmdSetExecutable(j, ""); }, [](const BuilderProc& p) { return text(p.executable); }, "",
       nullptr, 0},
      {"arguments stored", none, [](BuilderJob& j) { cmdSetParameters(j, "a b"); },
       [](const BuilderProc& p) { return text(p.arguments); }, "a b", nullptr, 0},
      {"account number is entry 0 of the account list", none, [](BuilderJob& j) { cmdSetAccountNo(j, "acct7"); },
       [](const BuilderProc& p) { return text(p.account_list[0]) + "|" + num(p.account_list.size()); }, "acct7|2",
       nullptr, 0},
      {"number takes the leading integer", none, [](BuilderJob& j) { cmdSetNumber(j, "12abc"); },
       [](const BuilderProc& p) { return num(p.number); }, "12", nullptr, 0},
      {"number empty keeps the number", [](BuilderJob& j) { cmdSetNumber(j, "3"); },
       [](BuilderJob& j) { cmdSetNumber(j, ""); }, [](const BuilderProc& p) { return num(p.number); }, "3", nullptr, 0},
      {"bulkxfer in capitals stores yes", none, [](BuilderJob& j) { cmdSetBulkXfer(j, "YES"); },
       [](const BuilderProc& p) { return text(p.bulkxfer); }, "yes", nullptr, 0},
      {"bulkxfer other word prints 2539-125 and keeps the old value", [](BuilderJob& j) { cmdSetBulkXfer(j, "no"); },
       [](BuilderJob& j) { cmdSetBulkXfer(j, "Maybe"); }, [](const BuilderProc& p) { return text(p.bulkxfer); }, "no",
       "2539-125 maybe is not a valid Bulk Transfer option. It is ignored.\n", 0},
      {"bulkxfer empty clears", [](BuilderJob& j) { cmdSetBulkXfer(j, "no"); },
       [](BuilderJob& j) { cmdSetBulkXfer(j, ""); }, [](const BuilderProc& p) { return text(p.bulkxfer); }, "", nullptr,
       0},
      {"copy environment MASTER stores master", none, [](BuilderJob& j) { cmdSetCopyEnv(j, "MASTER"); },
       [](const BuilderProc& p) { return text(p.env_copy); }, "master", nullptr, 0},
      {"copy environment other word prints 2539-126", [](BuilderJob& j) { cmdSetCopyEnv(j, "all"); },
       [](BuilderJob& j) { cmdSetCopyEnv(j, "some"); }, [](const BuilderProc& p) { return text(p.env_copy); }, "all",
       "2539-126 some is not a valid Copy Environment option. It is ignored.\n", 0},
      {"node usage in mixed case is lowered", none, [](BuilderJob& j) { cmdSetNodeUsage(j, "Slice_Not_SHARED"); },
       [](const BuilderProc& p) { return text(p.node_usage); }, "slice_not_shared", nullptr, 0},
      {"node usage other word prints 2539-097 and sets found_errors",
       [](BuilderJob& j) { cmdSetNodeUsage(j, "shared"); }, [](BuilderJob& j) { cmdSetNodeUsage(j, "half"); },
       [](const BuilderProc& p) { return text(p.node_usage); }, "shared",
       "2539-097 Node Usage, half, is not valid.  It is ignored.\n", 1},
      {"mcm 4 sets the adapter affinity alone", none, [](BuilderJob& j) { cmdSetMcm(j, 4); },
       [](const BuilderProc& p) { return num(p.mcm_mem) + "," + num(p.mcm_sni) + "," + num(p.mcm_alloc); }, "-1,4,-1",
       nullptr, 0},
      {"mcm 0 and 7 set memory and allocation", none,
       [](BuilderJob& j) {
         // The number selects the field as well as being its value: 0 lands in mcm_mem, 4 in
         // mcm_sni and 7 in mcm_alloc. Two calls in one row show that setting one field leaves the
         // others as they were.
         cmdSetMcm(j, 0);
         cmdSetMcm(j, 7);
       },
       [](const BuilderProc& p) { return num(p.mcm_mem) + "," + num(p.mcm_sni) + "," + num(p.mcm_alloc); }, "0,-1,7",
       nullptr, 0},
      {"mcm 8 and -1 change nothing", [](BuilderJob& j) { cmdSetMcm(j, 5); },
       [](BuilderJob& j) {
         // Values just outside 0 to 7. An untouched field also reads -1, so the 5 stored
         // beforehand is what shows that the second call did not write its argument into mcm_sni.
         cmdSetMcm(j, 8);
         cmdSetMcm(j, -1);
       },
       [](const BuilderProc& p) { return num(p.mcm_mem) + "," + num(p.mcm_sni) + "," + num(p.mcm_alloc); }, "-1,5,-1",
       nullptr, 0},
      {"blocking 1 stores no blocking", [](BuilderJob& j) { cmdSetBlocking(j, 3); },
       [](BuilderJob& j) { cmdSetBlocking(j, 1); }, [](const BuilderProc& p) { return num(p.blocking_kind); }, "0",
       nullptr, 0},
      {"blocking 4 is ignored", [](BuilderJob& j) { cmdSetBlocking(j, 2); },
       [](BuilderJob& j) { cmdSetBlocking(j, 4); }, [](const BuilderProc& p) { return num(p.blocking_kind); }, "2",
       nullptr, 0},
      {"job type 2 is Gridframe", none, [](BuilderJob& j) { cmdSetJobType(j, 2); },
       [](const BuilderProc& p) { return num(p.job_type_code) + " " + text(p.job_type); }, "2 Gridframe", nullptr, 0},
      {"job type 5 keeps the text", [](BuilderJob& j) { cmdSetJobType(j, 1); },
       [](BuilderJob& j) { cmdSetJobType(j, 5); },
       [](const BuilderProc& p) { return num(p.job_type_code) + " " + text(p.job_type); }, "5 parallel", nullptr, 0},
      {"notification 3 stored", none, [](BuilderJob& j) { cmdSetNotification(j, 3); },
       [](const BuilderProc& p) { return num(p.notification); }, "3", nullptr, 0},
      {"notification 5 ignored", [](BuilderJob& j) { cmdSetNotification(j, 2); },
       [](BuilderJob& j) { cmdSetNotification(j, 5); }, [](const BuilderProc& p) { return num(p.notification); }, "2",
       nullptr, 0},
      {"restart non-zero is yes", none, [](BuilderJob& j) { cmdSetRestart(j, 7); },
       [](const BuilderProc& p) { return text(p.restart); }, "yes", nullptr, 0},
      {"restart zero is no", none, [](BuilderJob& j) { cmdSetRestart(j, 0); },
       [](const BuilderProc& p) { return text(p.restart); }, "no", nullptr, 0},
      {"same nodes -1 is none", [](BuilderJob& j) { cmdSetSameNodes(j, 1); },
       [](BuilderJob& j) { cmdSetSameNodes(j, -1); },
       [](const BuilderProc& p) { return text(p.restart_on_same_nodes); }, "", nullptr, 0},
      {"same nodes 0 is no", none, [](BuilderJob& j) { cmdSetSameNodes(j, 0); },
       [](const BuilderProc& p) { return text(p.restart_on_same_nodes); }, "no", nullptr, 0},
      {"machine order 2 is cpus, 4 ignored", none,
       [](BuilderJob& j) {
         // The accepted value goes first, so the ignored 4 has "cpus" to leave in place.
         cmdSetMachineorder(j, 2);
         cmdSetMachineorder(j, 4);
       },
       [](const BuilderProc& p) { return text(p.machine_order); }, "cpus", nullptr, 0},
      {"network MPI then ZCOM", none,
       [](BuilderJob& j) {
         // Each known name is stored in its own field. IP is neither of them and must disturb
         // neither, so the joined result stays "MPI/ZCOM".
         cmdSetNet(j, "MPI");
         cmdSetNet(j, "ZCOM");
         cmdSetNet(j, "IP");
       },
       [](const BuilderProc& p) { return text(p.mpi_net) + "/" + text(p.zcom_net); }, "MPI/ZCOM", nullptr, 0},
      {"network empty name clears both", [](BuilderJob& j) { cmdSetNet(j, "MPI"), cmdSetNet(j, "ZCOM"); },
       [](BuilderJob& j) { cmdSetNet(j, ""); },
       [](const BuilderProc& p) { return text(p.mpi_net) + "/" + text(p.zcom_net); }, "/", nullptr, 0},
      {"clear network ZCOM keeps MPI", [](BuilderJob& j) { cmdSetNet(j, "MPI"), cmdSetNet(j, "ZCOM"); },
       [](BuilderJob& j) {
         // Names are matched with regard to case here: "mpi" does not clear the stored MPI. The
         // bulk transfer, copy environment and node usage words, by contrast, are lowered first.
         cmdClearNet(j, "ZCOM");
         cmdClearNet(j, "mpi");
       },
       [](const BuilderProc& p) { return text(p.mpi_net) + "/" + text(p.zcom_net); }, "MPI/", nullptr, 0},
      {"job name on a job without one", none, [](BuilderJob& j) { cmdSetJobName(j, "guijob"); },
       [](const BuilderProc& p) { return text(p.job_name); }, "guijob", "Setting Job Name to guijob\n", 0},
      {"job name again", [](BuilderJob& j) { cmdSetJobName(j, "first"); },
       [](BuilderJob& j) { cmdSetJobName(j, "second"); }, [](const BuilderProc& p) { return text(p.job_name); },
       "second", "Resetting Job Name to second\n", 0},
      {"cluster list", none, [](BuilderJob& j) { cmdSetCluster(j, "c1 c2"); },
       [](const BuilderProc& p) { return text(p.cluster_list); }, "c1 c2", "Setting cluster list to c1 c2\n", 0},
  };
  for (const SetterRow& row : rows) {
    SCOPED_TRACE(row.name);
    // One job serves all rows. This brings it back to a single step but carries the job type over,
    // so rows that check the job type set it themselves.
    fresh_procs(job_);
    Init_Proc(job_.First_Proc);
    // The count lives in the job and not in the step record, so re-initialising the step with
    // Init_Proc is not relied on to clear it; the node usage row leaves it at 1.
    job_.found_errors = 0;
    row.before(job_);
    // Drops what the preparation printed, so that only act is judged. In the "job name again" row,
    // before has just printed a line for "first".
    messages_.clear();
    row.act(job_);
    EXPECT_EQ(row.field(cur()), row.expected);
    if (row.message)
      EXPECT_TRUE(messages_.has(row.message)) << messages_.all();
    else
      EXPECT_EQ(messages_.all(), "");
    EXPECT_EQ(job_.found_errors, row.found_errors);
  }
}

// Job-wide setters change the first step whichever step is current.
TEST_F(BuilderProcTest, JobWideSettersChangeTheFirstStep) {
  // The new record points back to the first step, but nothing points forward to it yet. The next
  // lines complete the chain by hand: the link, the count, then the current step.
  BuilderProc* second = create_next_proc(job_.First_Proc);
  job_.First_Proc->next = second;
  job_.Total_Num_Steps = 2;
  // BuilderProcs and Step_Num name the same step, one as a pointer and one as a position counted
  // from 1, so they are changed together.
  job_.BuilderProcs = second;
  job_.Step_Num = 2;
  cmdSetJobName(job_, "j");
  cmdSetCluster(job_, "west");
  // The contrasting case: the executable belongs to a step, so it goes to the current second
  // record and leaves the first one empty.
  cmdSetExecutable(job_, "/bin/two");
  EXPECT_EQ(text(job_.First_Proc->job_name), "j");
  EXPECT_EQ(text(job_.First_Proc->cluster_list), "west");
  EXPECT_EQ(text(second->job_name), "");
  EXPECT_EQ(text(job_.First_Proc->executable), "");
  EXPECT_EQ(text(second->executable), "/bin/two");
  // Of the three setter calls only the cluster list relabels the form, and it does so once, with
  // the new list as its text.
  auto relabels = form_.of("relabel");
  ASSERT_EQ(relabels.size(), 1u);
  EXPECT_EQ(relabels[0].text, "west");
}

// The word is matched without regard to case, yet stored as typed: "rset_mcm_affinity" enables the
// button and is read back in small letters.
TEST_F(BuilderProcTest, RsetMakesTheMcmButtonSensitiveForMcmAffinityAlone) {
  const struct {
    const char* value;
    bool sensitive;
  } rows[] = {{"RSET_MCM_AFFINITY", true}, {"rset_mcm_affinity", true}, {"myset", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // Emptied for each row, so an entry found afterwards was made by this call and not by the row
    // before.
    form_.sensitivity.clear();
    cmdSetRset(job_, row.value);
    // Has to come before the lookup by [], which would insert a missing key as false and let the
    // insensitive rows pass without the form having been told anything.
    ASSERT_EQ(form_.sensitivity.count("BuildMCMopts"), 1u);
    EXPECT_EQ(form_.sensitivity["BuildMCMopts"], row.sensitive);
    EXPECT_EQ(text(cur().rset), row.value);
  }
}

// Removing entry 0 of a list of three moves the others up; the form's field shows the new
// first entry and the window's rows follow.
TEST_F(BuilderProcTest, ClusterFileFirstEntry) {
  // In the first row the list starts as "/a,/b", "/c,/d", "/e,/f". The empty value drops entry 0,
  // the count falls from 3 to 2, slot 2 becomes empty and the field shows "/c,/d".
  struct Row {
    const char* name;
    // An empty vector leaves the list as fresh_procs made it, so the setter itself has to provide
    // the slots.
    std::vector<const char*> entries;  // set through the list before the call
    const char* value;
    std::vector<std::string> after;  // entries 0 .. count-1
    // In these rows the field is written only when a later entry has moved up into first place.
    // Replacing entry 0 or removing the sole entry leaves it untouched.
    const char* field;               // the form's field afterwards (null: untouched)
  } rows[] = {
      {"empty value on three entries", {"/a,/b", "/c,/d", "/e,/f"}, "", {"/c,/d", "/e,/f"}, "/c,/d"},
      {"single blank on three entries", {"/a,/b", "/c,/d", "/e,/f"}, " ", {"/c,/d", "/e,/f"}, "/c,/d"},
      {"a value replaces entry 0", {"/a,/b", "/c,/d"}, "/x,/y", {"/x,/y", "/c,/d"}, nullptr},
      {"first value on no list", {}, "/x,/y", {"/x,/y"}, nullptr},
      {"empty value on one entry", {"/a,/b"}, "", {}, nullptr},
  };
  for (bool output : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(output ? "output: " : "input: ") + row.name);
      fresh_procs(job_);
      form_.fields.clear();
      form_.events.clear();
      // Bound after fresh_procs, which may have changed the current record. The list and its count
      // are chosen by the same flag, so they describe the same list.
      std::vector<string>& list = output ? cur().cluster_output_files : cur().cluster_input_files;
      int& count = output ? cur().cluster_output_count : cur().cluster_input_count;
      if (!row.entries.empty()) {
        // The vector is sized to the job's slot number and not to the number of entries. The count
        // alone tells how many slots are in use.
        list.assign(job_.cluster_outfile_slots, string());
        for (size_t i = 0; i < row.entries.size(); ++i) list[i] = row.entries[i];
        count = static_cast<int>(row.entries.size());
      }
      (output ? cmdSetClusterOut : cmdSetClusterIn)(job_, row.value);
      // Stops the test on a mismatch, because the loops below take the expected count as the
      // border between used and unused slots.
      ASSERT_EQ(count, static_cast<int>(row.after.size()));
      for (size_t i = 0; i < row.after.size(); ++i) EXPECT_EQ(text(list[i]), row.after[i]) << i;
      // Slots past the count must be blank: after three entries become two, slot 2 may not still
      // hold "/e,/f".
      for (size_t i = row.after.size(); i < list.size(); ++i) EXPECT_EQ(text(list[i]), "") << i;
      // Removing an entry does not shrink the list, and a first value on no list creates all ten
      // slots.
      EXPECT_EQ(list.size(), 10u);
      const char* field = output ? "BuildClusterOutput" : "BuildClusterInput";
      if (row.field)
        EXPECT_EQ(form_.fields[field], row.field);
      else
        EXPECT_EQ(form_.fields.count(field), 0u);
      // Every window row the call touched shows the list's entry there (or nothing).
      std::map<int, std::string> rowsShown;
      // The event's help member carries the row index. A later event for the same row overwrites
      // the earlier one, so the map ends with what the window finally shows.
      for (const auto& e : form_.of("clusterfile")) {
        EXPECT_EQ(e.window, output ? "ClusterOutput" : "ClusterInput");
        rowsShown[e.help] = e.text;
      }
      // Row 0 must be redrawn by every call, since each one changes the first entry.
      EXPECT_EQ(rowsShown.count(0), 1u);
      for (const auto& [index, shown] : rowsShown)
        EXPECT_EQ(shown, index < static_cast<int>(row.after.size()) ? row.after[index] : "") << index;
    }
  }
}

// A missing window suppresses only the display: the entry is still stored and counted.
TEST_F(BuilderProcTest, ClusterFileWindowNotBuiltIsLeftAlone) {
  form_.missing_windows.insert("ClusterOutput");
  cmdSetClusterOut(job_, "/a,/b");
  EXPECT_TRUE(form_.of("clusterfile").empty());
  EXPECT_EQ(cur().cluster_output_count, 1);
}

TEST_F(BuilderProcTest, NextStepInheritsTheChoicesAndJobType) {
  BuilderProc& first = cur();
  cmdSetJobType(job_, 1);
  cmdSetNotification(job_, 3);
  cmdSetRestart(job_, 1);
  cmdSetSameNodes(job_, 0);
  // Assigned directly, because cmdSetCheckpoint runs the interlock, which can change Restart and
  // so disturb the values prepared above.
  first.checkpoint = 2;
  first.restart_from_ckpt = "yes";
  cmdSetExecutable(job_, "/bin/first");
  cmdSetStepName(job_, "s1");
  cmdSetJobName(job_, "job");
  // From here on the fields are given values that differ from the initial ones, so that one copied
  // into the next step by mistake would be noticed.
  first.min_nodes = 3;
  first.user_priority = 20;
  first.script_lines = {"echo hi\n"};
  BuilderProc* next = create_next_proc(&first);
  EXPECT_EQ(next->previous, &first);
  // Only the backward link is made. Until the caller sets first.next, a walk along the chain does
  // not reach the new record.
  EXPECT_EQ(next->next, nullptr);
  EXPECT_EQ(next->notification, 3);
  EXPECT_EQ(next->checkpoint, 2);
  EXPECT_EQ(next->job_type_code, 1);
  EXPECT_EQ(text(next->job_type), "parallel");
  EXPECT_EQ(text(next->restart), "yes");
  EXPECT_EQ(text(next->restart_from_ckpt), "yes");
  EXPECT_EQ(text(next->restart_on_same_nodes), "no");
  // Everything else starts afresh.
  EXPECT_EQ(text(next->executable), "");
  EXPECT_EQ(text(next->step_name), "");
  EXPECT_EQ(text(next->job_name), "");
  // In these number fields -1 stands for "not set", which keeps 0 usable as a real value, as with
  // mcm 0.
  EXPECT_EQ(next->min_nodes, -1);
  EXPECT_EQ(next->user_priority, -1);
  EXPECT_EQ(next->mcm_mem, -1);
  EXPECT_EQ(next->version, 10);
  // The account list does not start empty: it has two entries from the beginning, and
  // cmdSetAccountNo writes to entry 0.
  EXPECT_EQ(next->account_list.size(), 2u);
  EXPECT_TRUE(next->script_lines.empty());
  // The caller links it in; the job frees it.
  first.next = next;
  job_.Total_Num_Steps = 2;
}

TEST_F(BuilderProcTest, FreshProcsKeepsTheJobTypeOnOneInitialisedStep) {
  // The same job goes through all three codes. With 0 last, "serial" has to replace the
  // "Gridframe" left by the round before.
  for (int code : {1, 2, 0}) {
    SCOPED_TRACE(code);
    BuilderProc* p = job_.First_Proc;
    cmdSetJobType(job_, code);
    cmdSetExecutable(job_, "/bin/a");
    cmdSetJobName(job_, "three");
    p->script_lines = {"echo a\n", "echo b\n"};
    p->cluster_output_files.assign(10, string());
    p->cluster_output_files[0] = "/a,/b";
    p->cluster_output_count = 1;
    // Each step is created from the one before it and linked at once, which gives a chain of three
    // records to match the count set below.
    for (int i = 0; i < 2; ++i) {
      p->next = create_next_proc(p);
      p = p->next;
    }
    job_.Total_Num_Steps = 3;
    // The middle step is made current, so the reset has to bring both the pointer and the position
    // back to the first.
    job_.BuilderProcs = job_.First_Proc->next;
    job_.Step_Num = 2;
    fresh_procs(job_);
    EXPECT_EQ(job_.Total_Num_Steps, 1);
    EXPECT_EQ(job_.Step_Num, 1);
    EXPECT_EQ(job_.BuilderProcs, job_.First_Proc);
    // Taken from the job after the reset, with no assumption that the first record is still the
    // one p started from.
    BuilderProc& f = *job_.First_Proc;
    EXPECT_EQ(f.next, nullptr);
    EXPECT_EQ(f.previous, nullptr);
    EXPECT_EQ(f.job_type_code, code);
    EXPECT_EQ(text(f.job_type), code == 1 ? "parallel" : code == 2 ? "Gridframe" : "serial");
    EXPECT_EQ(text(f.executable), "");
    EXPECT_EQ(text(f.job_name), "");
    EXPECT_TRUE(f.script_lines.empty());
    EXPECT_EQ(f.cluster_output_count, 0);
    EXPECT_EQ(f.account_list.size(), 2u);
    EXPECT_EQ(f.user_priority, -1);
    EXPECT_EQ(f.version, 10);
  }
}

// Init_Proc and freeProc treat the lists differently: the first blanks the slots and keeps their
// number, even 15 where a new list gets 10, while the second drops them.
TEST_F(BuilderProcTest, InitProcKeepsTheClusterListsRoomAndEmptiesThem) {
  BuilderProc& p = cur();
  p.cluster_input_files.assign(15, string("/x,/y"));
  p.cluster_input_count = 15;
  p.executable = "/bin/x";
  p.mcm_alloc = 6;
  Init_Proc(&p);
  EXPECT_EQ(p.cluster_input_files.size(), 15u);
  for (const string& s : p.cluster_input_files) EXPECT_EQ(text(s), "");
  EXPECT_EQ(p.cluster_input_count, 0);
  EXPECT_EQ(text(p.executable), "");
  EXPECT_EQ(p.mcm_alloc, -1);
  // Releases what the record holds but not the record itself, which is read again right after and
  // still belongs to the job.
  freeProc(&p);
  EXPECT_TRUE(p.cluster_input_files.empty());
  EXPECT_TRUE(p.account_list.empty());
  // A freed record can be initialised again, and this also leaves the job with a usable step when
  // the fixture is torn down.
  Init_Proc(&p);
  EXPECT_EQ(p.account_list.size(), 2u);
}

// The initial directory is the real path of what was typed, and the process follows it.
TEST_F(BuilderProcTest, WorkdirTakesTheRealPathAndChangesThere) {
  // The working directory belongs to the whole process, so it is remembered here and restored at
  // the end for the tests that follow.
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ConfigTestFiles files;
  std::string dir = files.dir() + "/sub";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  char real[PATH_MAX];
  // The expected value is resolved as well, since the temporary directory may itself be reached
  // through a symbolic link.
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  // Goes into sub, up, into sub again and stays there, so it names the same directory with a
  // different spelling. A setter that stored the typed text would fail the comparison.
  std::string dotted = dir + "/../sub/.";
  cmdSetWorkdir(job_, dotted.c_str());
  EXPECT_EQ(text(cur().initialdir), real);
  char now[PATH_MAX];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, real);
  // A path that does not exist is kept as typed; the working directory stays.
  cmdSetWorkdir(job_, "/no/such/dir/here");
  EXPECT_EQ(text(cur().initialdir), "/no/such/dir/here");
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, real);
  cmdSetWorkdir(job_, "");
  EXPECT_EQ(text(cur().initialdir), "");
  // Goes back before sub is removed, so the process is not left in a directory that no longer
  // exists.
  ASSERT_EQ(chdir(saved), 0);
  rmdir(dir.c_str());
}

// The checkpoint setters hand on to the path check and the interlock: the directory and the
// file are checked together, an empty value checks nothing.
TEST_F(BuilderProcTest, CheckpointSettersRunThePathCheckAndTheInterlock) {
  // The directory has 201 characters with its slash and the file 60, so the joined path has 201 +
  // 1 + 60 = 262. The directory alone raises no error because there is no file to join it with.
  const std::string dir = "/" + std::string(200, 'd');
  const std::string file = std::string(60, 'f');
  cmdSetCkptDir(job_, dir.c_str());
  EXPECT_TRUE(form_.of("error").empty()) << "no file yet";
  cmdSetCkptFile(job_, file.c_str());
  // The error does not reject the value: the file name is stored although the check has reported
  // the path.
  EXPECT_EQ(text(cur().ckpt_file), file);
  auto errors = form_.of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].window, "Ckpt");
  EXPECT_NE(errors[0].text.find("2539-103"), std::string::npos) << errors[0].text;
  EXPECT_NE(errors[0].text.find(dir + "/" + file), std::string::npos) << errors[0].text;
  EXPECT_EQ(job_.found_errors, 1);
  cmdSetCkptFile(job_, "");
  EXPECT_EQ(text(cur().ckpt_file), "");

  // Checkpoint yes against Restart no: the interlock turns Restart to yes.
  cmdSetRestart(job_, 0);
  cmdSetCheckpoint(job_, 1);
  EXPECT_EQ(cur().checkpoint, 1);
  EXPECT_EQ(text(cur().restart), "yes");
  // 0 gives "no", -1 gives the empty text and another non-zero number gives "yes". Each result
  // differs from the one before, so a call that did nothing would show.
  cmdSetRestartCkpt(job_, 0);
  EXPECT_EQ(text(cur().restart_from_ckpt), "no");
  cmdSetRestartCkpt(job_, -1);
  EXPECT_EQ(text(cur().restart_from_ckpt), "");
  cmdSetRestartCkpt(job_, 9);
  EXPECT_EQ(text(cur().restart_from_ckpt), "yes");
}

// Positions count from 1, as Step_Num does. Both 0 and the position after the last step give null,
// so a caller has to test the result before using it.
TEST_F(BuilderProcTest, StepFindsRecordsByPosition) {
  BuilderProc* second = create_next_proc(job_.First_Proc);
  job_.First_Proc->next = second;
  job_.Total_Num_Steps = 2;
  EXPECT_EQ(job_.step(1), job_.First_Proc);
  EXPECT_EQ(job_.step(2), second);
  EXPECT_EQ(job_.step(3), nullptr);
  EXPECT_EQ(job_.step(0), nullptr);
}

}  // namespace
