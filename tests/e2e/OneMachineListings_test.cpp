// The listings from the real daemons on one machine: qvq's and qvstatus's chosen columns, long
// listings, classes, resources and the workload statistics.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// The listings of chosen columns, the class query and the cluster's floating resources come
// from the real daemons: a job of class small runs, qvq -f/-r show it, qvclass counts its slot
// from the negotiator's class query, qvstatus -f/-r/-F show the machine and the cluster.
class OneMachineListings : public OneMachine {
 protected:
  // The test bodies call START_CLUSTER, so these settings are in place before the daemons start.
  // SCHEDULE_BY_RESOURCES is not set here, which is why licA carries a star in the qvstatus -F
  // output below.
  OneMachineListings() { extraConfig_ = {{"FLOATING_RESOURCES", "licA(10)"}}; }
};

// One submitted step has to stay running through the whole body, because the class counts are read
// while it holds its slot. The queries that need daemons come before the teardown, and the last
// check needs them gone.
TEST_F(OneMachineListings, ChosenColumnsClassesAndFloatingResources) {
  // The classes are added before START_CLUSTER. small(2) is what later shows as a Max of 2 in
  // qvclass, and class_comment comes back as its Description.
  addClasses(cluster_->spec(), host_, "small: type = class\n    class_comment = \"two at a time\"\n",
             "No_Class(2) small(2)");
  START_CLUSTER();
  std::string dir = workDir("listings");
  passwd* pw = getpwnam(kUser.c_str());
  // The loop makes 1200 passes of 0.1 s, so the program runs for at least 120 s and is still there
  // while the listings are polled. The unnamed ofstream is destroyed at the end of the statement,
  // so the script is written out and closed before its mode changes and qvsubmit runs.
  std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/long.sh").c_str(), 0755);
  lchown((dir + "/long.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/small.cmd") << longJob("small", false, "# @ class = small\n");
  CommandResult sub = as(kUser, "qvsubmit", {"small.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  // The first submission's first step. Steps count from 0, jobs from 1.
  const std::string step = jobId(1) + ".0";

  std::string raw;
  bool running = e2e::waitFor(
      [&] {
        // Raw output joins the values with "!". The empty %dc still gets its separator, so the
        // line ends in "R!" and not in "R". Comparing the whole output also proves that no other
        // step is listed. The assignment keeps the last output for the failure message.
        return (raw = as(kUser, "qvq", {"-r", "%id", "%o", "%st", "%dc"}).out) == step + "!" + kUser + "!R!\n";
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, host_, "qvq -r shows the step running, its empty last value kept: " + raw,
            "NegotiatorLog");
  CommandResult f = as(kUser, "qvq", {"-f", "%id", "%o", "%st", "%c"});
  EXPECT_EQ(0, f.status) << f.err;
  EXPECT_TRUE(contains(f.out,
                       "Step Id                  Owner       ST Class     \n"
                       "------------------------ ----------- -- ----------\n"))
      << f.out;
  // The owner column is 11 wide, so a 5-character name is followed by 6 blanks. kUser may not be
  // longer than 11 characters, as the subtraction is unsigned.
  EXPECT_TRUE(contains(f.out, " " + kUser + std::string(11 - kUser.size(), ' ') + " R  small     \n")) << f.out;
  EXPECT_TRUE(contains(f.out, "\n1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"))
      << f.out;

  // The negotiator's class query: the running step takes one of small's two slots.
  std::string classes;
  std::vector<std::string> row;
  bool counted = e2e::waitFor(
      [&] {
        // The columns are name, MaxJobCPU, MaxProcCPU, Free and Max, so row[3] is Free and row[4]
        // is Max: 2 slots less the running step leaves 1. The size test comes first because the
        // row may be short or absent until the class is listed.
        row = e2e::rowOf(classes = as(kUser, "qvclass", {}).out, "small");
        return row.size() >= 5 && row[3] == "1" && row[4] == "2";
      },
      kDeadline);
  EXPECT_TRUE(counted) << classes;
  EXPECT_TRUE(contains(classes, "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description\n")) << classes;
  EXPECT_TRUE(contains(classes, "  two at a time\n")) << classes;
  CommandResult cl = as(kUser, "qvclass", {"-l", "small"});
  EXPECT_EQ(0, cl.status) << cl.err;
  EXPECT_TRUE(contains(cl.out, "=============== Class small ===============\n")) << cl.out;

  // This fixture does not set WLM_ENABLE, so the answer is one line for the whole cluster, with
  // exit status 0 although a step is running. OneMachineWorkload covers the case where it is set.
  CommandResult w = as(kUser, "qvq", {"-w"});
  EXPECT_EQ(0, w.status);
  EXPECT_EQ("qvq: Consumable resources are not being enforced for this cluster.\n", w.out);

  CommandResult sf = as(kUser, "qvstatus", {"-f", "%n", "%sts", "%l"});
  EXPECT_EQ(0, sf.status) << sf.err;
  EXPECT_TRUE(contains(sf.out, "Name                      Startd   LdAvg  \n")) << sf.out;
  CommandResult sr = as(kUser, "qvstatus", {"-r", "%n", "%sts", "%l"});
  EXPECT_EQ(0, sr.status) << sr.err;
  // The state word and the load average vary from run to run, so a pattern stands in for them; the
  // load must have two decimals. regex_match has to consume the whole output, so a header or a
  // second machine would fail the check.
  const std::regex rawMachine(host_ + "![A-Za-z]+![0-9]+\\.[0-9]{2}\n");
  EXPECT_TRUE(std::regex_match(sr.out, rawMachine)) << sr.out;

  CommandResult fl = as(kUser, "qvstatus", {"-F"});
  EXPECT_EQ(0, fl.status) << fl.err;
  // The running step asks for no licA, so all 10 stay available. The text is compared in full,
  // padding and footnote included.
  EXPECT_EQ(
      "Floating Resource              Available     Total          \n"
      "------------------------------ ------------- ---------------\n"
      "licA*                          10            10           \n"
      "\n"
      "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n",
      fl.out);
  // Asking for something this cluster lacks is answered with a message and exit status 0, here and
  // for -C below; the lost connection at the end gives 1.
  CommandResult b = as(kUser, "qvstatus", {"-b"});
  EXPECT_EQ(0, b.status);
  EXPECT_EQ("qvstatus: 2512-305 Support for Gridframe is not enabled.\n", b.out);
  CommandResult c = as(kUser, "qvstatus", {"-C"});
  EXPECT_EQ(0, c.status);
  EXPECT_EQ("qvstatus: No multicluster environment found.\n", c.out);

  // This must stay the last step with a cluster: from here on qvclass finds no daemon to talk to
  // and has to report that with exit status 1.
  cluster_->teardown();
  CommandResult gone = as(kUser, "qvclass", {});
  EXPECT_EQ(1, gone.status);
  EXPECT_EQ("qvclass: 2512-041 Failed to connect to Qorvane.\n", gone.out);
}

// The long listing comes from the real negotiator and schedd: a running step of class small
// shows its owner, state, host, command and an empty reason; a second step past the user's
// queued-step limit is Not Queued with the negotiator's reason; with -x the schedd's copy
// shows the queue key and the detail section.
TEST_F(OneMachineListings, LongListingOfARunningAndANotQueuedStep) {
  // The stanza named after kUser limits that user to one queued step. The first job uses up the
  // limit, which is what makes the second one Not Queued, although small still has a free slot.
  addClasses(cluster_->spec(), host_,
             "small: type = class\n    class_comment = \"two at a time\"\n" + kUser +
                 ": type = user\n    max_steps_queued = 1\n",
             "No_Class(2) small(2)");
  START_CLUSTER();
  std::string dir = workDir("long");
  passwd* pw = getpwnam(kUser.c_str());
  std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/long.sh").c_str(), 0755);
  lchown((dir + "/long.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/small.cmd") << longJob("small", false, "# @ class = small\n");
  CommandResult sub = as(kUser, "qvsubmit", {"small.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";

  CommandResult l;
  bool running = e2e::waitFor(
      [&] {
        l = as(kUser, "qvq", {"-l", step});
        return contains(l.out, "             Status: Running\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, host_, "qvq -l shows the step running: " + l.out + l.err, "NegotiatorLog");
  EXPECT_EQ(0, l.status) << l.err;
  // Position 0 means nothing may be printed ahead of the step's header.
  EXPECT_EQ(0u, l.out.find("=============== Job Step " + step + " ===============\n")) << l.out;
  // Labels are right-aligned to 19 characters, and the expected strings include the leading
  // blanks; "Negotiator Messages" fills the width and has none. Its line break straight after the
  // blank proves that the reason is empty. The literals are wrapped in std::string because the
  // elements of a braced list in a range-for must share one type.
  for (const std::string& line : {"              Owner: " + kUser + "\n", "     Allocated Host: " + host_ + "\n",
                                  std::string("                Cmd: long.sh\n"),
                                  std::string("               Args: -\n"), std::string("              Class: small\n"),
                                  std::string("Negotiator Messages: \n"), std::string("          Step Type: Serial\n")})
    EXPECT_TRUE(contains(l.out, line)) << line << l.out;

  // Submitted after the first step is seen Running, so it is certain which of the two holds the
  // user's single place.
  std::ofstream(dir + "/second.cmd") << longJob("second", false, "# @ class = small\n");
  sub = as(kUser, "qvsubmit", {"second.cmd"}, dir);
  // The submission itself must succeed: the limit shows up later as the step's state, not as an
  // error from qvsubmit.
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit second: " + sub.out + sub.err, "SchedLog");
  const std::string second = jobId(2) + ".0";
  CommandResult nq;
  bool notQueued = e2e::waitFor(
      [&] {
        nq = as(kUser, "qvq", {"-l", second});
        return contains(nq.out, "             Status: Not Queued\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, notQueued, host_, "the second step is Not Queued: " + nq.out + nq.err, "NegotiatorLog");
  // The same field that was empty for the running step now carries the reason.
  EXPECT_TRUE(contains(nq.out, "Negotiator Messages: User = " + kUser +
                                   " has reached the maximum number of job steps allowed in the queue.\n"))
      << nq.out;

  CommandResult x = as(kUser, "qvq", {"-x", "-l", step});
  EXPECT_EQ(0, x.status) << x.err;
  EXPECT_TRUE(contains(x.out, "\n    System Priority:\n          q_sysprio: \n")) << x.out;
  EXPECT_TRUE(std::regex_search(x.out, std::regex("\n      Job Queue Key: [0-9]{6}\n"))) << x.out;
  EXPECT_TRUE(contains(x.out, "\n                Env: ")) << x.out;
  EXPECT_TRUE(
      contains(x.out, "--------------- Detail for " + step + " ---------------\n       Running Host: " + host_ + "\n"))
      << x.out;
  EXPECT_TRUE(contains(x.out, "\n        Step nivcsw: ")) << x.out;
  // After the machine speed come the starter's and the step's usage, 17 lines each, in order.
  const std::size_t speed = x.out.find("\n      Machine Speed: ");
  // An assertion, since the parsing below depends on the position: with npos, speed + 1 would wrap
  // to 0 and reading would start after the first line of the listing.
  ASSERT_NE(std::string::npos, speed) << x.out;
  // speed points at the line break before the label, so the search starts one past it to find the
  // end of the Machine Speed line. The final + 1 moves to the start of the next line.
  std::istringstream rest(x.out.substr(x.out.find('\n', speed + 1) + 1));
  std::vector<std::string> usage;
  const std::regex usageLine(" *(Starter|Step) [A-Za-z ]+: [^ ]+");
  // Reading stops at the first line that is not a usage line, so the count covers one unbroken run
  // of lines; a stray line in the middle would cut it short and fail the size check.
  for (std::string line; std::getline(rest, line) && std::regex_match(line, usageLine);) usage.push_back(line);
  // 17 starter lines take indexes 0 to 16 and 17 step lines take 17 to 33. The count is asserted
  // because front(), back() and usage[17] need those elements to exist.
  ASSERT_EQ(34u, usage.size()) << x.out;
  EXPECT_EQ(0u, usage.front().find("  Starter User Time: ")) << x.out;
  EXPECT_EQ(0u, usage[17].find("     Step User Time: ")) << x.out;
  EXPECT_EQ(0u, usage.back().find("        Step nivcsw: ")) << x.out;
}

// qvstatus's long, consumable resource, adapter and module listings come from the real
// negotiator: the machine's classes and their free slots, its policy and its resources with
// what a running step takes of them.
TEST_F(OneMachineListings, MachineLongResourceAndAdapterListings) {
  // No_Class is left out here, so the class lines of the machine listing can be matched in full as
  // "small(2) ".
  addClasses(cluster_->spec(), host_, "small: type = class\n", "small(2)");
  const std::string admin = cluster_->spec().root + "/" + host_ + "/admin";
  // Read after addClasses, because the whole file is written back from this text and anything
  // added to it in between would be lost.
  std::string text = e2e::fileText(admin);
  const std::string machine = host_ + ": type = machine\n";
  ASSERT_NE(text.find(machine), std::string::npos) << text;
  // The resources line goes directly below the machine's header line so that it belongs to that
  // stanza. The assertion above guards the replace, which throws when given npos.
  text.replace(text.find(machine), machine.size(),
               machine + "    resources = ConsumableCpus(2) ConsumableMemory(512)\n");
  std::ofstream(admin, std::ios::trunc) << text;
  // Opened for appending, so the host's existing configuration stays; the resources above become
  // ones the cluster schedules by.
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app)
      << "SCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory\n";
  START_CLUSTER();
  const std::string sep = "===============================================================================\n";
  CommandResult l;
  bool listed = e2e::waitFor(
      [&] {
        // Both lines are awaited together, so the checks that follow work on a listing that
        // already shows the machine idle with its classes.
        l = as(kUser, "qvstatus", {"-l"});
        return contains(l.out, "\nState               = Idle\n") &&
               contains(l.out, "\nAvailableClasses    = small(2) \n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvstatus -l shows the idle machine with its classes: " + l.out + l.err,
            "NegotiatorLog");
  EXPECT_EQ(0, l.status) << l.err;
  EXPECT_EQ(0u, l.out.find(sep + "Name                = " + host_ + "\nMachine             = " + host_ + "\n"))
      << l.out;
  EXPECT_TRUE(std::regex_search(l.out, std::regex("\nMax_Starters        = -?[0-9]+\n"))) << l.out;
  // Consumable resources print as (available,total). Nothing runs yet, so both numbers are equal:
  // 2,2 CPUs and 512,512 memory.
  for (const std::string& line :
       {std::string("\nConfiguredClasses   = small(2) \n"), std::string("\nStartdAvail         = 1\n"),
        std::string("\nConsumableResources = ConsumableCpus(2,2) ConsumableMemory(512,512)\n"),
        std::string("\nRSetSupportType     = RSET_NONE\n"), std::string("\nScheddState         = Avail\n")})
    EXPECT_TRUE(contains(l.out, line)) << line << l.out;
  EXPECT_TRUE(std::regex_search(l.out, std::regex("\nTimeStamp           = [^\n]+\n$"))) << l.out;

  CommandResult res = as(kUser, "qvstatus", {"-R"});
  EXPECT_EQ(0, res.status) << res.err;
  // The machine column is 30 wide: a 5-character host name gets 25 blanks. A name of 30 or more
  // gets none, and the size test keeps the unsigned subtraction from wrapping.
  EXPECT_EQ(
      "Machine                        Consumable Resource(Available, Total)\n"
      "------------------------------ -------------------------------------------------\n" +
          host_ + std::string(host_.size() < 30 ? 30 - host_.size() : 0, ' ') +
          " ConsumableCpus(2,2) ConsumableMemory(512,512)\n",
      res.out);
  CommandResult a = as(kUser, "qvstatus", {"-a"});
  EXPECT_EQ(0, a.status) << a.err;
  // The adapter listing is pinned at its two ends, the header with the host and the closing line
  // break; what lies between is left open.
  EXPECT_EQ(0u, a.out.find(sep + host_ + "\n")) << a.out;
  EXPECT_EQ("\n", a.out.substr(a.out.size() - 1)) << a.out;
  CommandResult mcm = as(kUser, "qvstatus", {"-M"});
  EXPECT_EQ(0, mcm.status) << mcm.err;
  EXPECT_EQ("qvstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n", mcm.out);

  // A running step takes one of small's slots and one of the CPUs.
  std::string dir = workDir("machines");
  passwd* pw = getpwnam(kUser.c_str());
  std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/long.sh").c_str(), 0755);
  lchown((dir + "/long.sh").c_str(), pw->pw_uid, pw->pw_gid);
  // The step takes 1 of the 2 CPUs and names no memory. The limit is written hard,soft: 10:00 is
  // 600 seconds and 9:00 is 540, as qvq -l shows them at the end.
  std::ofstream(dir + "/small.cmd") << longJob("small", false,
                                               "# @ class = small\n# @ resources = ConsumableCpus(1)\n"
                                               "# @ wall_clock_limit = 10:00,9:00\n");
  CommandResult sub = as(kUser, "qvsubmit", {"small.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  bool taken = e2e::waitFor(
      [&] {
        l = as(kUser, "qvstatus", {"-l"});
        // One slot of two and one CPU of two remain. The text ends after the CPU entry, so the
        // memory figure is not checked here.
        return contains(l.out, "\nAvailableClasses    = small(1) \n") &&
               contains(l.out, "\nConsumableResources = ConsumableCpus(1,2) ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, taken, host_, "qvstatus -l shows the slot and the CPU the step takes: " + l.out + l.err,
            "NegotiatorLog");
  // The configured count stays at 2 while the available count drops to 1.
  EXPECT_TRUE(contains(l.out, "\nConfiguredClasses   = small(2) \n")) << l.out;
  const std::string step = jobId(1) + ".0";
  // The step's name gets a wait of its own, as the previous one did not look for it. The listing
  // is stored in l again, and the reservation check below reads that newest copy.
  EXPECT_TRUE(e2e::waitFor(
      [&] { return contains((l = as(kUser, "qvstatus", {"-l"})).out, "\nRunning Steps       = " + step + "\n"); },
      kDeadline))
      << l.out;
  // Nothing on this system sets a machine's reservation flag, so reservations stay permitted.
  EXPECT_TRUE(contains(l.out, "\nReservationPermitted= T\n")) << l.out;

  CommandResult ql = as(kUser, "qvq", {"-l", step});
  EXPECT_EQ(0, ql.status) << ql.err;
  for (const std::string& line :
       {std::string("\n          Resources:  ConsumableCpus(1)\n"), std::string("\n          Step Cpus: 1\n"),
        std::string("\nWall Clk Hard Limit: 00:10:00 (600 seconds)\n"),
        std::string("\nWall Clk Soft Limit: 00:09:00 (540 seconds)\n")})
    EXPECT_TRUE(contains(ql.out, line)) << line << ql.out;
}

// A second configuration of the listings: only licB is scheduled by, and one starter limits
// small's two slots.
class OneMachineListingsLimited : public OneMachineListings {
 protected:
  // The base constructor has already run, and this assignment replaces its list instead of adding
  // to it, so licA has to be named again.
  OneMachineListingsLimited() {
    extraConfig_ = {{"FLOATING_RESOURCES", "licA(10) licB(4)"}, {"SCHEDULE_BY_RESOURCES", "licB"}};
    maxStarters_ = 1;
  }
};

TEST_F(OneMachineListingsLimited, UnscheduledResourcesAndStarterLimitedClasses) {
  addClasses(cluster_->spec(), host_,
             "small: type = class\n    class_comment = \"two at a time\"\n    wall_clock_limit = 30:00\n", "small(2)");
  START_CLUSTER();
  std::string classes;
  bool counted = e2e::waitFor(
      [&] {
        // The class is configured with 2 slots but one starter is allowed, so Max has to come out
        // as min(2, 1) = 1.
        std::vector<std::string> row = e2e::rowOf(classes = as(kUser, "qvclass", {}).out, "small");
        return row.size() >= 5 && row[4] == "1";
      },
      kDeadline);
  E2E_STAGE(*cluster_, counted, host_, "qvclass shows small's slots cut to the one starter: " + classes,
            "NegotiatorLog");
  const std::string dashes = std::string(80, '-') + "\n";
  EXPECT_TRUE(contains(classes, "\n" + dashes +
                                    "\"Maximum Slots\" value of the class \"small\" is constrained by the "
                                    "MAX_STARTERS limit(s).\n"))
      << classes;

  CommandResult cl = as(kUser, "qvclass", {"-l", "small"});
  EXPECT_EQ(0, cl.status) << cl.err;
  EXPECT_EQ(0u, cl.out.find("=============== Class small ===============\n                Name: small\n")) << cl.out;
  // The stanza gives a single limit of 30:00, and the listing shows it as both values: 30 x 60 =
  // 1800 seconds.
  for (const std::string& line :
       {std::string("\n       Class_comment: two at a time\n"),
        std::string("\n    Wall_clock_limit: 00:30:00 (1800 seconds), 00:30:00 (1800 seconds)\n")})
    EXPECT_TRUE(contains(cl.out, line)) << line << cl.out;
  // No step has been submitted, yet the free count is bounded by the starter limit too, so the
  // long listing carries a note for each of the two values.
  EXPECT_TRUE(contains(cl.out, "\n" + dashes +
                                   "\"Maximum Slots\" value of the class \"small\" is constrained by the "
                                   "MAX_STARTERS limit(s).\n\"Free Slots\" value of the class \"small\" is "
                                   "constrained by the MAX_STARTERS limit(s).\n"))
      << cl.out;

  CommandResult fl = as(kUser, "qvstatus", {"-F"});
  EXPECT_EQ(0, fl.status) << fl.err;
  // licB is in SCHEDULE_BY_RESOURCES and has no star; licA is not, so it keeps the star and the
  // footnote is still printed.
  EXPECT_EQ(
      "Floating Resource              Available     Total          \n"
      "------------------------------ ------------- ---------------\n"
      "licA*                          10            10           \n"
      "licB                           4             4            \n"
      "\n"
      "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n",
      fl.out);
}

// With consumables enforced, qvq -w asks the startd of each running step's machine; the real
// startd answers that it enforces no workload-manager resources.
class OneMachineWorkload : public OneMachine {
 protected:
  // With this set, qvq -w no longer stops at the cluster-wide refusal seen in OneMachineListings
  // and goes on to report per step and machine.
  OneMachineWorkload() { extraConfig_ = {{"WLM_ENABLE", "true"}}; }
};

TEST_F(OneMachineWorkload, WorkloadStatisticsComeFromTheStartd) {
  START_CLUSTER();
  std::string dir = workDir("workload");
  passwd* pw = getpwnam(kUser.c_str());
  // The step must outlast both -w queries, which report on running steps; qvcancel ends it
  // afterwards.
  std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/long.sh").c_str(), 0755);
  lchown((dir + "/long.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/w.cmd") << longJob("w", false, "");
  CommandResult sub = as(kUser, "qvsubmit", {"w.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  std::string raw;
  bool running = e2e::waitFor(
      [&] {
        // Waiting for R matters here: until the step is running there is no machine whose startd
        // could be asked.
        return (raw = as(kUser, "qvq", {"-r", "%id", "%st"}).out) == step + "!R\n";
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the step runs: " + raw, "NegotiatorLog");

  const std::string notEnforced = host_ + ":\n\tConsumable Resources are not being enforced.\n";
  CommandResult w = as(kUser, "qvq", {"-w"});
  EXPECT_EQ(0, w.status) << w.err;
  EXPECT_EQ("=============== Job Step " + step + " ===============\n" + notEnforced, w.out);
  // Naming the host and the step directly gives the machine's answer alone, without the job step
  // header that the plain -w prints above it.
  CommandResult direct = as(kUser, "qvq", {"-w", "-h", host_, "-j", step});
  EXPECT_EQ(0, direct.status) << direct.err;
  EXPECT_EQ(notEnforced, direct.out);

  CommandResult cancel = as(kUser, "qvcancel", {step});
  EXPECT_EQ(0, cancel.status) << cancel.out << cancel.err;
  std::string after;
  // The cancelled step does not have to vanish at once, so the query is repeated until no running
  // step is left to report on.
  bool ended = e2e::waitFor(
      [&] { return (after = as(kUser, "qvq", {"-w"}).out) == "qvq: There is currently no job status to report.\n"; },
      kDeadline);
  EXPECT_TRUE(ended) << after;
}

}  // namespace
