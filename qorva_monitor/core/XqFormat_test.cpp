/*
 * Pins down the exact text of job and machine lines and the row order that the re-sorts leave
 * behind. Tests build rows by hand, put them through the two formatters or the two re-sort
 * functions, and compare whole strings, blanks included. Columns, sort keys, both lists and the
 * message routine are globals, so the fixture resets them around each test; a test that needs
 * other columns sets them before it formats. Sort tests run several re-sorts in a row, and each
 * one starts from the order the previous one left, which is how stability is observed.
 */
#include "qorva_monitor/core/XqFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"

namespace {

// Message pieces are appended here, so a test clears it just before the call whose message it
// compares.
std::string g_out;

// 2027-01-02 10:54:30 UTC.
constexpr time_t kQueued = 1798887270;

// Makes a job row with the same queue date, priority 50 and class "No_Class" unless a test
// overwrites them. Rows that differ only in what the test sets keep the expected lines and orders
// easy to derive.
std::unique_ptr<qproc> job(const char* host, int number, const char* step, const char* owner, int state, int flags = 0,
                           const char* machine = "") {
  auto r = std::make_unique<qproc>();
  r->host = host;
  r->job_number = number;
  r->step_name = step;
  r->owner = owner;
  r->state = state;
  r->flags = flags;
  r->first_machine = machine;
  r->q_date = kQueued;
  r->prio = 50;
  r->job_class = "No_Class";
  return r;
}

// A file that cannot be opened gives an empty vector and no error, so the caller has to check the
// size before it indexes the lines.
std::vector<std::string> fixture(const char* name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/qorva_monitor/testdata/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Default columns, UTC, messages captured without time stamps.
class XqFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected lines contain clock times such as 10:54, which hold only in UTC. The tzset call
    // makes the C library take up the new TZ value.
    setenv("TZ", "UTC0", 1);
    tzset();
    xq_set_columns(XqAppResources());
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER | D_FULLDEBUG), 0};
    cmd_ProcList.clear();
    // A re-sort stores its keys in these globals and a key of -1 reuses them, so keys left by an
    // earlier test would change the result of a call such as cmdResortJobList(5, -1).
    JobSortParametersPrimary = JobSortParametersSecondary = XQ_NO_SORT;
    MachineSortParametersPrimary = MachineSortParametersSecondary = XQ_NO_SORT;
  }
  void TearDown() override {
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    xq_set_columns(XqAppResources());
    cmd_ProcList.clear();
    cmd_ProcStrings.clear();
    // The machine list holds plain pointers, in MachineSorts to local variables of the test body.
    // They dangle once the body has returned, so the list is emptied here before anything can
    // follow them.
    cmd_StatusList.clear();
    cmd_StatusStrings.clear();
  }
  // The ids of the job rows in list order.
  static std::string order() {
    std::string out;
    for (const auto& r : cmd_ProcList) out += std::string(r->host.c_str()) + "." + std::to_string(r->job_number) + " ";
    return out;
  }
  XqDebugFlags saved_{};
};

TEST_F(XqFormatTest, StandardColumnsMatchTheJobListing) {
  std::vector<std::string> golden = fixture("job_list_standard.txt");
  // One heading and five rows. The assertion ends the test on a missing or short file, before
  // golden[i + 1] could run past the end.
  ASSERT_EQ(golden.size(), 6u);
  EXPECT_EQ(std::string(format_proc_gui(nullptr).c_str()), golden[0]);
  auto held = job("vm", 5, "0", "qvtest", 0, 0x18, "vm");
  held->prio = 47;
  // 17 characters against the 12 of the default class column, so this row also covers the cutting
  // of a class name.
  held->job_class = "a_very_long_class";
  std::unique_ptr<qproc> rows[] = {job("vm", 1, "0", "qvtest", 3, 0, "vm"), job("vm", 2, "0", "qvtest", 0, 0x10),
                                   job("vm", 4, "0", "qvtest", 0), job("vm", 3, "0", "qvtest2", 0), std::move(held)};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string(format_proc_gui(rows[i].get()).c_str()), golden[i + 1]) << i;
}

struct IdCase {
  int width;
  const char* host;
  int job;
  const char* step;
  const char* id;  // before the padding
};

