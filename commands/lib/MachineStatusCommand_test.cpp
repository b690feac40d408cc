// qvstatus runs as a program against a scripted central manager.
#include "commands/lib/MachineStatusCommand.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "commands/lib/ClusterRelayPeer.h"
#include "commands/lib/QueryTestPeers.h"
#include "qvapi/model/MClusterRecord.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/ModelContext.h"

namespace {

using command_test::ClusterRelayPeer;
using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;
using command_test::ScriptedQueryDaemon;

// Reads the expected text from the source tree, not from the working directory. A file that can't
// be opened gives an empty string and no error, so a missing golden file shows up as a mismatch
// against nothing.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole usage text as the command prints it, compared byte for byte. It arrives in
// RunResult::out, after the message of a refusal or, for an unknown option and for -?, by itself.
const char* const kUsage =
    "qvstatus: Usage: qvstatus [-?] [-H] [-v] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] [-P "
    "{partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h hostlist | "
    "hostlist]\n";

// Writes the files that the command reads and holds the model objects that a scripted daemon
// answers with. Each test gets a fresh fixture, and daemons declared in a test body are destroyed
// before TearDown() drops the records they were given.
class MachineStatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // Gives back the one "test" reference taken for each object by machine(), fullMachine() and
  // configure(). A null set_ is normal: some tests write only a configuration file and never call
  // configure().
  void TearDown() override {
    for (Context* c : made_) c->rel_ref("test");
    if (set_ != nullptr) set_->rel_ref("test");
  }
  // The configuration of the command, and the cluster record the central manager answers
  // with, read from it: a machine list of four, one of them submit-only.
  // extraConfig and extraAdmin: further lines of the configuration and of the machine stanzas.
  void configure(int cmPort, const std::string& extraConfig = "", const std::string& extraAdmin = "") {
    // The command and the record in set_ come from the same files, so these must be written before
    // load() below. The second port is the schedd's, and nothing listens there. extraConfig comes
    // after the default SCHEDULER_TYPE, so a setting in it such as GANG takes over.
    scratch_.writeConfig(cmPort, command_test::unusedPort(), currentUser(),
                         "SCHEDULER_TYPE = BACKFILL\n" + extraConfig);
    scratch_.write("admin",
                   "127.0.0.1: type = machine\n    schedd_host = true\n"
                   "node1: type = machine\n"
                   "node2: type = machine\n"
                   "gone: type = machine\n"
                   "submitter: type = machine\n    submit_only = true\n" +
                       extraAdmin);
    // The old set loses the test's reference here, so a test that still needs it must first move
    // the pointer out and set set_ to null, as MachineListNamesUnknownHereAreLeftOut does. A
    // daemon that was given the old record has to be gone by now.
    if (set_ != nullptr) set_->rel_ref("test");  // a case that configures again
    set_ = new ConfigSet();
    set_->get_ref("test");
    // ASSERT_EQ returns from configure() only, which is why the function has to be void. After a
    // failed load the test body still runs, with set_ non-null, and the failure is already
    // recorded.
    ASSERT_EQ(0, set_->load(scratch_.path("Qorva_config").c_str()));
  }
  // Builds one machine for a scripted answer. The fixture keeps the reference in made_, so callers
  // pass the pointer on and never release it. running fills both the schedd's and the startd's
  // count: machine(..., 3, 1, "Running", ...) lists as InQ 3, Act 1 and Run 1. The default
  // scheddState 0 lists as "Avail".
  QvMachine* machine(const char* name, const char* arch, const char* opsys, int inq, int running, const char* startd,
                     double load, int idle, int scheddState = 0) {
    QvMachine* m = new QvMachine(string(name));
    m->get_ref("test");
    made_.push_back(m);
    m->set_architecture(arch);
    m->set_opsys(opsys);
    m->set_schedd_counts(inq, running, 0, 0);
    m->set_startd_running(running);
    m->set_startd_state(startd);
    m->set_load_average(load);
    m->set_keyboard_idle(idle);
    m->set_schedd_state(scheddState);
    return m;
  }

  Scratch scratch_;
  // Null until configure() runs. It holds one "test" reference, and the cluster record handed to
  // the daemons is part of it.
  ConfigSet* set_ = nullptr;
  // One "test" reference for each entry, dropped in TearDown(), so a machine can be answered in
  // several runs of the same test.
  std::vector<Context*> made_;
};

// The plain listing over unusual values: machines sent out of name order, a queue of 12000, a load
// of 250.5, a negative and a five-digit idle time, and a machine "stranger" that has no
// architecture and no stanza in the admin file. The listed machine gone doesn't answer.
TEST_F(MachineStatusCommandTest, StandardListingAndSummaryMatchTheGoldenFile) {
  ScriptedQueryDaemon cm;
  configure(cm.port());
  cm.answer(18, {&set_->cluster()});
  cm.answer(32, {machine("node2", "x86_64", "Linux", 4, 1, "Drain", 0.25, 30),
                 machine("node1", "x86_64", "Linux", 12000, 2, "Busy", 250.5, -3),
                 machine("127.0.0.1", "ppc64", "AIX", 0, 0, "Idle", 0.0, 20000, 1),
                 machine("stranger", "", "", 2, 0, "Down", 1.5, 4, 7)});
  RunResult r = scratch_.run("qvstatus", {});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(golden("qvstatus_standard.txt"), r.out);
  std::vector<std::string> seen = cm.requests();
  // Stops the test here if the count is wrong, since the lines below index the vector.
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("request 18 flags 1 by " + currentUser(), seen[0]);
  // rfind with position 0 can match only at the start, so this is a prefix test. The filter's own
  // value is left open.
  EXPECT_EQ(0u, seen[1].rfind("request 32 flags 1 filter ", 0)) << seen[1];
}

