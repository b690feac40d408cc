/*
 * Pins the text formats exchanged with Slurm: the slurm.conf that is written, and the answers of
 * sbatch, sinfo, squeue, the version option and the completion file that are read back. Each test
 * hands fixed strings to the free functions, so no daemon is started and no test depends on
 * another. The configuration tests read the generated text back through a small key and value
 * reader; the others walk tables of input and expected result. Empty input is part of each parsing
 * test, and its expected answer differs: -1 for a job id, zero for counts, an empty string for a
 * state or version.
 */
#include "bench/SlurmPeer.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace bench {
namespace {

// slurm.conf as key -> the rest of the line; a key given twice is a fault of the writer.
std::map<std::string, std::string> confKeys(const std::string& text, std::string* twice) {
  // Keys are compared exactly, case included. When a key comes again the later line replaces the
  // earlier value, and twice keeps the last such key; it is left untouched when nothing repeats,
  // so the caller must pass it in empty. NodeName and PartitionName may repeat without being
  // reported.
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign splits the line, because a node line carries more of them:
    // "NodeName=qvbench0 NodeHostname=localhost" gives the key NodeName and the value "qvbench0
    // NodeHostname=localhost". A line with no equals sign becomes a key as a whole, with an empty
    // value.
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq);
    if (keys.count(key) && key != "NodeName" && key != "PartitionName") *twice = key;
    keys[key] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return keys;
}

TEST(SlurmConf, OneTunedNodeWithEveryPathInTheScratchDirectory) {
  SlurmSetup s;
  s.dir = "/scratch/slurm.ab12";
  s.cpus = 8;
  s.controllerPort = 10417;
  s.nodePort = 10418;
  std::string text = slurmConf(s), twice;
  std::map<std::string, std::string> keys = confKeys(text, &twice);
  EXPECT_EQ(twice, "") << text;
  // Values are compared as whole strings, so the order and spacing of the fields within the node
  // and partition lines matter too. Keys that are not in this table may appear in the text without
  // failing the loop below.
  const std::pair<std::string, std::string> want[] = {
      {"SlurmctldPort", "10417"},
      {"SlurmdPort", "10418"},
      {"AuthType", "auth/munge"},
      {"CredType", "cred/munge"},
      {"SlurmUser", "root"},
      {"StateSaveLocation", "/scratch/slurm.ab12/state"},
      {"SlurmdSpoolDir", "/scratch/slurm.ab12/spool"},
      {"SlurmctldPidFile", "/scratch/slurm.ab12/slurmctld.pid"},
      {"SlurmdPidFile", "/scratch/slurm.ab12/slurmd.pid"},
      {"SlurmctldLogFile", "/scratch/slurm.ab12/slurmctld.log"},
      {"SlurmdLogFile", "/scratch/slurm.ab12/slurmd.log"},
      {"SchedulerType", "sched/backfill"},
      {"SchedulerParameters", "sched_min_interval=0,batch_sched_delay=0,bf_interval=1"},
      {"SelectType", "select/cons_tres"},
      {"SelectTypeParameters", "CR_CPU"},
      {"ProctrackType", "proctrack/linuxproc"},
      {"AccountingStorageType", "accounting_storage/none"},
      {"JobAcctGatherType", "jobacct_gather/none"},
      {"JobCompType", "jobcomp/filetxt"},
      {"JobCompLoc", "/scratch/slurm.ab12/jobcomp"},
      {"SlurmdParameters", "config_overrides"},
      {"NodeName", "qvbench0 NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=8 State=UNKNOWN"},
      {"PartitionName", "bench Nodes=qvbench0 Default=YES MaxTime=INFINITE State=UP"},
  };
  for (const auto& [key, value] : want) {
    // The presence check has to stop the test: operator[] on the next line would insert an empty
    // value for a missing key, and the failure would then read like a wrong value.
    ASSERT_TRUE(keys.count(key)) << key << " missing from:\n" << text;
    EXPECT_EQ(keys[key], value) << key;
  }
  // Every path is below the scratch directory: nothing of the machine's own Slurm is touched.
  for (const auto& [key, value] : keys) {
    // Only values that begin with a slash are taken for paths. MailProg is exempt since it names a
    // program, not a file of the daemons.
    if (!value.empty() && value[0] == '/' && key != "MailProg") {
      // With position 0, rfind matches only at the very start of the value. The added slash keeps
      // a sibling such as /scratch/slurm.ab123 from passing as a path inside /scratch/slurm.ab12.
      EXPECT_EQ(value.rfind(s.dir + "/", 0), 0u) << key << "=" << value;
    }
  }
}

TEST(SlurmConf, TheNodeTakesTheSlotsAndPortsOfTheRun) {
  // Every input differs from the test above, so a value fixed in the writer instead of taken from
  // the setup shows up here.
  SlurmSetup s;
  s.dir = "/x";
  s.cpus = 15;
  s.controllerPort = 2001;
  s.nodePort = 2002;
  std::string twice;
  std::map<std::string, std::string> keys = confKeys(slurmConf(s), &twice);
  // The blanks on both sides make the match exact: CPUs=150 or a longer key ending in CPUs=15
  // would not satisfy it.
  EXPECT_NE(keys["NodeName"].find(" CPUs=15 "), std::string::npos) << keys["NodeName"];
  EXPECT_EQ(keys["SlurmctldPort"], "2001");
  EXPECT_EQ(keys["SlurmdPort"], "2002");
}