// A part that is cut ends in '-'. At width 24 the third case gives the host 17 characters and '-',
// then '.', then four step characters and '-': 18 + 1 + 5 = 24. At width 30 the same names get 21
// + 1 + 8. The expected ids leave out the job number once the host is cut, but keep it when only
// the step is.
TEST_F(XqFormatTest, IdColumnFitsItsWidth) {
  const IdCase cases[] = {
      {24, "node01.example", 123, "0", "node01.example.123.0"},                                  // fits with its domain
      {24, "abcdefghijklmnop.example.com", 5, "0", "abcdefghijklmnop.5.0"},                      // domain removed
      {24, "abcdefghijklmnopqrstuvwxyz0123", 7, "stepnamefifteen", "abcdefghijklmnopq-.step-"},  // 18 and 5
      {30, "abcdefghijklmnopqrstuvwxyz0123", 7, "stepnamefifteen", "abcdefghijklmnopqrst-.stepnam-"},  // 21 and 8
      {24, "vm", 1, "a_step_name_of_thirty_chars_xx", "vm.1.a_step_name_of_thi-"},  // only the step is cut
      {24, "abcdefghijklmnopqrstuvwxy", 1, "0", "abcdefghijklmnopqrstu-.0"},        // only the host is cut
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.step);
    XqAppResources r;
    r.widths["jobid_len"] = c.width;
    g_out.clear();
    xq_set_columns(r);
    auto row = job(c.host, c.job, c.step, "u", 0);
    std::string line = format_proc_gui(row.get()).c_str();
    std::string id = line.substr(0, static_cast<size_t>(c.width));
    // Short ids are padded with blanks up to the column width, so the columns behind them stay
    // aligned.
    EXPECT_EQ(id, std::string(c.id) + std::string(c.width - std::string(c.id).size(), ' '));
    EXPECT_EQ(line[c.width], ' ');  // the next column starts after one blank
  }
}

struct StateCase {
  int state;
  int flags;
  int checkpointing;
  const char* machine;
  const char* text;
  const char* runningOn;
};

// Flag 0x10 gives H, 0x08 gives S and both give HS for states 0 and 17, while state 17 without
// flags is H as well. Checkpointing turns a running R into CK. The machine appears for states 1,
// 2, 3, 20 and 22; an idle step with a machine shows "(alloc)", and states 4 and 23 leave the
// column blank although the row has a machine.
TEST_F(XqFormatTest, StateTextAndRunningOn) {
  const StateCase cases[] = {
      {0, 0, 0, "", "I", ""},
      {0, 0x10, 0, "", "H", ""},
      {0, 0x08, 0, "", "S", ""},
      {0, 0x18, 0, "", "HS", ""},
      {0, 0, 0, "m1", "I", "(alloc)"},
      {15, 0x08, 0, "", "S", ""},
      {1, 0, 0, "m1", "P", "m1"},
      {2, 0, 0, "m1", "ST", "m1"},
      {3, 0, 0, "m1", "R", "m1"},
      {3, 0, 1, "m1", "CK", "m1"},
      {4, 0, 0, "m1", "CP", ""},
      {8, 0, 0, "", "C", ""},
      {13, 0, 0, "", "NR", ""},
      {16, 0, 0, "", "SX", ""},
      {17, 0, 0, "", "H", ""},
      {17, 0x08, 0, "", "S", ""},
      {17, 0x18, 0, "", "HS", ""},
      {19, 0, 0, "", "NQ", ""},
      {20, 0, 0, "m1", "E", "m1"},
      {22, 0, 0, "m1", "MP", "m1"},
      {23, 0, 0, "m1", "?", ""},
      // A machine name longer than the column loses its domain.
      {3, 0, 0, "worker.example.com", "R", "worker"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.flags));
    auto row = job("vm", 1, "0", "u", c.state, c.flags, c.machine);
    row->checkpointing = c.checkpointing;
    std::string line = format_proc_gui(row.get()).c_str();
    // id 24, owner 1+10, date 12, then " ST", " PRI", " Class", " Running On".
    std::string st = line.substr(48, 2), run = line.substr(68);
    // Both expectations are padded to the full column, so stray characters behind a short text
    // would fail too.
    EXPECT_EQ(st, std::string(c.text) + std::string(2 - std::string(c.text).size(), ' '));
    EXPECT_EQ(run, std::string(c.runningOn) + std::string(11 - std::string(c.runningOn).size(), ' '));
  }
}