// With -h the machine query carries flags 64 and the host names in place of flags 1. The exact
// comparison of the output is what proves that no summary follows. The startd state "Running" is
// shortened to "Run" and the load 1.0 prints as 1.00.
TEST_F(MachineStatusCommandTest, AHostListAsksForThoseMachinesAndPrintsNoSummary) {
  ScriptedQueryDaemon cm;
  configure(cm.port());
  cm.answer(18, {&set_->cluster()});
  cm.answer(32, {machine("node1", "x86_64", "Linux", 3, 1, "Running", 1.0, 5)});
  RunResult r = scratch_.run("qvstatus", {"-h", "node1"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys\n"
      "node1                     Avail     3   1 Run      1 1.00     5 x86_64    Linux    \n",
      r.out);
  std::vector<std::string> seen = cm.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(0u, seen[1].rfind("request 32 flags 64 hosts [node1] filter ", 0)) << seen[1];
}

TEST_F(MachineStatusCommandTest, MissingAnswersAndNoMachines) {
  {
    // The central manager answers without a cluster record.
    ScriptedQueryDaemon cm;
    configure(cm.port());
    cm.answer(18, {});
    RunResult r = scratch_.run("qvstatus", {});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "qvstatus: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host "
        "127.0.0.1.\n",
        r.out);
    // Drops the set early. The pointer must become null together with this, or configure() in the
    // next block would release the same reference a second time.
    set_->rel_ref("test");
    set_ = nullptr;
  }
  {
    ScriptedQueryDaemon cm;
    configure(cm.port());
    cm.answer(18, {&set_->cluster()});
    cm.answer(32, {});
    RunResult r = scratch_.run("qvstatus", {});
    EXPECT_EQ(0, r.status);
    // An empty machine list is not an error: the status is 0, and neither heading nor summary is
    // printed.
    EXPECT_EQ("qvstatus: There is currently no machine status to report.\n", r.out);
  }
  {
    // Two cluster records where one is expected: the machines are not asked for.
    ScriptedQueryDaemon cm;
    configure(cm.port());
    cm.answer(18, {&set_->cluster(), &set_->cluster()});
    cm.answer(32, {machine("node1", "x86_64", "Linux", 3, 1, "Running", 1.0, 5)});
    RunResult r = scratch_.run("qvstatus", {});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "qvstatus: 2512-300 Program encountered an error while processing data received from the central "
        "manager.\n",
        r.out);
    // A machine answer was scripted, so a count of one shows that the command checks the number of
    // cluster records before it sends the second query.
    EXPECT_EQ(1u, cm.requests().size());
  }
}

// The later option is the one refused, and the message prints that option's own list. So -l -f
// complains about -f, while -f -l complains about -l. The lists need not mirror each other: -a
// names -C, but -C does not name -a, so only one order of that pair fails.
TEST_F(MachineStatusCommandTest, OptionConflictsInBothOrders) {
  // Besides the conflicts, the table covers options with a missing list, host names on both sides
  // of -D, which get the bare usage with status 1, and -?, which prints the same text with status
  // 0.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"-C", "-a"},
       "qvstatus: 2512-039 The -a option is not compatible with any of the following options: -B, -C, -F, -M, -P, -R, "
       "-b, -f, -r.\n" +
           std::string(kUsage),
       1},
      {{"-l", "-f", "%n"},
       "qvstatus: 2512-039 The -f option is not compatible with any of the following options: -B, -C, -F, -M, -P, -R, "
       "-a, -b, -l, -r.\n" +
           std::string(kUsage),
       1},
      {{"-f", "%n", "-l"},
       "qvstatus: 2512-039 The -l option is not compatible with any of the following options: -B, -C, -F, -M, -P, -R, "
       "-f, -r.\n" +
           std::string(kUsage),
       1},
      {{"-b", "-h", "x"},
       "qvstatus: 2512-039 The -h option is not compatible with any of the following options: -b, -B, -P.\n" +
           std::string(kUsage),
       1},
      {{"-h", "x", "-b"},
       "qvstatus: 2512-039 The -b option is not compatible with any of the following options: -B, -C, -F, -M, -P, -R, "
       "-a, -f, -h, -r.\n" +
           std::string(kUsage),
       1},
      // -C names no -a: after -a it is taken, and its listing needs no query: without a
      // multicluster it says so.
      {{"-a", "-C"}, "qvstatus: No multicluster environment found.\n", 0},
      {{"-C"}, "qvstatus: No multicluster environment found.\n", 0},
      {{"a", "-D", "b"}, kUsage, 1},
      {{"-f"},
       "qvstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n" +
           std::string(kUsage),
       1},
      {{"-B"},
       "qvstatus: 2512-848 No base partition list was specified. A base partition list is required with the -B "
       "option.\n" +
           std::string(kUsage),
       1},
      {{"-Z"}, kUsage, 1},
      {{"-?"}, kUsage, 0},
      {{"-X", "c1"}, "qvstatus: No multicluster environment found.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // Nothing listens on either port. A case whose output matches exactly was therefore settled
    // from the arguments and the configuration, without a daemon. MULTICLUSTER is not set here,
    // which is why -C and -X report that there is no multicluster environment.
    scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), currentUser());
    RunResult r = scratch_.run("qvstatus", c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
  }
}

// A machine with every attribute of the long listing set.
QvMachine* fullMachine(std::vector<Context*>& made) {
  // This is a free function, so the caller passes its made_ and the fixture's TearDown() drops the
  // reference.
  QvMachine* m = new QvMachine(string("node1"));
  m->get_ref("test");
  made.push_back(m);
  m->set_architecture("x86_64");
  m->set_opsys("Linux");
  m->set_swap_space(2048);
  m->set_disk(4096);
  m->set_keyboard_idle(12000);
  m->set_tmp(512);
  m->set_load_average(0.5);
  m->set_starters(5, 4);
  // C is drained with a step still in it (draining), D is drained and empty.
  m->set_run_class_views(
      {{string("A"), 4, 3, 0}, {string("B"), 2, 0, 0}, {string("C"), 1, 1, 2}, {string("D"), 1, 0, 2}});
  m->append_pool(1);
  m->append_pool(7);
  m->append_feature("fast");
  // The test keeps no pointer to the adapter. Its name and type come back as "eth0(ethernet)" in
  // the -a listing.
  m->addAdapter(new QvAdapter(string("eth0"), string("ethernet")));
  m->set_policy_texts(1, "START = T", "SUSPEND = F", "CONTINUE = T", "VACATE = F", "KILL = F");
  m->set_total_real_memory(8192);
  m->set_real_memory(8000);
  m->set_free_real_memory(6000);
  m->set_large_page_size(0);
  m->set_pages_freed(1);
  m->set_pages_scanned(2);
  m->set_pages_paged_in(3);
  m->set_pages_paged_out(4);
  string error;
  // The statement creates the resources in the order written, so it has to come before
  // resources().at(0), which then means ConsumableCpus.
  m->setResourceStatement("ConsumableCpus(4) licX(2)", error);
  // One of the four CPUs is taken by step node1.1.0, the same step that is appended to the machine
  // below. The -R listing then shows ConsumableCpus(3,4), while the untouched licX shows (2,2).
  m->resources().at(0)->consume(1, string("node1.1.0"));
  m->set_startd_configtime(1700000000);
  m->set_cpus(4);
  m->set_machine_speed(1.0);
  m->set_subnet("10.0.0");
  m->set_startd_running(1);
  m->set_startd_state("Running");
  // The three times set in this function differ by 100 seconds, so a listing that swapped two of
  // them would no longer match the golden file.
  m->set_startd_enteredstate(1700000100);
  m->set_schedd_counts(9, 1, 2, 3);
  m->set_schedd_state_counts(1, 0, 1, 1, 0, 1);
  m->append_step("node1.1.0");
  m->set_reservation_list({string("node1.3.r")});
  m->set_last_update(1700000200);
  m->set_reservation_permitted(1);
  return m;
}