// Answers of sbatch 22.05 as run here (the last: a refusal on standard error).
TEST(SlurmOutputs, SbatchJobIds) {
  // A number counts only when it stands complete: "12x" must give -1 and not 12, while the
  // semicolon in "17;qvbench" ends the id properly.
  struct Case {
    const char* out;
    long long id;
  } cases[] = {
      {"Submitted batch job 1\n", 1},
      {"Submitted batch job 4071\n", 4071},
      {"2\n", 2},
      {"17;qvbench\n", 17},
      {"", -1},
      {"sbatch: error: Batch job submission failed: Invalid account or account/partition combination specified\n", -1},
      {"Submitted batch job \n", -1},
      {"Submitted batch job 12x\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSbatchJobId(c.out), c.id) << c.out;
}

// Lines of the completion file written here: a job of /bin/true, one of /bin/false and one
// cancelled before it ran.
TEST(SlurmOutputs, CompletionFileTally) {
  const std::string ok =
      "JobId=1 UserId=qvtest(1002) GroupId=qvtest(1002) Name=wrap JobState=COMPLETED Partition=bench "
      "TimeLimit=UNLIMITED StartTime=2027-01-02T18:42:09 EndTime=2027-01-02T18:42:09 NodeList=qvbench0 NodeCnt=1 "
      "ProcCnt=1 WorkDir=/tmp/slurmtry/work ReservationName= Tres=cpu=1,mem=1M,node=1,billing=1 Account= QOS= "
      "WcKey= Cluster=unknown SubmitTime=2027-01-02T18:42:06 EligibleTime=2027-01-02T18:42:06 "
      "DerivedExitCode=0:0 ExitCode=0:0 \n";
  // DerivedExitCode=0:0 stands in this record beside ExitCode=1:0, so a search for the bare text
  // ExitCode=0:0 would hit the derived field.
  const std::string failed =
      "JobId=2 UserId=qvtest(1002) GroupId=qvtest(1002) Name=wrap JobState=FAILED Partition=bench "
      "TimeLimit=UNLIMITED StartTime=2027-01-02T18:42:09 EndTime=2027-01-02T18:42:09 NodeList=qvbench0 NodeCnt=1 "
      "ProcCnt=1 WorkDir=/tmp/slurmtry/work ReservationName= Tres=cpu=1,mem=1M,node=1,billing=1 Account= QOS= "
      "WcKey= Cluster=unknown SubmitTime=2027-01-02T18:42:06 EligibleTime=2027-01-02T18:42:06 "
      "DerivedExitCode=0:0 ExitCode=1:0 \n";
  // The exit code is 0:0 although the job never ran; only JobState keeps it out of the completedOk
  // count.
  const std::string cancelled =
      "JobId=3 UserId=qvtest(1002) GroupId=qvtest(1002) Name=wrap JobState=CANCELLED Partition=bench "
      "TimeLimit=UNLIMITED StartTime=2027-01-02T18:42:08 EndTime=2027-01-02T18:42:08 NodeList=(null) NodeCnt=0 "
      "ProcCnt=0 WorkDir=/tmp/slurmtry/work ReservationName= Tres=cpu=1,mem=1M,node=1,billing=1 Account= QOS= "
      "WcKey= Cluster=unknown SubmitTime=2027-01-02T18:42:06 EligibleTime=2027-01-02T18:42:06 "
      "DerivedExitCode=0:0 ExitCode=0:0 \n";
  // Records are counted one by one without merging equal ids: the same line three times is three.
  // The 40 characters of the cut record end inside GroupId, before any JobState, hence two records
  // but one completed.
  struct Case {
    std::string text;
    long long records, completedOk;
  } cases[] = {
      {"", 0, 0},
      {ok, 1, 1},
      {ok + ok + ok, 3, 3},
      {ok + failed + cancelled, 3, 1},
      // A line being written (no newline yet) still names its job: it counts as a record.
      {ok + ok.substr(0, 40), 2, 1},
      {"\n\n", 0, 0},
  };
  for (const Case& c : cases) {
    JobCompTally t = tallyJobComp(c.text);
    EXPECT_EQ(t.records, c.records) << c.text;
    EXPECT_EQ(t.completedOk, c.completedOk) << c.text;
  }
}

// sinfo -h -N -o "%N %T" as run here: idle, one job running, drained by hand; and a node of
// another name.
TEST(SlurmOutputs, NodeStateAndQueueCount) {
  // The node is found by its name and not by its place in the output, so a line for another node
  // before it changes nothing, and another node alone gives the empty string.
  struct Case {
    const char* out;
    const char* state;
  } cases[] = {
      {"qvbench0 idle\n", "idle"},
      {"qvbench0 mixed\n", "mixed"},
      {"qvbench0 draining\n", "draining"},
      {"other idle\n", ""},
      {"", ""},
      {"other down\nqvbench0 idle\n", "idle"},
  };
  for (const Case& c : cases) EXPECT_EQ(nodeStateIn(c.out, kSlurmNodeName), c.state) << c.out;

  // Ids are counted, not interpreted, so their order is free; the lone newline below shows that a
  // blank line is no job.
  EXPECT_EQ(countJobLines(""), 0);
  EXPECT_EQ(countJobLines("4\n6\n"), 2);
  EXPECT_EQ(countJobLines("1\n2\n3\n5\n4\n"), 5);
  EXPECT_EQ(countJobLines("\n"), 0);
}

// The word before the number varies between "slurm-wlm" and "slurm", so it can't be relied on; an
// error message without a number must not yield a version.
TEST(SlurmOutputs, Version) {
  EXPECT_EQ(parseSlurmVersion("slurm-wlm 22.05.8\n"), "22.05.8");
  EXPECT_EQ(parseSlurmVersion("slurm 23.11.4\n"), "23.11.4");
  EXPECT_EQ(parseSlurmVersion(""), "");
  EXPECT_EQ(parseSlurmVersion("slurmctld: fatal: something\n"), "");
}

}  // namespace
}  // namespace bench