TEST_F(XqFormatTest, OptionalColumnsAndBlanks) {
  XqAppResources r;
  // Width 0 takes a column out of the heading and the row. The id column is not named here and
  // keeps its 24 characters.
  r.widths = {{"job_owner_len", 0}, {"job_stime_len", 0}, {"job_stat_len", 0}, {"job_prio_len", 0},
              {"job_class_len", 0}, {"job_host_len", 0},  {"job_dc_len", 11},  {"job_cc_len", 3},
              {"job_nw_len", 3},    {"job_is_len", 6},    {"job_dh_len", 13}};
  xq_set_columns(r);
  EXPECT_EQ(std::string(format_proc_gui(nullptr).c_str()),
            "Id | Name                Hold Until     #W Completed    RC     SZ");
  auto row = job("vm", 1, "0", "u", 8);
  // Six digits fill the six characters of job_is_len exactly.
  row->image_size = 123456;
  row->completion_code = 2;
  // Not completed: no date and no code; no hold-until time; the window count unknown.
  EXPECT_EQ(std::string(format_proc_gui(row.get()).c_str()),
            "vm.1.0                                                      123456");
  row->completion_date = kQueued;
  row->hold_until = kQueued;
  row->window_count = 4;
  // Running On still gives the row one blank although its width is 0.
  EXPECT_EQ(std::string(format_proc_gui(row.get()).c_str()),
            "vm.1.0                    1/2  10:54      4  1/2  10:54   2 123456");
}

TEST_F(XqFormatTest, MachineLineAndHeading) {
  EXPECT_EQ(std::string(format_status_gui(nullptr).c_str()),
            "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys    ");
  gui_status_line m;
  m.name = "node1.example.com";
  m.schedd_state = "Avail";
  m.schedd_queued = 12;
  m.schedd_running = 2;
  // The six-character column shows "Drning", an abbreviation; a plain cut would give "Draini".
  m.startd_state = "Draining";
  m.startd_running = 1;
  m.load_average = 0.254;
  // Above the 9999 limit on purpose: the line shows 9999 and the row itself is changed, which is
  // why the formatter takes a row it can write to.
  m.keyboard_idle = 12000;
  m.arch = "x86_64";
  m.opsys = "Linux";
  EXPECT_EQ(std::string(format_status_gui(&m).c_str()),
            "node1.example.com         Avail    12   2 Drning   1  0.25 9999 x86_64    Linux    ");
  EXPECT_EQ(m.keyboard_idle, 9999);  // kept
  XqAppResources r;
  // At width 8 the machine name is simply cut to "node1.ex", unlike the Running On column, which
  // drops the domain. The window count was not set, so its two characters stay blank before the
  // -7.
  r.widths = {{"mach_name_len", 8},        {"mach_schedstate_len", 0}, {"mach_inq_len", 0},   {"mach_act_len", 0},
              {"mach_startdstate_len", 0}, {"mach_run_len", 0},        {"mach_ldavg_len", 0}, {"mach_idle_len", 0},
              {"mach_arch_len", 0},        {"mach_opsys_len", 0},      {"mach_nfw_len", 2},   {"mach_cm_len", 3}};
  xq_set_columns(r);
  m.custom = -7;
  EXPECT_EQ(std::string(format_status_gui(nullptr).c_str()), "Name     #W Cus");
  EXPECT_EQ(std::string(format_status_gui(&m).c_str()), "node1.ex     -7");
}

// ---- sorting ----------------------------------------------------------------------------------