// A machine with everything set is listed beside one that is down and has hardly anything set, so
// the golden file covers both filled and empty attributes.
TEST_F(MachineStatusCommandTest, LongListingShowsEveryKeyInOrder) {
  ScriptedQueryDaemon cm;
  configure(cm.port(), "SCHEDULE_BY_RESOURCES = ConsumableCpus\n");
  cm.answer(18, {&set_->cluster()});
  cm.answer(32, {fullMachine(made_), machine("node2", "x86_64", "Linux", 0, 0, "Down", 0, 0)});
  RunResult r = scratch_.run("qvstatus", {"-l"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(golden("qvstatus_long.txt"), r.out);
  // The long listing asks for every attribute, the adapters included (filter 0, not noted).
  std::vector<std::string> seen = cm.requests();
  ASSERT_EQ(2u, seen.size());
  // Full equality matters here. The prefix checks in the tests above accept any filter, while this
  // one fails as soon as a filter part appears between the flags and the user.
  EXPECT_EQ("request 32 flags 1 by " + currentUser(), seen[1]);
}

// One scripted answer serves three runs. The -R listing is expected in name order, but -a keeps
// the order in which the machines were sent, so node1 comes first there. The lower-case
// consumablecpus in the configuration still matches ConsumableCpus, which therefore gets no
// asterisk, while licX does.
TEST_F(MachineStatusCommandTest, ResourceAdapterAndModuleListings) {
  ScriptedQueryDaemon cm;
  configure(cm.port(), "SCHEDULE_BY_RESOURCES = consumablecpus\n");
  cm.answer(18, {&set_->cluster()});
  // The name is 35 characters long and the -R column holds 30. A machine that is down needs room
  // for its mark, so the first 28 characters are kept and "-#" is added. The -a listing prints the
  // name in full.
  QvMachine* down = machine("a-machine-name-of-thirty-five-chars", "x86_64", "Linux", 0, 0, "Down", 0, 0);
  string error;
  down->setResourceStatement("ConsumableCpus(2)", error);
  cm.answer(32, {fullMachine(made_), down});
  {
    RunResult r = scratch_.run("qvstatus", {"-R"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "Machine                        Consumable Resource(Available, Total)\n"
        "------------------------------ -------------------------------------------------\n"
        "a-machine-name-of-thirty-fiv-# ConsumableCpus(2,2)\n"
        "node1                          ConsumableCpus(3,4) licX*(2,2)\n"
        "\n"
        "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"
        "Qorva_startd daemons of machines with \"#\" appended to their names are down.\n",
        r.out);
  }
  {
    RunResult r = scratch_.run("qvstatus", {"-a"});
    EXPECT_EQ(0, r.status) << r.err;
    const std::string sep = "===============================================================================\n";
    // A machine without adapters still gets its separator, its name and the empty line.
    EXPECT_EQ(sep + "node1\neth0(ethernet)\n\n" + sep + "a-machine-name-of-thirty-five-chars\n\n", r.out);
  }
  {
    // No machine has MCM affinity.
    RunResult r = scratch_.run("qvstatus", {"-M"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("qvstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n", r.out);
  }
}

// When no machine has a resource, a single message with status 0 replaces the table, headings
// included.
TEST_F(MachineStatusCommandTest, ResourceListingOfMachinesWithoutResources) {
  ScriptedQueryDaemon cm;
  configure(cm.port());
  cm.answer(18, {&set_->cluster()});
  cm.answer(32, {machine("node2", "x86_64", "Linux", 0, 0, "Idle", 0, 0)});
  RunResult r = scratch_.run("qvstatus", {"-R"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("qvstatus: No machine in the list of specified machine(s) is configured to use consumable resources.\n",
            r.out);
}

// -C asks the schedds for the multicluster set-up: without a host list the local machine's
// schedd, with one every host in turn; a schedd that cannot be asked gives 2512-302 and status
// 1, and one of another cluster is passed over.
TEST_F(MachineStatusCommandTest, ClusterInformationFromTheSchedds) {
  // One claimed port for both addresses: one bind(0) gives may be in use on 127.0.0.2.
  const int shared = command_test::unusedPort();
  // The configuration has one schedd port for all hosts, so both daemons must share the number and
  // differ only in their loopback address.
  ScriptedQueryDaemon schedd("127.0.0.1", shared), second("127.0.0.2", shared);
  // The rest of the test relies on both daemons having got the port asked for. If one got another,
  // later failures would look like errors of the command.
  ASSERT_EQ(shared, schedd.port());
  ASSERT_EQ(shared, second.port());
  // The central manager's port is unused on purpose of the check: -C has to work through the
  // schedds alone.
  scratch_.writeConfig(command_test::unusedPort(), schedd.port(), currentUser(), "MULTICLUSTER = true\n");
  const std::string admin =
      "127.0.0.1: type = machine\n    schedd_host = true\n"
      "home: type = cluster\n    local = true\n    inbound_hosts = 127.0.0.1\n"
      "    outbound_hosts = 127.0.0.1\n"
      "c1: type = cluster\n    inbound_hosts = 127.0.0.2\n";
  scratch_.write("admin", admin);
  // Makes a record with one "test" reference that belongs to the caller. Fields not set here keep
  // their defaults, and an unset secure port is still listed, as 0.
  auto record = [](const char* name, int local, int port, std::vector<string> inbound) {
    auto* r = new QvMClusterRecord;
    r->get_ref("test");
    r->name = name;
    r->local = local;
    r->inboundScheddPort = port;
    r->inboundHosts = std::move(inbound);
    return r;
  };
  QvMClusterRecord* home = record("home", 1, 9605, {string("127.0.0.1")});
  QvMClusterRecord* c1 = record("c1", 0, 9606, {string("a"), string("b")});
  // Only c1 gets a cipher list. The expected text of home has no ssl_cipher_list line, so an empty
  // value is left out and not printed blank.
  c1->sslCipherList = "HIGH";
  schedd.answerMCluster({home, c1});
  second.answerMCluster({c1});
  // The test's own references end here, before the first run, so home and c1 must not be used
  // below this point.
  home->rel_ref("test");
  c1->rel_ref("test");
  const std::string homeText =
      "home: type = cluster\n\tLocal = True\n\tinbound_schedd_port = 9605\n\tsecure_schedd_port = 0\n"
      "\tinbound_hosts = 127.0.0.1\n\n";
  const std::string c1Text =
      "c1: type = cluster\n\tLocal = False\n\tinbound_schedd_port = 9606\n\tsecure_schedd_port = 0\n"
      "\tssl_cipher_list = HIGH\n\tinbound_hosts = a b\n\n";
  {
    RunResult r = scratch_.run("qvstatus", {"-C"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("qvstatus: Sending request to Schedd \"127.0.0.1\" in cluster \"home\"\n\n" + homeText + c1Text, r.out);
  }
  {
    // The first host has no schedd listening; both others answer, in order.
    RunResult r = scratch_.run("qvstatus", {"-C", "127.0.0.3", "127.0.0.2", "127.0.0.1"});
    // One host that can't be asked is enough for status 1, although the two after it are still
    // asked and listed in full.
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ(
        "qvstatus: Sending request to Schedd \"127.0.0.3\" in cluster \"home\"\n\n"
        "qvstatus: 2512-302 Unable to retrieve multicluster information from Schedd \"127.0.0.3\" in cluster "
        "\"home\".\n"
        "qvstatus: Sending request to Schedd \"127.0.0.2\" in cluster \"home\"\n\n" +
            c1Text + "qvstatus: Sending request to Schedd \"127.0.0.1\" in cluster \"home\"\n\n" + homeText + c1Text,
        r.out);
  }
  {
    // Asked for c1, the request goes through this cluster's schedd; c1's schedd on 127.0.0.2
    // answers for c1, while 127.0.0.1 answers for home and is passed over.
    ClusterRelayPeer relay({{"c1", shared}});
    // The relay's port takes the place of the schedd's, so the request for c1 first reaches the
    // relay. The relay knows c1 by the shared port, on which both daemons listen, and the host
    // named on the command line decides which of them answers.
    scratch_.writeConfig(command_test::unusedPort(), relay.port(), currentUser(), "MULTICLUSTER = true\n");
    scratch_.write("admin", admin);
    RunResult r = scratch_.run("qvstatus", {"-X", "c1", "-C", "127.0.0.2", "127.0.0.1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "=================== Cluster c1 ====================================\n\n"
        "qvstatus: Sending request to Schedd \"127.0.0.2\" in cluster \"c1\"\n\n" +
            c1Text +
            "qvstatus: Sending request to Schedd \"127.0.0.1\" in cluster \"c1\"\n\n"
            "qvstatus: The requested schedd \"127.0.0.1\" is in cluster \"home\" not in cluster \"c1\".\n\n",
        r.out);
    // One relayed request for each host. The schedd that belongs to home is reported and skipped,
    // and this doesn't raise the status.
    EXPECT_EQ(2u, relay.requests());
  }
  // This daemon was asked directly in the first two runs and through the relay in the third. The
  // request must read the same either way, with the same user.
  for (const std::string& seen : schedd.requests()) EXPECT_EQ("request 141 flags 1 by " + currentUser(), seen);
}

// Covers -f with narrow columns. machine() sets no swap space, so FreeVMemory is 0, and the load
// 250.5 still fits its 8-character column as 250.50. The state "Drain" is shortened to "Drning".
// The rows come out by name, although node2 was sent first.
TEST_F(MachineStatusCommandTest, FormattedListingOfTheChosenCategoriesAndTheSummary) {
  ScriptedQueryDaemon cm;
  configure(cm.port());
  cm.answer(18, {&set_->cluster()});
  cm.answer(32, {machine("node2", "x86_64", "Linux", 4, 1, "Drain", 0.25, 30),
                 machine("node1", "x86_64", "Linux", 12000, 2, "Busy", 250.5, -3)});
  // Without a large value anywhere the columns stay narrow.
  RunResult r = scratch_.run("qvstatus", {"-f", "%n", "%sts", "%l", "%v"});
  EXPECT_EQ(0, r.status) << r.err;
  // Position 0 pins the start of the output, up to the first line of the summary. The summary's
  // later lines are checked separately.
  EXPECT_EQ(0u, r.out.find("Name                      Startd   LdAvg   FreeVMemory \n"
                           "node1                     Busy     250.50  0           \n"
                           "node2                     Drning   0.25    0           \n"
                           "\n"
                           "x86_64/Linux"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("The Central Manager is defined on 127.0.0.1\n")) << r.out;
  // With a host list the summary is left out.
  r = scratch_.run("qvstatus", {"-f", "%n", "%sts", "-h", "node1"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Central Manager")) << r.out;
}

TEST_F(MachineStatusCommandTest, RawListingHasFullStatesAndNoTrailingSeparator) {
  ScriptedQueryDaemon cm;
  configure(cm.port());
  cm.answer(18, {&set_->cluster()});
  cm.answer(32, {machine("node2", "x86_64", "Linux", 4, 1, "Drain", 0.25, 30),
                 machine("node1", "x86_64", "Linux", 12000, 2, "Busy", 1234.5, -3)});
  RunResult r = scratch_.run("qvstatus", {"-r", "%n", "%sts", "%l", "%inq"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("node1!Busy!1.23e+03!12000\nnode2!Draining!0.25!4\n", r.out);
}

// The widths belong to the listing, not to the row: node2 has small values and still gets the wide
// columns because of node1. LdAvg grows from 8 to 12 characters and FreeVMemory from 12 to 20.
TEST_F(MachineStatusCommandTest, WideColumnsFollowTheLargestValueOfAnyMachine) {
  ScriptedQueryDaemon cm;
  configure(cm.port());
  cm.answer(18, {&set_->cluster()});
  QvMachine* big = machine("node1", "x86_64", "Linux", 0, 0, "Idle", 1234.5, 0);
  // 2147483648 is one more than a signed 32-bit integer can hold, so it comes out right only if
  // the value stays 64 bits wide from the setter through the answer to the listing.
  big->set_swap_space(2147483648LL);
  QvMachine* small = machine("node2", "x86_64", "Linux", 0, 0, "Idle", 0.5, 0);
  small->set_swap_space(3145728);
  cm.answer(32, {big, small});
  RunResult r = scratch_.run("qvstatus", {"-f", "%n", "%l", "%v", "-h", "node1", "node2"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "Name                      LdAvg       FreeVMemory         \n"
      "node1                     1.23e+03    2147483648          \n"
      "node2                     0.50        3145728             \n",
      r.out);
}

// Categories are checked before any daemon is needed. Their names are case sensitive: %n is known
// and %N is not. An option with no category at all counts as invalid, for -r just as for -f.
TEST_F(MachineStatusCommandTest, CategoryErrorsPrintTheUsage) {
  const std::string e293 =
      "qvstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
  const std::string e296 =
      "qvstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-f", "%n", "%n"}, e293 + kUsage},
      {{"-f", "%n", "%nope"}, e296 + kUsage},
      {{"-r", "%N"}, e296 + kUsage},
      {{"-r"}, e296 + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), currentUser());
    RunResult r = scratch_.run("qvstatus", c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
  }
}

// Two checks are made in a fixed order. A record marked active still gets 2512-305 while the
// configuration doesn't enable Gridframe, and 2512-306 appears only once it does. Both messages
// end with status 0.
TEST_F(MachineStatusCommandTest, GridframeListingsNeedGridframeSupportAndItsSystem) {
  struct Case {
    const char* config;
    bool active;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"", true, {"-b"}, "qvstatus: 2512-305 Support for Gridframe is not enabled.\n"},
      {"", true, {"-B", "all"}, "qvstatus: 2512-305 Support for Gridframe is not enabled.\n"},
      {"GRIDFRAME_ENABLE = true\n", false, {"-P", "all"}, "qvstatus: 2512-306 The Gridframe system is not active.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    ScriptedQueryDaemon cm;
    configure(cm.port(), c.config);
    // This has to follow configure(), which has just replaced set_ and its record, and it comes
    // before the record is handed to the daemon.
    set_->cluster().set_gridframe_active(c.active);
    cm.answer(18, {&set_->cluster()});
    RunResult r = scratch_.run("qvstatus", c.args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
    // The pass ends at the gate: no machine is asked for.
    EXPECT_EQ(1u, cm.requests().size());
  }
}

// A cluster record built from a configuration that enables Gridframe, with no bridge
// connected, reads as not active: each Gridframe listing stops at 2512-306 with status 0.
TEST_F(MachineStatusCommandTest, GridframeEnabledWithoutABridgeIsNotActive) {
  const std::vector<std::vector<std::string>> listings = {{"-b"}, {"-b", "-l"}, {"-B", "all"}, {"-P", "all"}};
  for (const std::vector<std::string>& args : listings) {
    SCOPED_TRACE(args[0]);
    ScriptedQueryDaemon cm;
    configure(cm.port(), "GRIDFRAME_ENABLE = true\n");
    // Rules out the other gate: without the setting, the command would stop at 2512-305 and the
    // case would test something else.
    ASSERT_TRUE(set_->cluster().gridframe_enabled());
    cm.answer(18, {&set_->cluster()});
    RunResult r = scratch_.run("qvstatus", args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("qvstatus: 2512-306 The Gridframe system is not active.\n", r.out);
    EXPECT_EQ(1u, cm.requests().size());
  }
}

// The listing is in name order, while the available amounts follow the order of
// FLOATING_RESOURCES. For licB(20) licA(10) with {5, 10}, licB has 5 of 20 and licA 10 of 10, and
// licA is printed first. Names in SCHEDULE_BY_RESOURCES match in any case, so LICA covers licA.
TEST_F(MachineStatusCommandTest, FloatingResourcesOfTheClusterRecord) {
  struct Case {
    std::string config;
    std::vector<int64_t> available;
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {"FLOATING_RESOURCES = licB(20) licA(10)\nSCHEDULE_BY_RESOURCES = LICA licb\n",
       {5, 10},
       {"-F"},
       "Floating Resource              Available     Total          \n"
       "------------------------------ ------------- ---------------\n"
       "licA                           10            10           \n"
       "licB                           5             20           \n",
       0},
      // Not in SCHEDULE_BY_RESOURCES: marked, with the note after an empty line; a long
      // unlisted name keeps 28 characters and "-*".
      {"FLOATING_RESOURCES = licA(10) a_very_long_floating_resource_name(3)\nSCHEDULE_BY_RESOURCES = licB\n",
       {},
       {"-F"},
       "Floating Resource              Available     Total          \n"
       "------------------------------ ------------- ---------------\n"
       "a_very_long_floating_resourc-* 3             3            \n"
       "licA*                          10            10           \n"
       "\n"
       "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n",
       0},
      // One total above 10^13 widens the whole listing.
      {"FLOATING_RESOURCES = big(20000000000000) licA(10)\nSCHEDULE_BY_RESOURCES = big licA\n",
       {},
       {"-F"},
       "Floating Resource              Available            Total                \n"
       "------------------------------ -------------------- ---------------------\n"
       "big                            20000000000000       20000000000000      \n"
       "licA                           10                   10                  \n",
       0},
      {"", {}, {"-F"}, "qvstatus: No floating consumable resource is defined in this Qorvane cluster.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ScriptedQueryDaemon cm;
    configure(cm.port(), c.config);
    // An empty list means that nothing is in use. The record is left as loaded, and each resource
    // then lists its total as available, as in licA 10 and 10.
    if (!c.available.empty()) set_->cluster().set_floating_available(c.available);
    cm.answer(18, {&set_->cluster()});
    RunResult r = scratch_.run("qvstatus", c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(1u, cm.requests().size());  // the cluster record only
  }
  // A host list is refused once the cluster record has been fetched, with the usage and status 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-F", "-h", "h1"}, std::vector<std::string>{"-F", "-h", "h1", "h2"}}) {
    SCOPED_TRACE(args.size());
    ScriptedQueryDaemon cm;
    configure(cm.port(), "FLOATING_RESOURCES = licA(10)\nSCHEDULE_BY_RESOURCES = licA\n");
    cm.answer(18, {&set_->cluster()});
    RunResult r = scratch_.run("qvstatus", args);
    EXPECT_EQ(1, r.status) << r.err;
    // The option table lets -F and -h pass together, since the list of -h holds only -b, -B and
    // -P. The refusal comes from the listing itself. Only the start is compared, as the usage
    // follows.
    EXPECT_EQ(0u, r.out.find("qvstatus: 2512-299 If -F option is specified then a host list can not be specified.\n"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("licA")) << r.out;
    EXPECT_EQ(1u, cm.requests().size());
  }
}

// -v and -H succeed with no daemon listening on either port. Only fragments of their text are
// checked, so other lines of the help can change without touching this test.
TEST_F(MachineStatusCommandTest, FrameOfTheCommand) {
  scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), currentUser());
  RunResult r = scratch_.run("qvstatus", {"-v"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("  2006/06/27  SLES  9.0  131\n")) << r.out;
  r = scratch_.run("qvstatus", {"-H"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos,
            r.out.find("\n                Options:\n\n                -?  Provides a short usage message.\n"));
  EXPECT_NE(std::string::npos, r.out.find("                %n     Machine Name\n"));
  // The last argument names another configuration file, one that doesn't exist. The command must
  // give up at once with status 1.
  r = scratch_.run("qvstatus", {}, "", scratch_.path("missing_config"));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("qvstatus: 2512-023 Could not obtain configuration data.\n", r.out);
  // The two bytes are the UTF-8 form of a single non-ASCII letter. A host name with such a letter
  // is refused, and the test fixes only the status, not the message.
  r = scratch_.run("qvstatus", {"n\xc3\xa9"});
  EXPECT_EQ(1, r.status);
}

TEST_F(MachineStatusCommandTest, TheActiveCentralManagerIsNeverAbsent) {
  ScriptedQueryDaemon cm;
  configure(cm.port());
  cm.answer(18, {&set_->cluster()});
  // Every listed machine but the central manager's own answers.
  cm.answer(32, {machine("node1", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1),
                 machine("node2", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1),
                 machine("gone", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1)});
  RunResult r = scratch_.run("qvstatus", {});
  EXPECT_EQ(0, r.status);
  const std::string tail =
      "x86_64/Linux                3 machines      3  jobs      0  running\n"
      "Total Machines              3 machines      3  jobs      0  running\n"
      "\n"
      "The Central Manager is defined on 127.0.0.1\n"
      "\n"
      "The BACKFILL scheduler is in use\n"
      "\n"
      "The following machine is marked SUBMIT_ONLY\n"
      "submitter\n"
      "\n"
      "All machines on the machine_list are present.\n";
  // The subtraction below is unsigned. If the output were shorter than the tail, it would wrap and
  // substr would throw, so the length is checked first and the output is shown.
  ASSERT_GT(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
}

// The summary names the scheduler in use.
TEST_F(MachineStatusCommandTest, TheSchedulerLineNamesTheSchedulerInUse) {
  // The empty setting keeps the BACKFILL line that configure() writes. The other settings come
  // after that line in the same file and take over.
  const struct {
    const char* setting;
    const char* line;
  } cases[] = {
      {"", "The BACKFILL scheduler is in use\n\n"},
      {"SCHEDULER_TYPE = GANG\n", "The GANG scheduler is in use\n\n"},
      {"SCHEDULER_TYPE = API\n", "The API scheduler is in use\n\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setting);
    ScriptedQueryDaemon cm;
    configure(cm.port(), k.setting);
    cm.answer(18, {&set_->cluster()});
    cm.answer(32, {machine("node1", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1)});
    RunResult r = scratch_.run("qvstatus", {});
    // The two lines are searched as one string, so the scheduler line must follow directly after
    // the central manager's.
    EXPECT_NE(std::string::npos, r.out.find(std::string("The Central Manager is defined on 127.0.0.1\n\n") + k.line))
        << r.out;
  }
}

// What the summary says of the central manager and the negotiator comes from the cluster
// record: its negotiator interval, and the central manager it names as serving (none named:
// the one asked). The serving one is never absent; the defined one is when it is not serving
// and did not answer.
TEST_F(MachineStatusCommandTest, TheRecordSaysWhoServesAndWhetherCyclesAreTimed) {
  // The pieces are put together in the order of the summary: who serves, the interval note, the
  // submit-only machines, then the absent ones. An alternate replaces the whole first piece, so
  // the scheduler line disappears with it.
  const std::string defined =
      "The Central Manager is defined on 127.0.0.1\n"
      "\n"
      "The BACKFILL scheduler is in use\n"
      "\n";
  const std::string alternate =
      "The Central Manager is defined on 127.0.0.1, but is unusable\n"
      "Alternate Central Manager is serving from alt.example\n"
      "\n";
  // Expected for an interval of 0 and for -5, but not for 1 or for a configuration without the
  // setting.
  const std::string disabled = "Negotiator interval has been disabled.\n";
  const std::string submitOnly = "The following machine is marked SUBMIT_ONLY\nsubmitter\n\n";
  const std::string altAbsent = "The following machine is absent\nalt.example\n\n";
  struct Case {
    const char* what;
    std::string interval;  // the NEGOTIATOR_INTERVAL line, "" for none
    std::string active;    // the central manager the record names
    std::string want;      // the summary after the totals' empty line
  } cases[] = {
      {"the built-in interval, none named", "", "", defined + submitOnly + altAbsent},
      {"interval 0", "NEGOTIATOR_INTERVAL = 0\n", "", defined + disabled + submitOnly + altAbsent},
      {"a negative interval", "NEGOTIATOR_INTERVAL = -5\n", "127.0.0.1", defined + disabled + submitOnly + altAbsent},
      {"interval 1", "NEGOTIATOR_INTERVAL = 1\n", "127.0.0.1", defined + submitOnly + altAbsent},
      {"an alternate serves", "NEGOTIATOR_INTERVAL = 0\n", "alt.example",
       alternate + disabled + submitOnly + "The following machine is absent\n127.0.0.1\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedQueryDaemon cm;
    // The extra stanza puts alt.example on the machine list. Without it, the summary could not
    // report it as absent when it is not serving.
    configure(cm.port(), c.interval, "alt.example: type = machine\n");
    set_->cluster().set_active_central_manager(c.active.c_str());
    cm.answer(18, {&set_->cluster()});
    // Every listed machine answers but the two central managers.
    cm.answer(32, {machine("node1", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1),
                   machine("node2", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1),
                   machine("gone", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1)});
    RunResult r = scratch_.run("qvstatus", {});
    EXPECT_EQ(0, r.status) << r.err;
    const std::string totals = "Total Machines              3 machines      3  jobs      0  running\n\n";
    size_t at = r.out.find(totals);
    ASSERT_NE(std::string::npos, at) << r.out;
    // Compares everything from the totals to the end of the output, so an extra line after the
    // last expected one fails too.
    EXPECT_EQ(c.want, r.out.substr(at + totals.size()));
  }
}

// A machine-list name the configuration here does not know is left out of the summary (with
// -D a line says so); the central manager's list is not taken for this cluster's machines.
TEST_F(MachineStatusCommandTest, MachineListNamesUnknownHereAreLeftOut) {
  // Held by pointer so that the daemon can be destroyed before the configuration whose record it
  // answers with. A plain local would live until the end of the test, after that release.
  auto cm = std::make_unique<ScriptedQueryDaemon>();
  // The central manager's record knows "ghost"; the configuration the command reads does not.
  configure(cm->port(), "", "ghost: type = machine\n");
  // Takes over the first set, together with its reference. With set_ null, the next configure()
  // leaves it alone and loads a second set from files that lack ghost. Both calls pass the same
  // port, so the command still asks this daemon.
  ConfigSet* cmSide = set_;
  set_ = nullptr;
  configure(cm->port());
  cm->answer(18, {&cmSide->cluster()});
  cm->answer(32, {machine("node1", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1),
                  machine("node2", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1),
                  machine("gone", "x86_64", "Linux", 1, 0, "Idle", 0.0, 1)});
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "-D" : "no -D");
    RunResult r = scratch_.run("qvstatus", debug ? std::vector<std::string>{"-D"} : std::vector<std::string>{});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("absent")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("All machines on the machine_list are present.\n")) << r.out;
    // Checks both directions: the line must be there with -D and must be missing without it.
    EXPECT_EQ(debug, r.out.find("Cannot locate machine ghost in configuration file.\n") != std::string::npos) << r.out;
  }
  cm.reset();  // it holds a reference to the record, which lives as long as its configuration
  // TearDown() knows only the second set, so the first one is released by hand.
  cmSide->rel_ref("test");
}

TEST_F(MachineStatusCommandTest, NoCentralManagerConfigured) {
  scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), currentUser());
  std::ifstream in(scratch_.path("Qorva_config"));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cfg = ss.str();
  // The removed line is 33 characters long, newline included: 20 for the name, 3 for " = ", 9 for
  // the address and 1 for the newline. If the text were not found, find() would return npos and
  // replace() would throw, so the test can't go on with the line still in place.
  cfg.replace(cfg.find("CENTRAL_MANAGER_LIST = 127.0.0.1\n"), 33, "");
  scratch_.write("Qorva_config", cfg);
  RunResult r = scratch_.run("qvstatus", {});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("qvstatus: 2512-294 The central manager is not defined in the Qorvane administration file.\n", r.out)
      << r.err;
}

// A multicluster of three: home (this one), and c1 and c2 with central managers of their own,
// reached through this cluster's schedd (relay_). Each central manager answers with the same
// cluster record (the machine list of four).
class MachineStatusClustersTest : public MachineStatusCommandTest {
 protected:
  // extraConfig: further lines of the configuration (and of the record the daemons answer with).
  void configureClusters(const std::string& extraConfig = "") {
    // Loads set_, the record that the daemons answer with. This also writes a Qorva_config without
    // the relay and without MULTICLUSTER, so the writeConfig() call below must come later: its
    // file is the one the command reads.
    configure(home().port(), extraConfig);
    relay_ = std::make_unique<ClusterRelayPeer>(std::map<std::string, int>{{"c1", c1().port()}, {"c2", c2().port()}});
    scratch_.writeConfig(home().port(), relay_->port(), currentUser(),
                         "SCHEDULER_TYPE = BACKFILL\nMULTICLUSTER = true\n" + extraConfig);
    std::string admin =
        "127.0.0.1: type = machine\n    schedd_host = true\n"
        "node1: type = machine\nnode2: type = machine\ngone: type = machine\n"
        "submitter: type = machine\n    submit_only = true\n"
        "home: type = cluster\n    local = true\n    inbound_hosts = 127.0.0.1\n    outbound_hosts = 127.0.0.1\n";
    // Names under .invalid are reserved and don't resolve, so the command can't reach these
    // clusters by host name. What c1 and c2 receive has come through the relay, which picks the
    // port by cluster name.
    for (const char* name : {"c1", "c2"})
      admin += std::string(name) + ": type = cluster\n    inbound_hosts = " + name +
               ".invalid\n    outbound_hosts = " + name + ".invalid\n";
    scratch_.write("admin", admin);
  }
  // The heading printed for each cluster named with -X. It stands before error messages as well as
  // before listings.
  static std::string banner(const std::string& cluster) {
    return "=================== Cluster " + cluster + " ====================================\n\n";
  }
  // The summary of a pass in which node1 and node2 answered.
  static std::string summary(const std::string& cluster, int jobs) {
    // The text takes two lines of 68 characters when jobs fits in five digits, well inside the
    // buffer. The running count is fixed at 1, so callers must answer with one running step in
    // all, and jobs must be the sum of their InQ values, such as 10000 + 0.
    char totals[200];
    snprintf(totals, sizeof totals,
             "x86_64/Linux                2 machines  %5d  jobs      1  running\n"
             "Total Machines              2 machines  %5d  jobs      1  running\n",
             jobs, jobs);
    return std::string(totals) +
           "\n"
           "The Central Manager is defined on 127.0.0.1\n"
           "\n"
           "The BACKFILL scheduler is in use\n"
           "\n"
           "Cluster name is " +
           cluster +
           "\n"
           "\n" +
           // A remote cluster's submit-only machines come with its record, this cluster's
           // from the configuration here.
           "The following machine is marked SUBMIT_ONLY\nsubmitter\n\n"
           "The following machine is absent\ngone\n\n";
  }

  // The daemons hold references to the cluster record: they go before the configuration.
  void TearDown() override {
    // Leaving this to the members' destructors would be too late, since they run after TearDown().
    // The base version has to come last because it releases set_, whose record the daemons were
    // given.
    relay_.reset();
    home_.reset();
    c1_.reset();
    c2_.reset();
    if (remote_ != nullptr) remote_->rel_ref("test");
    MachineStatusCommandTest::TearDown();
  }

  ScriptedQueryDaemon& home() { return *home_; }
  ScriptedQueryDaemon& c1() { return *c1_; }
  ScriptedQueryDaemon& c2() { return *c2_; }
  // The daemons start with the fixture, because configureClusters() needs their ports. The
  // accessors above dereference these pointers, so they can't be used once TearDown() has run.
  std::unique_ptr<ScriptedQueryDaemon> home_ = std::make_unique<ScriptedQueryDaemon>();
  std::unique_ptr<ScriptedQueryDaemon> c1_ = std::make_unique<ScriptedQueryDaemon>();
  std::unique_ptr<ScriptedQueryDaemon> c2_ = std::make_unique<ScriptedQueryDaemon>();
  ConfigSet* remote_ = nullptr;  // a remote cluster's own configuration, when a case needs one
  // Null until configureClusters() runs, as the relay is built from the ports of c1 and c2.
  std::unique_ptr<ClusterRelayPeer> relay_;
};

TEST_F(MachineStatusClustersTest, EachClusterIsListedFromItsOwnCentralManager) {
  configureClusters();
  c1().answer(18, {&set_->cluster()});
  c1().answer(32, {machine("node1", "x86_64", "Linux", 10000, 1, "Busy", 1.0, 5),
                   machine("node2", "x86_64", "Linux", 0, 0, "Idle", 0.0, 5)});
  c2().answer(18, {&set_->cluster()});
  c2().answer(32, {machine("node1", "x86_64", "Linux", 3, 1, "Busy", 1.0, 5),
                   machine("node2", "x86_64", "Linux", 0, 0, "Idle", 0.0, 5)});
  RunResult r = scratch_.run("qvstatus", {"-X", "c1", "c2"});
  EXPECT_EQ(0, r.status) << r.err;
  // 10000 jobs in c1 switch the layout to wide for c1 and for every later cluster.
  const std::string wide = "Name                      Schedd    InQ    Act Startd    Run LdAvg Idle Arch      OpSys\n";
  EXPECT_EQ(banner("c1") + wide +
                "node1                     Avail   10000      1 Busy        1 1.00     5 x86_64    Linux    \n"
                "node2                     Avail       0      0 Idle        0 0.00     5 x86_64    Linux    \n"
                "\n" +
                summary("c1", 10000) + banner("c2") + wide +
                "node1                     Avail       3      1 Busy        1 1.00     5 x86_64    Linux    \n"
                "node2                     Avail       0      0 Idle        0 0.00     5 x86_64    Linux    \n"
                "\n" +
                summary("c2", 3),
            r.out);
  // Each cluster gets its own pair of queries, one for the record and one for the machines, and
  // the local central manager is not asked at all.
  EXPECT_EQ(2u, c1().requests().size());
  EXPECT_EQ(2u, c2().requests().size());
  EXPECT_TRUE(home().requests().empty());

  // Without -X the local cluster is listed under its multicluster name.
  home().answer(18, {&set_->cluster()});
  home().answer(32, {machine("node1", "x86_64", "Linux", 3, 1, "Busy", 1.0, 5),
                     machine("node2", "x86_64", "Linux", 0, 0, "Idle", 0.0, 5)});
  // QV_CLUSTER_LIST is set in the command's environment, yet the listing is that of home. Unlike
  // -X, the variable doesn't redirect this command.
  r = scratch_.run("qvstatus", {}, "", "", {"QV_CLUSTER_LIST=c1"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string tail = "\n" + summary("home", 3);
  ASSERT_GT(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
  // The counts add up over both runs, so an unchanged 2 shows that the second run sent nothing to
  // c1.
  EXPECT_EQ(2u, c1().requests().size());
}

// A remote cluster's submit-only machines are those of its record: here node2, which this
// configuration does not mark.
TEST_F(MachineStatusClustersTest, ARemoteClustersSubmitOnlyMachinesComeWithItsRecord) {
  configureClusters();
  ConfigTestFiles files;
  // node2 is submit-only here but an ordinary machine in the local configuration, and submitter
  // exists only locally. The summary must name node2 and not submitter, and must not call node2
  // absent although it doesn't answer.
  std::string admin = files.write("admin", "node1: type = machine\nnode2: type = machine\n    submit_only = true\n");
  std::string cfg = files.write("Qorva_config", "ADMIN_FILE = " + admin + "\nCENTRAL_MANAGER_LIST = 127.0.0.1\n");
  remote_ = new ConfigSet();
  remote_->get_ref("test");
  ASSERT_EQ(0, remote_->load(cfg.c_str()));
  c1().answer(18, {&remote_->cluster()});
  c1().answer(32, {machine("node1", "x86_64", "Linux", 0, 0, "Idle", 0.0, 5)});
  RunResult r = scratch_.run("qvstatus", {"-X", "c1"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string tail =
      "Cluster name is c1\n"
      "\n"
      "The following machine is marked SUBMIT_ONLY\n"
      "node2\n"
      "\n"
      "All machines on the machine_list are present.\n";
  ASSERT_GT(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
}

TEST_F(MachineStatusClustersTest, AClusterWithoutRecordIsPassedOver) {
  configureClusters();
  c1().answer(18, {});  // no cluster record
  c2().answer(18, {&set_->cluster()});
  c2().answer(32, {});
  RunResult r = scratch_.run("qvstatus", {"-X", "c1", "c2"});
  // The failure in c1 sets the status for the whole run, even though c2 is then handled without
  // error.
  EXPECT_EQ(1, r.status);
  // With -X the error names the cluster and has the number 2512-304. Without it, the same failure
  // names the host, under 2512-301.
  EXPECT_EQ(banner("c1") +
                "qvstatus: 2512-304 An error occurred while receiving data from the Qorva_negotiator daemon in cluster "
                "c1.\n" +
                banner("c2") + "qvstatus: There is currently no machine status to report.\n",
            r.out);
  EXPECT_EQ(1u, c1().requests().size());
  EXPECT_EQ(2u, c2().requests().size());
}

// Two records where one is expected are treated more strictly than none. The run ends in c1, and
// c2 gets neither a heading nor a request, although its answers are ready.
TEST_F(MachineStatusClustersTest, AWrongRecordCountEndsTheRun) {
  configureClusters();
  c1().answer(18, {&set_->cluster(), &set_->cluster()});
  c2().answer(18, {&set_->cluster()});
  c2().answer(32, {});
  RunResult r = scratch_.run("qvstatus", {"-X", "c1", "c2"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(banner("c1") +
                "qvstatus: 2512-300 Program encountered an error while processing data received from the central "
                "manager.\n",
            r.out);
  EXPECT_EQ(1u, c1().requests().size());
  EXPECT_TRUE(c2().requests().empty());
}

// With -X each pass asks its own cluster's central manager for the Gridframe machine, with the
// names of -B as given once (the query kept for the run is asked afresh every pass).
TEST_F(MachineStatusClustersTest, EachClustersGridframeMachineIsListed) {
  configureClusters("GRIDFRAME_ENABLE = true\n");
  // Both clusters answer with this one record, so it must be active before the loop hands it out.
  // Otherwise each pass would stop at 2512-306.
  set_->cluster().set_gridframe_active(true);
  std::vector<GfMachine*> machines;
  for (auto [cm, partition] : {std::pair{&c1(), "C1P"}, {&c2(), "C2P"}}) {
    auto* m = new GfMachine;
    m->get_ref("test");
    auto* bp = new GfBP;
    // Only these fields are set. The state UP, the location (0,0,0) and the False in the expected
    // listing come from the defaults of GfBP.
    bp->id = "R000";
    bp->partId = partition;
    bp->partState = GF_PARTITION_BUSY;
    ContextList<GfBP>::cursor_t c = nullptr;
    // The list takes the base partition over, so the test releases only the machine.
    m->bps.insert_last(bp, c);
    cm->answer(18, {&set_->cluster()});
    cm->answerGridframe(m);
    machines.push_back(m);
  }
  RunResult r = scratch_.run("qvstatus", {"-X", "c1", "c2", "-B", "R000"});
  // The references are kept until the run is over, because the daemons answer with these machines
  // while it lasts.
  for (GfMachine* m : machines) m->rel_ref("test");
  EXPECT_EQ(0, r.status) << r.err;
  // The two listings differ only in the partition name, which shows whose central manager each one
  // came from.
  auto listing = [](const std::string& partition) {
    return "Base Partition Id: R000\n  Base Partition State: UP\n  Location: (0,0,0)\n  Sub Divided Busy: False\n"
           "  PartitionState=BUSY Partition=" +
           partition + "\n\n";
  };
  EXPECT_EQ(banner("c1") + listing("C1P") + banner("c2") + listing("C2P"), r.out);
  for (ScriptedQueryDaemon* cm : {&c1(), &c2()}) {
    std::vector<std::string> seen = cm->requests();
    ASSERT_EQ(2u, seen.size());
    // The same text for both daemons shows that the second pass asks for R000 just once. Names
    // left over from the first pass would appear inside the brackets.
    EXPECT_EQ("request 150 flags 1 option 16384 bps [R000] by " + currentUser(), seen[1]);
  }
  EXPECT_TRUE(home().requests().empty());
}

}  // namespace