TEST_F(XqFormatTest, PrimaryAndSecondaryJobSorts) {
  cmd_ProcList.push_back(job("b", 1, "0", "carol", 0));
  cmd_ProcList.push_back(job("a", 2, "0", "alice", 3));
  cmd_ProcList.push_back(job("c", 3, "0", "alice", 0));
  cmd_ProcList.push_back(job("d", 4, "0", "bob", 0));
  cmd_ProcList[0]->prio = 10;
  cmd_ProcList[1]->prio = 70;
  cmd_ProcList[2]->prio = 20;
  cmd_ProcList[3]->prio = 20;

  // Lowest priority value first: 10, 20, 20, 70. Jobs c.3 and d.4 tie at 20 and keep their list
  // order.
  cmdResortJobList(5, -1);  // priority
  EXPECT_EQ(order(), "b.1 c.3 d.4 a.2 ");
  ASSERT_EQ(cmd_ProcStrings.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(cmd_ProcStrings[i], format_proc_gui(cmd_ProcList[i].get()));

  // Before this call c.3 stands ahead of a.2. Both belong to alice, so the secondary key, the
  // host, puts a.2 first; bob and carol follow.
  cmdResortJobList(0, 4);  // owner, then schedd host within an owner
  EXPECT_EQ(order(), "a.2 c.3 d.4 b.1 ");
  cmdResortJobList(-1, -1);  // the current keys stay
  EXPECT_EQ(JobSortParametersPrimary, 0);
  EXPECT_EQ(JobSortParametersSecondary, 4);

  g_out.clear();
  cmdResortJobList(5, 5);  // equal keys: the primary alone, with a trace
  EXPECT_EQ(order(), "b.1 c.3 d.4 a.2 ");
  EXPECT_EQ(g_out, "Primary = Secondary (Ignored)\n");

  g_out.clear();
  cmdResortJobList(0, 9);  // no comparator for 9: the primary alone
  EXPECT_EQ(g_out, "2539-073 Unrecognized job secondary sort request: 9.\n");
  EXPECT_EQ(order(), "c.3 a.2 d.4 b.1 ");  // stable: the priority order stays among alice's

  g_out.clear();
  // Code 7 is inside the 19-entry job table but has no comparator, whereas 42 below lies past its
  // end. Both must end in the same message, so the range has to be tested before the table is
  // indexed.
  cmdResortJobList(7, 16);  // unknown primary: the order stays, the lines match it
  EXPECT_EQ(g_out, "2539-072 Unrecognized job primary sort request: 7.\n");
  EXPECT_EQ(order(), "c.3 a.2 d.4 b.1 ");
  EXPECT_EQ(cmd_ProcStrings.size(), 4u);
  EXPECT_EQ(cmd_ProcStrings[0], format_proc_gui(cmd_ProcList[0].get()));

  g_out.clear();
  cmdResortJobList(42, 16);  // outside the table
  EXPECT_EQ(g_out, "2539-072 Unrecognized job primary sort request: 42.\n");
}

TEST_F(XqFormatTest, DispatchOrder) {
  cmd_ProcList.push_back(job("idle_big_key", 1, "0", "u", 0));
  cmd_ProcList.push_back(job("outside", 2, "0", "u", 30));
  cmd_ProcList.push_back(job("idle_flagged", 3, "0", "u", 0, 0x04));
  cmd_ProcList.push_back(job("running", 4, "0", "u", 3));
  cmd_ProcList.push_back(job("idle_small_key", 5, "0", "u", 0));
  cmd_ProcList.push_back(job("not_queued", 6, "0", "u", 19));
  cmd_ProcList[0]->dispatch_key = 9;
  cmd_ProcList[4]->dispatch_key = 2;
  // The running step comes first. Among the idle ones flag 0x04 wins, then the larger dispatch
  // key, so 9 goes before 2. State 30 has no rank in the table, gets 99 and ends up last.
  cmdResortJobList(18, 16);
  EXPECT_EQ(order(), "running.4 idle_flagged.3 idle_big_key.1 idle_small_key.5 not_queued.6 outside.2 ");
  EXPECT_EQ(state_order(23), 99);
  EXPECT_EQ(state_order(-1), 99);
  EXPECT_EQ(state_order(24), 99);
  EXPECT_EQ(state_order(22), 0);
}

TEST_F(XqFormatTest, RunningMachineOrder) {
  cmd_ProcList.push_back(job("j", 1, "0", "u", 3, 0, "Beta"));
  cmd_ProcList.push_back(job("j", 2, "0", "u", 0));
  cmd_ProcList.push_back(job("j", 3, "0", "u", 3, 0, "alpha"));
  // The step without a machine compares as an empty name and comes first. Ignoring case puts alpha
  // before Beta; a plain byte comparison would reverse them.
  cmdResortJobList(13, 16);
  EXPECT_EQ(order(), "j.2 j.3 j.1 ");
}

TEST_F(XqFormatTest, MachineSorts) {
  gui_status_line a, b, c;
  a.name = "a";
  a.load_average = 2.0;
  a.startd_running = 1;
  b.name = "B";
  b.load_average = 0.5;
  b.startd_running = 1;
  c.name = "c";
  c.load_average = 1.0;
  c.startd_running = 0;
  cmd_StatusList = {&c, &a, &b};
  auto names = [] {
    std::string out;
    for (const gui_status_line* r : cmd_StatusList) out += std::string(r->name.c_str()) + " ";
    return out;
  };
  cmdResortMachineList(9, 16);
  EXPECT_EQ(names(), "B c a ");
  // Row c has 0 running jobs and leads; a and B tie at 1, so the name decides. B stood ahead of a
  // after the load average sort, which shows that the secondary key was applied.
  cmdResortMachineList(6, 0);  // running jobs, then name (case ignored)
  EXPECT_EQ(names(), "c a B ");
  ASSERT_EQ(cmd_StatusStrings.size(), 3u);
  EXPECT_EQ(cmd_StatusStrings[2], format_status_gui(&b));
  g_out.clear();
  // Code 1 is a sort code for jobs only, so the machine list rejects it and keeps its order.
  cmdResortMachineList(1, 16);
  EXPECT_EQ(g_out, "2539-074 Unrecognized primary machine sort request: 1.\n");
  EXPECT_EQ(names(), "c a B ");
  g_out.clear();
  cmdResortMachineList(0, 13);
  EXPECT_EQ(g_out, "2539-075 Unrecognized secondary machine sort request: 13.\n");
  EXPECT_EQ(names(), "a B c ");
}

}  // namespace
