// The Gridframe bridge stand-in over its two files: the description's statements and
// refusals, the state file it writes (read by a second process, surviving a crash before the
// rename, failing every call when bad, never forgetting booted partitions), the partitions
// components report, the boot and free timing, and the failures it injects on request.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/platform/GfBridge.h"

namespace {

// The stand-in's functions, looked up once in the library itself.
struct Bridge {
  rm_get_GFK_t getGFK;
  rm_free_GFK_t freeGFK;
  rm_get_data_t getData;
  rm_set_data_t setData;
  rm_get_partition_t getPartition;
  rm_free_partition_t freePartition;
  rm_get_partitions_t getPartitions;
  rm_free_partition_list_t freePartitionList;
  rm_get_nodecards_t getNodecards;
  rm_free_nodecard_list_t freeNodecardList;
  rm_get_jobs_t getJobs;
  rm_free_job_list_t freeJobList;
  rm_new_record_t newPartition, newBP, newNodecard, newSwitch;
  rm_free_record_t freeBP, freeNodecard, freeSwitch;
  rm_add_partition_t addPartition;
  rm_partition_id_call_t removePartition, create, destroy;
  rm_part_user_call_t addUser, removeUser;
  setSayMessageParams_t sayParams;
  void (*reset)();
  void (*setClock)(long long (*)());
  void (*crashBeforeRename)(int);
};

const Bridge& bridge() {
  static Bridge b = [] {
    void* h = dlopen(QV_FAKE_GFBRIDGE, RTLD_NOW);
    EXPECT_NE(h, nullptr) << dlerror();
    auto fn = [h](const char* name) {
      void* f = h ? dlsym(h, name) : nullptr;
      EXPECT_NE(f, nullptr) << name;
      return f;
    };
    Bridge x;
    x.getGFK = reinterpret_cast<rm_get_GFK_t>(fn("rm_get_GFK"));
    x.freeGFK = reinterpret_cast<rm_free_GFK_t>(fn("rm_free_GFK"));
    x.getData = reinterpret_cast<rm_get_data_t>(fn("rm_get_data"));
    x.setData = reinterpret_cast<rm_set_data_t>(fn("rm_set_data"));
    x.getPartition = reinterpret_cast<rm_get_partition_t>(fn("rm_get_partition"));
    x.freePartition = reinterpret_cast<rm_free_partition_t>(fn("rm_free_partition"));
    x.getPartitions = reinterpret_cast<rm_get_partitions_t>(fn("rm_get_partitions"));
    x.freePartitionList = reinterpret_cast<rm_free_partition_list_t>(fn("rm_free_partition_list"));
    x.getNodecards = reinterpret_cast<rm_get_nodecards_t>(fn("rm_get_nodecards"));
    x.freeNodecardList = reinterpret_cast<rm_free_nodecard_list_t>(fn("rm_free_nodecard_list"));
    x.getJobs = reinterpret_cast<rm_get_jobs_t>(fn("rm_get_jobs"));
    x.freeJobList = reinterpret_cast<rm_free_job_list_t>(fn("rm_free_job_list"));
    x.newPartition = reinterpret_cast<rm_new_record_t>(fn("rm_new_partition"));
    x.newBP = reinterpret_cast<rm_new_record_t>(fn("rm_new_BP"));
    x.newNodecard = reinterpret_cast<rm_new_record_t>(fn("rm_new_nodecard"));
    x.newSwitch = reinterpret_cast<rm_new_record_t>(fn("rm_new_switch"));
    x.freeBP = reinterpret_cast<rm_free_record_t>(fn("rm_free_BP"));
    x.freeNodecard = reinterpret_cast<rm_free_record_t>(fn("rm_free_nodecard"));
    x.freeSwitch = reinterpret_cast<rm_free_record_t>(fn("rm_free_switch"));
    x.addPartition = reinterpret_cast<rm_add_partition_t>(fn("rm_add_partition"));
    x.removePartition = reinterpret_cast<rm_partition_id_call_t>(fn("rm_remove_partition"));
    x.create = reinterpret_cast<rm_partition_id_call_t>(fn("pm_create_partition"));
    x.destroy = reinterpret_cast<rm_partition_id_call_t>(fn("pm_destroy_partition"));
    x.addUser = reinterpret_cast<rm_part_user_call_t>(fn("rm_add_part_user"));
    x.removeUser = reinterpret_cast<rm_part_user_call_t>(fn("rm_remove_part_user"));
    x.sayParams = reinterpret_cast<setSayMessageParams_t>(fn("setSayMessageParams"));
    x.reset = reinterpret_cast<void (*)()>(fn("fake_gf_reset"));
    x.setClock = reinterpret_cast<void (*)(long long (*)())>(fn("fake_gf_set_clock"));
    x.crashBeforeRename = reinterpret_cast<void (*)(int)>(fn("TEST_fake_gf_crash_before_rename"));
    return x;
  }();
  return b;
}

// The time the stand-in's timing reads while a test has installed testClock.
long long g_now = 1700000000;
long long testClock() { return g_now; }

std::string text(rm_handle r, int spec) {
  char* s = nullptr;
  if (bridge().getData(r, spec, &s) != 0) return "rc!=0";
  std::string out = s ? s : "(null)";
  free(s);
  return out;
}

int num(rm_handle r, int spec) {
  int v = -99;
  return bridge().getData(r, spec, &v) == 0 ? v : -99;
}

int flag(rm_handle r, int spec) {
  unsigned char v = 9;
  return bridge().getData(r, spec, &v) == 0 ? v : -99;
}

// The entries of a first/next list.
std::vector<rm_handle> entries(rm_handle list, int first, int next) {
  std::vector<rm_handle> out;
  rm_handle e = nullptr;
  for (int rc = bridge().getData(list, first, &e); rc == 0; rc = bridge().getData(list, next, &e)) out.push_back(e);
  return out;
}

rm_handle entry(rm_handle list, int first, int next, int idSpec, const std::string& id) {
  for (rm_handle e : entries(list, first, next))
    if (text(e, idSpec) == id) return e;
  return nullptr;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One scratch directory per test holding the description and the state file; the stand-in
// is pointed at them and forgets what it read before.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_fakegf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    desc_ = dir_ + "/machine.gf";
    state_ = desc_ + ".state";
    setenv("QV_FAKE_GF_DB", desc_.c_str(), 1);
    unsetenv("QV_FAKE_GF_STATE");
    unsetenv("QV_FAKE_GF_FAIL");
    bridge().reset();
    bridge().setClock(nullptr);
  }
  void TearDown() override {
    for (rm_handle m : machines_) EXPECT_EQ(bridge().freeGFK(m), 0);
    for (rm_handle p : parts_) EXPECT_EQ(bridge().freePartition(p), 0);
    stopSaying();
    bridge().setClock(nullptr);
    bridge().reset();
    unsetenv("QV_FAKE_GF_DB");
    unsetenv("QV_FAKE_GF_STATE");
    unsetenv("QV_FAKE_GF_FAIL");
    EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }

 public:  // the tables' lambdas call these
  // Writes the description; a rewrite changes the size or the modification time, so the
  // stand-in reads it again (the tests keep the sizes apart where it matters).
  void describe(const std::string& t) { std::ofstream(desc_, std::ios::trunc) << t; }
  void writeState(const std::string& t) { std::ofstream(state_, std::ios::trunc) << t; }

  // Collects what the stand-in says from now on.
  void startSaying(int level = 1) {
    stopSaying();
    said_ = open_memstream(&saidBuf_, &saidLen_);
    bridge().sayParams(said_, level);
  }
  std::string said() {
    if (said_ == nullptr) return "";
    fflush(said_);
    return std::string(saidBuf_, saidLen_);
  }
  void stopSaying() {
    bridge().sayParams(nullptr, 0);
    if (said_ != nullptr) fclose(said_);
    free(saidBuf_);
    said_ = nullptr;
    saidBuf_ = nullptr;
    saidLen_ = 0;
  }

  rm_handle machine() {
    rm_GFK m = nullptr;
    if (bridge().getGFK(&m) != 0) return nullptr;
    machines_.push_back(m);
    return m;
  }
  rm_handle partition(const std::string& id) {
    rm_partition p = nullptr;
    if (bridge().getPartition(id.c_str(), &p) != 0) return nullptr;
    parts_.push_back(p);
    return p;
  }
  // "id:state" of each partition the filter selects; "failed" when the list cannot be read.
  std::string partitions(int filter = RM_PARTITION_ALL) {
    rm_partition_list l = nullptr;
    if (bridge().getPartitions(filter, &l) != 0) return "failed";
    std::string out;
    for (rm_handle e : entries(l, RM_PartListFirstPart, RM_PartListNextPart))
      out += (out.empty() ? "" : " ") + text(e, RM_PartitionID) + ":" + std::to_string(num(e, RM_PartitionState));
    EXPECT_EQ(bridge().freePartitionList(l), 0);
    return out;
  }
  // Writes a new large partition on bps with the given switch settings ({switch, {from, to}
  // ...}) into the database the way the negotiator does; its id, or "" when refused.
  std::string addLarge(const std::vector<std::string>& bps,
                       const std::vector<std::pair<std::string, std::vector<std::pair<int, int>>>>& switches,
                       const char* description = "Qorvane Partition") {
    const Bridge& b = bridge();
    rm_partition p = nullptr;
    if (b.newPartition(&p) != 0) return "";
    int rc = 0;
    const char* owner = "qvadmin";
    rc += b.setData(p, RM_PartitionUserName, &owner);
    rc += b.setData(p, RM_PartitionDescription, &description);
    int n = static_cast<int>(bps.size());
    rc += b.setData(p, RM_PartitionBPNum, &n);
    for (size_t i = 0; i < bps.size(); i++) {
      rm_BP bp = nullptr;
      rc += b.newBP(&bp);
      const char* id = bps[i].c_str();
      rc += b.setData(bp, RM_BPID, &id);
      rc += b.setData(p, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp);
      rc += b.freeBP(bp);
    }
    for (size_t i = 0; i < switches.size(); i++) {
      rm_switch sw = nullptr;
      rc += b.newSwitch(&sw);
      const char* id = switches[i].first.c_str();
      rc += b.setData(sw, RM_SwitchID, &id);
      for (size_t j = 0; j < switches[i].second.size(); j++) {
        rm_connection c{switches[i].second[j].second, switches[i].second[j].first, nullptr, 0};
        rc += b.setData(sw, j == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &c);
      }
      rc += b.setData(p, i == 0 ? RM_PartitionFirstSwitch : RM_PartitionNextSwitch, &sw);
      rc += b.freeSwitch(sw);
    }
    EXPECT_EQ(rc, 0);
    std::string id = b.addPartition(p) == 0 ? text(p, RM_PartitionID) : "";
    EXPECT_EQ(b.freePartition(p), 0);
    return id;
  }
  std::string addSmall(const std::string& bp, const std::vector<std::string>& cards) {
    const Bridge& b = bridge();
    rm_partition p = nullptr;
    if (b.newPartition(&p) != 0) return "";
    int rc = 0;
    rm_BP r = nullptr;
    rc += b.newBP(&r);
    const char* id = bp.c_str();
    rc += b.setData(r, RM_BPID, &id);
    rc += b.setData(p, RM_PartitionFirstBP, &r);
    rc += b.freeBP(r);
    unsigned char one = 1;
    rc += b.setData(p, RM_PartitionSmall, &one);
    for (size_t i = 0; i < cards.size(); i++) {
      rm_nodecard nc = nullptr;
      rc += b.newNodecard(&nc);
      const char* c = cards[i].c_str();
      rc += b.setData(nc, RM_NodeCardID, &c);
      rc += b.setData(p, i == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, &nc);
      rc += b.freeNodecard(nc);
    }
    EXPECT_EQ(rc, 0);
    std::string made = b.addPartition(p) == 0 ? text(p, RM_PartitionID) : "";
    EXPECT_EQ(b.freePartition(p), 0);
    return made;
  }
  // The names of the files in the scratch directory, sorted, blank-separated.
  std::string files() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  // Runs fn in a child process that loads the stand-in afresh; its exit status (fn's
  // result), or 128 + the signal that ended it.
  int inChild(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      bridge().sayParams(nullptr, 0);
      void* h = dlopen(QV_FAKE_GFBRIDGE, RTLD_NOW);
      if (h == nullptr) _exit(90);
      bridge().reset();  // nothing of the parent's reading carries over
      _exit(fn());
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  std::string dir_, desc_, state_;
  FILE* said_ = nullptr;
  char* saidBuf_ = nullptr;
  size_t saidLen_ = 0;
  std::vector<rm_handle> machines_, parts_;
};

// ---- the description ----------------------------------------------------------------------

// Each statement, read back through the bridge's answers.
TEST_F(StandIn, EachStatementShowsInTheAnswers) {
  struct Row {
    const char* what;
    std::string description;
    std::function<std::string(StandIn&)> probe;
    std::string want;
  };
  auto wire = [](StandIn& t, const std::string& id) -> rm_handle {
    rm_handle m = t.machine();
    return m ? entry(m, RM_FirstWire, RM_NextWire, RM_WireID, id) : nullptr;
  };
  auto wireIds = [](StandIn& t, const std::string& part) {
    std::string out;
    rm_handle m = t.machine();
    for (rm_handle w : entries(m, RM_FirstWire, RM_NextWire))
      if (text(w, RM_WireID).find(part) != std::string::npos) out += (out.empty() ? "" : " ") + text(w, RM_WireID);
    return out;
  };
  const Row rows[] = {
      {"node card I/O nodes", "torus 1 1 1 nodecards 4\nnodecard R000 N02 ionodes 3\n",
       [](StandIn&) {
         rm_nodecard_list l = nullptr;
         if (bridge().getNodecards("R000", &l) != 0) return std::string("failed");
         std::string out;
         for (rm_handle c : entries(l, RM_NodeCardListFirst, RM_NodeCardListNext))
           out += std::to_string(num(c, RM_NodeCardIONodes));
         bridge().freeNodecardList(l);
         return out;
       },
       "1131"},
      {"node card state", "torus 1 1 1 nodecards 4\nnodecard R000 N01 state 1\n",
       [](StandIn&) {
         rm_nodecard_list l = nullptr;
         if (bridge().getNodecards("R000", &l) != 0) return std::string("failed");
         std::string out;
         for (rm_handle c : entries(l, RM_NodeCardListFirst, RM_NodeCardListNext))
           out += std::to_string(num(c, RM_NodeCardState));
         bridge().freeNodecardList(l);
         return out;
       },
       "0100"},
      {"a left-over Qorvane partition", "torus 1 1 1\npartition Q1 bps R000 description qv\n",
       [](StandIn& t) { return text(t.partition("Q1"), RM_PartitionDescription); }, "Qorvane Partition"},
      {"another description, blanks encoded", "torus 1 1 1\npartition Q1 bps R000 description made%20by%20hand\n",
       [](StandIn& t) { return text(t.partition("Q1"), RM_PartitionDescription); }, "made by hand"},
      {"no description", "torus 1 1 1\npartition Q1 bps R000\n",
       [](StandIn& t) { return text(t.partition("Q1"), RM_PartitionDescription); }, ""},
      {"images", "torus 1 1 1\npartition Q1 bps R000 images m,-,l,r\n",
       [](StandIn& t) {
         rm_handle p = t.partition("Q1");
         return text(p, RM_PartitionMloaderImg) + "|" + text(p, RM_PartitionBlrtsImg) + "|" +
                text(p, RM_PartitionLinuxImg) + "|" + text(p, RM_PartitionRamdiskImg);
       },
       "m||l|r"},
      {"switch settings of a partition",
       "torus 2 1 1\npartition Q1 bps R000,R100 switches SX_R000:1>4,SX_R100:3>2/5>6\n",
       [](StandIn& t) {
         std::string out;
         for (rm_handle s : entries(t.partition("Q1"), RM_PartitionFirstSwitch, RM_PartitionNextSwitch)) {
           out += text(s, RM_SwitchID) + "(" + std::to_string(num(s, RM_SwitchConnNum)) + ")";
           rm_connection c{};
           for (int rc = bridge().getData(s, RM_SwitchFirstConnection, &c); rc == 0;
                rc = bridge().getData(s, RM_SwitchNextConnection, &c)) {
             out += " " + std::to_string(c.from_port) + ">" + std::to_string(c.to_port);
             free(c.part_id);
           }
           out += ";";
         }
         return out;
       },
       "SX_R000(1) 1>4;SX_R100(2) 3>2 5>6;"},
      // A partition's switch record answers as the machine's: a reader of the settings needs
      // the switch's BP, state and dimension to find it again.
      {"switch settings name their switch's BP, state and dimension",
       "torus 2 2 1\nswitch SY_R110 state 1\npartition Q1 bps R000,R110 switches SX_R000:1>4,SY_R110:3>2\n",
       [](StandIn& t) {
         std::string out;
         for (rm_handle s : entries(t.partition("Q1"), RM_PartitionFirstSwitch, RM_PartitionNextSwitch))
           out += text(s, RM_SwitchID) + " bp=" + text(s, RM_SwitchBPID) +
                  " dim=" + std::to_string(num(s, RM_SwitchDim)) + " state=" + std::to_string(num(s, RM_SwitchState)) +
                  ";";
         return out;
       },
       "SX_R000 bp=R000 dim=0 state=0;SY_R110 bp=R110 dim=1 state=1;"},
      {"a cable between two BPs", "torus 2 1 1\ncable R000:1 R100:2\n",
       [wire](StandIn& t) {
         rm_handle w = wire(t, "R000>R100");
         if (w == nullptr) return std::string("missing");
         rm_handle from = nullptr, to = nullptr;
         bridge().getData(w, RM_WireFromPort, &from);
         bridge().getData(w, RM_WireToPort, &to);
         return text(from, RM_PortCompID) + ":" + std::to_string(num(from, RM_PortID)) + " " + text(to, RM_PortCompID) +
                ":" + std::to_string(num(to, RM_PortID)) + " of " + std::to_string(num(t.machine(), RM_WireNum));
       },
       // 2 BPs x 3 dimensions x 2 BP wires, 2 X ring wires, and the cable.
       "R000:1 R100:2 of 15"},
      {"a cable to a component the machine lacks", "torus 1 1 1\ncable SX_R000:4 SX_R999:3\n",
       [wireIds](StandIn& t) { return wireIds(t, "R999"); }, "SX_R000>SX_R999"},
      {"uncable", "torus 2 1 1\nuncable SX_R100>SX_R000\n",
       [wire](StandIn& t) {
         return std::string(wire(t, "SX_R100>SX_R000") ? "present" : "gone") + " of " +
                std::to_string(num(t.machine(), RM_WireNum));
       },
       "gone of 13"},
      {"a cable and a wire state on it", "torus 2 1 1\ncable SX_R000:6 SY_R100:5\nwire SX_R000>SY_R100 state 1\n",
       [wire](StandIn& t) {
         rm_handle w = wire(t, "SX_R000>SY_R100");
         return w ? std::to_string(num(w, RM_WireState)) : std::string("missing");
       },
       "1"},
      {"split X wires, 8 in a ring", "torus 8 1 1 splitx\n", [wireIds](StandIn& t) { return wireIds(t, ">>"); },
       "SX_R200>>SX_R700 SX_R700>>SX_R200 SX_R300>>SX_R600 SX_R600>>SX_R300"},
      {"split X wires in every line", "torus 6 2 1 splitx\n", [wireIds](StandIn& t) { return wireIds(t, ">>"); },
       "SX_R200>>SX_R500 SX_R500>>SX_R200 SX_R210>>SX_R510 SX_R510>>SX_R210"},
      {"no split wires in a short ring", "torus 4 1 1 splitx\n", [wireIds](StandIn& t) { return wireIds(t, ">>"); },
       ""},
      {"split wire ports", "torus 8 1 1 splitx\n",
       [wire](StandIn& t) {
         rm_handle w = wire(t, "SX_R300>>SX_R600");
         rm_handle from = nullptr, to = nullptr;
         if (w == nullptr || bridge().getData(w, RM_WireFromPort, &from) != 0 ||
             bridge().getData(w, RM_WireToPort, &to) != 0)
           return std::string("missing");
         return std::to_string(num(from, RM_PortID)) + ">" + std::to_string(num(to, RM_PortID));
       },
       "6>5"},
      {"BP names wide enough for 101 positions", "torus 101 1 1 nodecards 0\n",
       [](StandIn& t) {
         rm_handle m = t.machine();
         std::vector<rm_handle> bps = entries(m, RM_FirstBP, RM_NextBP);
         std::vector<std::string> ids;
         for (rm_handle b : bps) ids.push_back(text(b, RM_BPID));
         std::sort(ids.begin(), ids.end());
         bool unique = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
         return std::to_string(ids.size()) + (unique ? " unique " : " repeated ") + text(bps.back(), RM_BPID);
       },
       "101 unique R100000000"},
      {"bridge jobs", "torus 1 1 1\npartition Q1 bps R000 state 2\njob 7 node1.5.0 Q1 2\njob 8 node1.6.0 - 3\n",
       [](StandIn&) {
         rm_job_list l = nullptr;
         if (bridge().getJobs(RM_JOB_ALL, &l) != 0) return std::string("failed");
         std::string out;
         for (rm_handle j : entries(l, RM_JobListFirstJob, RM_JobListNextJob))
           out += std::to_string(num(j, RM_JobDBJobID)) + ":" + text(j, RM_JobPartitionID) + " ";
         bridge().freeJobList(l);
         return out;
       },
       "7:Q1 8: "},
  };
  for (const Row& r : rows) {
    describe(r.description);
    bridge().reset();
    EXPECT_EQ(r.probe(*this), r.want) << r.what;
  }
}

// The administrators' example is the harness machine: eight BPs of 512 compute nodes with
// 16 node cards each, and P1 on R111.
TEST_F(StandIn, TheExampleMachineReads) {
  setenv("QV_FAKE_GF_DB", QV_SOURCE_DIR "/examples/gridframe/machine.gf", 1);
  setenv("QV_FAKE_GF_STATE", state_.c_str(), 1);  // never beside the example
  rm_handle m = machine();
  ASSERT_NE(m, nullptr);
  int size[3] = {0, 0, 0}, bp[3] = {0, 0, 0};
  ASSERT_EQ(bridge().getData(m, RM_Msize, size), 0);
  ASSERT_EQ(bridge().getData(m, RM_BPSize, bp), 0);
  EXPECT_EQ(std::to_string(size[0]) + "x" + std::to_string(size[1]) + "x" + std::to_string(size[2]), "2x2x2");
  EXPECT_EQ(bp[0] * bp[1] * bp[2], 512);
  std::string ids;
  for (rm_handle b : entries(m, RM_FirstBP, RM_NextBP)) ids += text(b, RM_BPID) + " ";
  EXPECT_EQ(ids, "R000 R100 R010 R110 R001 R101 R011 R111 ");
  rm_nodecard_list l = nullptr;
  ASSERT_EQ(bridge().getNodecards("R010", &l), 0);
  EXPECT_EQ(num(l, RM_NodeCardListSize), 16);
  bridge().freeNodecardList(l);
  EXPECT_EQ(partitions(), "P1:0");
  EXPECT_EQ(text(entry(m, RM_FirstBP, RM_NextBP, RM_BPID, "R111"), RM_BPPartID), "P1");
}

// A bad line fails every call on the database, says its line-numbered reason once, and the
// mended description is read again at the next call.
TEST_F(StandIn, ABadLineFailsEveryCallWithItsNumberedReasonUntilMended) {
  struct Row {
    std::string description;
    std::string reason;
  };
  const Row rows[] = {
      {"torus 2 2\n", "line 1: torus needs three sizes of at least 1"},
      {"torus 64 64 2\n", "line 1: torus of more than 4096 BPs"},
      {"timing boot 1\ntorus 1 1 1\n", "line 1: the torus line must come first"},
      {"# a comment\n\ntorus 2 2 2\nnodecard R000 N99 ionodes 1\n", "line 4: no node card R000 N99"},
      {"torus 1 1 1\nnodecard R000 N00 ionodes -1\n", "line 2: bad ionodes"},
      {"torus 1 1 1\nnodecard R000 N00 colour 1\n", "line 2: bad node card attribute colour"},
      {"torus 1 1 1\ncable R000 SX_R000:1\n", "line 2: cable needs FROM:PORT TO:PORT"},
      {"torus 1 1 1\ncable R000:x SX_R000:1\n", "line 2: cable needs FROM:PORT TO:PORT"},
      {"torus 2 1 1\ncable R000:1 SX_R000:1\n", "line 2: wire R000>SX_R000 exists already"},
      {"torus 1 1 1\nuncable NOPE\n", "line 2: no wire NOPE"},
      {"torus 1 1 1\nuncable\n", "line 2: uncable needs one wire id"},
      {"torus 1 1 1\ntiming boot\n", "line 2: timing needs boot SECONDS and/or free SECONDS"},
      {"torus 1 1 1\ntiming boot -1\n", "line 2: timing needs boot SECONDS and/or free SECONDS"},
      {"torus 1 1 1\ntiming start 5\n", "line 2: timing needs boot SECONDS and/or free SECONDS"},
      {"torus 1 1 1\npartition P bps R000 switches SX_NOPE:1>2\n", "line 2: no switch SX_NOPE"},
      {"torus 1 1 1\npartition P bps R000 switches SX_R000:1-2\n", "line 2: bad connection 1-2 (FROM>TO ports)"},
      {"torus 1 1 1\npartition P bps R000 images a,b\n", "line 2: images needs four names (- for none)"},
      {"torus 1 1 1\npartition P bps R000 owner\n", "line 2: partition P: attribute owner has no value"},
      {"torus 1 1 1\npartition P bps R000\npartition P bps R000\n", "line 3: partition P twice"},
      {"torus 1 1 1\npartition P state 1\n", "line 2: partition P has no BPs"},
      {"torus 1 1 1\nnext 3\n", "line 2: unknown statement next"},
  };
  for (const Row& r : rows) {
    describe(r.description);
    bridge().reset();
    startSaying(0);
    rm_GFK m = nullptr;
    rm_partition_list l = nullptr;
    rm_job_list j = nullptr;
    rm_partition p = nullptr;
    EXPECT_EQ(bridge().getGFK(&m), 1) << r.reason;
    EXPECT_EQ(bridge().getPartitions(RM_PARTITION_ALL, &l), 1) << r.reason;
    EXPECT_EQ(bridge().getJobs(RM_JOB_ALL, &j), 1) << r.reason;
    EXPECT_EQ(bridge().getPartition("P", &p), 1) << r.reason;
    EXPECT_EQ(bridge().create("P"), 1) << r.reason;
    EXPECT_EQ(said(), "fake_gfbridge: " + desc_ + ", " + r.reason + "\n");
  }
  EXPECT_EQ(files(), "machine.gf");  // no write went through

  // Mended while in use (no reset): read again at the next call.
  describe("torus 1 1 1\npartition P bps R000\n");
  EXPECT_EQ(partitions(), "P:0");
  describe("torus 2 2\n");
  EXPECT_EQ(partitions(), "failed");
  // Still bad at the calls after the first: the last good database is not answered from.
  EXPECT_EQ(partitions(), "failed");
  rm_GFK bad = nullptr;
  EXPECT_EQ(bridge().getGFK(&bad), 1);
  describe("torus 2 2 1\npartition P bps R000,R100\n");
  EXPECT_EQ(partitions(), "P:0");
  EXPECT_EQ(num(machine(), RM_BPNum), 4);
}

// ---- the state file -----------------------------------------------------------------------

// What the bridge writes lands in the state file in the description's syntax, and a fresh
// reading of the two files gives the same answers.
TEST_F(StandIn, WritesGoToTheStateFileAndReadBackTheSame) {
  g_now = 1700000100;
  bridge().setClock(testClock);
  describe(
      "torus 2 1 1 nodecards 4\n"
      "partition P1 bps R000 owner admin users ann\n"
      "partition P2 bps R100\n"
      "partition P3 bps R100 state 3\n");
  std::string big = addLarge({"R000", "R100"}, {{"SX_R000", {{1, 4}}}, {"SX_R100", {{3, 2}}}});
  std::string small = addSmall("R100", {"N00", "N01"});
  ASSERT_EQ(big, "GFP1");
  ASSERT_EQ(small, "GFP2");
  EXPECT_EQ(bridge().create("GFP1"), 0);
  EXPECT_EQ(bridge().addUser("GFP1", "qv test"), 0);
  g_now += 5;
  EXPECT_EQ(bridge().create("P1"), 0);
  EXPECT_EQ(bridge().removeUser("P1", "ann"), 0);
  EXPECT_EQ(bridge().addUser("P1", "bob"), 0);
  EXPECT_EQ(bridge().removePartition("P2"), 0);

  EXPECT_EQ(readFile(state_),
            "# What the fake Gridframe bridge wrote, laid over its description. Rewritten whole at\n"
            "# every change; edit it only while no program uses the bridge.\n"
            "next 3\n"
            "status P1 state 2 changed 1700000105 users bob\n"
            "partition GFP1 state 2 changed 1700000100 owner qvadmin connection 0 mode 0 description qv bps "
            "R000,R100 switches SX_R000:1>4,SX_R100:3>2 users qv%20test\n"
            "partition GFP2 state 0 connection 0 mode 0 nodecards R100:N00,N01\n"
            "removed P2\n");
  EXPECT_EQ(files(), "machine.gf machine.gf.state");

  auto answers = [this] {
    rm_handle g = partition("GFP1");
    rm_handle p1 = partition("P1");
    rm_handle g2 = partition("GFP2");
    if (!g || !p1 || !g2) return std::string("missing");
    std::string out = partitions() + " | " + text(g, RM_PartitionUserName) + " " + text(g, RM_PartitionDescription) +
                      " " + std::to_string(num(g, RM_PartitionSwitchNum)) + " " + text(g, RM_PartitionFirstUser) +
                      " | " + text(p1, RM_PartitionUserName) + " " + text(p1, RM_PartitionFirstUser) + " " +
                      std::to_string(num(p1, RM_PartitionUsersNum)) + " | " +
                      std::to_string(flag(g2, RM_PartitionSmall)) + " " +
                      std::to_string(num(g2, RM_PartitionNodeCardNum));
    return out;
  };
  const std::string want = "P1:2 P3:3 GFP1:2 GFP2:0 | qvadmin Qorvane Partition 2 qv test | admin bob 1 | 1 2";
  EXPECT_EQ(answers(), want);
  bridge().reset();
  EXPECT_EQ(answers(), want);

  // The next id continues from the file, not from this process's memory.
  bridge().reset();
  EXPECT_EQ(addLarge({"R000"}, {}), "GFP3");
}

// The state reaches another process: one that loads the stand-in afresh reads what this
// one wrote, and what a child writes this one reads at its next call.
TEST_F(StandIn, AnotherProcessReadsTheStateAndThisOneReadsItsWrites) {
  describe("torus 2 1 1\n");
  ASSERT_EQ(addLarge({"R000", "R100"}, {}), "GFP1");
  ASSERT_EQ(bridge().create("GFP1"), 0);
  ASSERT_EQ(bridge().addUser("GFP1", "qvtest"), 0);
  EXPECT_EQ(partitions(), "GFP1:2");

  int rc = inChild([this] {
    rm_partition p = nullptr;
    if (bridge().getPartition("GFP1", &p) != 0) return 1;
    if (num(p, RM_PartitionState) != 2) return 2;
    if (text(p, RM_PartitionFirstUser) != "qvtest") return 3;
    bridge().freePartition(p);
    // The child boots a partition of its own and frees the parent's.
    if (addLarge({"R100"}, {}) != "GFP2") return 4;
    if (bridge().create("GFP2") != 0 || bridge().destroy("GFP1") != 0) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // No reset here: the change of the file is enough.
  EXPECT_EQ(partitions(), "GFP1:0 GFP2:2");
  EXPECT_EQ(addLarge({"R000"}, {}), "GFP3");
}

// A writer killed between writing its temporary file and the rename leaves the old state:
// readers ignore the temporary file, and the next writer deletes it.
TEST_F(StandIn, ACrashBeforeTheRenameLeavesTheOldState) {
  describe("torus 2 1 1\n");
  ASSERT_EQ(addLarge({"R000"}, {}), "GFP1");
  const std::string before = readFile(state_);
  ASSERT_NE(before.find("partition GFP1 state 0"), std::string::npos) << before;

  int rc = inChild([] {
    bridge().crashBeforeRename(1);
    bridge().create("GFP1");
    return 0;  // not reached
  });
  EXPECT_EQ(rc, 128 + SIGKILL);
  EXPECT_EQ(readFile(state_), before);
  std::string names = files();
  ASSERT_EQ(names.size(), std::string("machine.gf machine.gf.state .machine.gf.state.XXXXXX").size()) << names;
  std::string temp = dir_ + "/" + names.substr(0, names.find(' '));
  EXPECT_NE(readFile(temp).find("partition GFP1 state 2"), std::string::npos);

  bridge().reset();
  EXPECT_EQ(partitions(), "GFP1:0");
  EXPECT_EQ(bridge().create("GFP1"), 0);
  EXPECT_EQ(partitions(), "GFP1:2");
  EXPECT_EQ(files(), "machine.gf machine.gf.state");
}

// Whether process pid waits for a flock (a "->" line of /proc/locks).
bool waitsForFlock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line))
    if (line.find("-> FLOCK") != std::string::npos && line.find(" " + std::to_string(pid) + " ") != std::string::npos)
      return true;
  return false;
}

// A write waits for the directory lock and then changes the state as the file holds it at
// that moment: what another writer wrote meanwhile is kept, not overwritten with what this
// process read before.
TEST_F(StandIn, AWriteWaitsForTheLockAndKeepsAnotherWritersChange) {
  describe("torus 2 1 1\n");
  ASSERT_EQ(addLarge({"R000"}, {}), "GFP1");
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fd);
    bridge().reset();
    _exit(bridge().create("GFP1") == 0 ? 0 : 1);
  }
  bool waiting = false;
  for (int i = 0; i < 10000 && !(waiting = waitsForFlock(pid)); i++) usleep(1000);
  EXPECT_TRUE(waiting);
  // Another writer's change, made while this test holds the lock.
  writeState(readFile(state_) + "partition GFP7 state 3 bps R100\n");
  flock(fd, LOCK_UN);
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(partitions(), "GFP1:2 GFP7:3");
}

// A state file that cannot be read or holds a bad line fails every call with its reason,
// including writes, which then leave it as it is.
TEST_F(StandIn, ABadStateFileFailsEveryCallWithItsReason) {
  describe("torus 2 1 1\npartition P1 bps R000\n");
  struct Row {
    std::string state;
    std::string reason;
  };
  const Row rows[] = {
      {"next 2\nfrobnicate GFP1\n", ", line 2: unknown state statement frobnicate"},
      {"torus 1 1 1\n", ", line 1: unknown state statement torus"},
      {"partition GFP1 bps R999\n", ", line 1: no BP R999"},
      {"partition P1 bps R100\n", ", line 1: partition P1 is in the description as well"},
      {"next 0\n", ", line 1: bad next"},
      {"status P1 state x\n", ", line 1: bad status attribute state"},
  };
  for (const Row& r : rows) {
    writeState(r.state);
    bridge().reset();
    startSaying(0);
    EXPECT_EQ(partitions(), "failed") << r.reason;
    EXPECT_EQ(bridge().create("P1"), 1) << r.reason;
    EXPECT_EQ(addLarge({"R100"}, {}), "") << r.reason;
    EXPECT_EQ(said(), "fake_gfbridge: " + state_ + r.reason + "\n");
    EXPECT_EQ(readFile(state_), r.state);
  }
  // Turned bad under a process that read it good: every call fails, not only the first.
  writeState("next 2\n");
  bridge().reset();
  EXPECT_EQ(partitions(), "P1:0");
  writeState("next 0\n");
  EXPECT_EQ(partitions(), "failed");
  EXPECT_EQ(partitions(), "failed");
  EXPECT_EQ(bridge().create("P1"), 1);
  // Unreadable: a directory where the file should be.
  unlink(state_.c_str());
  ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
  bridge().reset();
  startSaying(0);
  EXPECT_EQ(partitions(), "failed");
  EXPECT_EQ(said(), "fake_gfbridge: cannot read " + state_ + ": Is a directory\n");
  rmdir(state_.c_str());
  EXPECT_EQ(partitions(), "P1:0");
}

// Booted partitions are never forgotten: a state file deleted under a running process is
// written again from memory, and one that turns bad when the machine shrinks is refused
// until the machine holds its partitions again.
TEST_F(StandIn, BootedPartitionsAreNeverSilentlyForgotten) {
  describe("torus 2 1 1\n");
  ASSERT_EQ(addLarge({"R100"}, {}), "GFP1");
  ASSERT_EQ(bridge().create("GFP1"), 0);
  const std::string written = readFile(state_);

  unlink(state_.c_str());
  startSaying(0);
  EXPECT_EQ(partitions(), "GFP1:2");
  EXPECT_EQ(said(), "fake_gfbridge: " + state_ + ": the state file had gone; written again from memory\n");
  EXPECT_EQ(readFile(state_), written);

  describe("torus 1 1 1\n");
  startSaying(0);
  EXPECT_EQ(partitions(), "failed");
  EXPECT_EQ(said(), "fake_gfbridge: " + state_ + ", line 4: no BP R100\n");
  EXPECT_EQ(readFile(state_), written);
  describe("torus 2 1 1 \n");
  EXPECT_EQ(partitions(), "GFP1:2");

  // Deleting the file with no process holding the database starts afresh.
  bridge().reset();
  unlink(state_.c_str());
  EXPECT_EQ(partitions(), "");
}

// QV_FAKE_GF_STATE names the state file; without it the file sits beside the description.
TEST_F(StandIn, TheStateFileIsWhereTheVariableSays) {
  describe("torus 1 1 1\n");
  setenv("QV_FAKE_GF_STATE", (dir_ + "/elsewhere").c_str(), 1);
  ASSERT_EQ(addLarge({"R000"}, {}), "GFP1");
  EXPECT_EQ(files(), "elsewhere machine.gf");
  unsetenv("QV_FAKE_GF_STATE");
  // Another state file is another control system: nothing carries over.
  EXPECT_EQ(partitions(), "");
  EXPECT_EQ(addLarge({"R000"}, {}), "GFP1");
  EXPECT_EQ(files(), "elsewhere machine.gf machine.gf.state");
}

// ---- what components report -------------------------------------------------------------

// A wire shows the first busy partition whose switch settings use it; a BP shows only a
// large partition, a small one shows on its node cards and the SDB flag.
TEST_F(StandIn, ComponentsReportThePartitionsUsingThem) {
  describe(
      "torus 2 1 1 nodecards 4\n"
      "partition Q1 bps R000,R100 switches SX_R000:1>4 state 0\n");
  ASSERT_EQ(addLarge({"R000", "R100"}, {{"SX_R000", {{1, 4}}}, {"SX_R100", {{3, 2}}}}), "GFP1");
  ASSERT_EQ(addSmall("R100", {"N01"}), "GFP2");

  auto report = [this] {
    rm_handle m = machine();
    std::string out;
    for (const char* id :
         {"R000>SX_R000", "SX_R000>SX_R100", "SX_R100>R100", "SX_R100>SX_R000", "R100>SX_R100", "SX_R000>R000"}) {
      rm_handle w = entry(m, RM_FirstWire, RM_NextWire, RM_WireID, id);
      out += text(w, RM_WirePartID) + ":" + std::to_string(num(w, RM_WirePartState)) + " ";
    }
    rm_handle bp = entry(m, RM_FirstBP, RM_NextBP, RM_BPID, "R100");
    out += "| " + text(bp, RM_BPPartID) + ":" + std::to_string(num(bp, RM_BPPartState)) + " sdb " +
           std::to_string(flag(bp, RM_BPSDB)) + " | ";
    rm_nodecard_list l = nullptr;
    EXPECT_EQ(bridge().getNodecards("R100", &l), 0);
    for (rm_handle c : entries(l, RM_NodeCardListFirst, RM_NodeCardListNext)) out += text(c, RM_NodeCardPartID) + ",";
    bridge().freeNodecardList(l);
    return out;
  };
  struct Step {
    const char* what;
    std::function<int()> act;
    std::string want;
  };
  const Step steps[] = {
      // Nothing busy: no wire carries a partition; the BP shows the first large one.
      {"all free", [] { return 0; }, ":0 :0 :0 :0 :0 :0 | Q1:0 sdb 0 | ,GFP2,,,"},
      // A busy small partition is not the BP's: it shows on the node card and as SDB.
      {"the small one booted", [] { return bridge().create("GFP2"); }, ":0 :0 :0 :0 :0 :0 | Q1:0 sdb 1 | ,GFP2,,,"},
      {"GFP1 booted", [] { return bridge().create("GFP1"); },
       "GFP1:2 GFP1:2 GFP1:2 :0 :0 :0 | GFP1:2 sdb 1 | ,GFP2,,,"},
      // A busy partition listed before it takes the wires its settings use, and the BP.
      {"Q1 booted", [] { return bridge().create("Q1"); }, "Q1:2 Q1:2 GFP1:2 :0 :0 :0 | Q1:2 sdb 1 | ,GFP2,,,"},
      {"all freed", [] { return bridge().destroy("Q1") + bridge().destroy("GFP1") + bridge().destroy("GFP2"); },
       ":0 :0 :0 :0 :0 :0 | Q1:0 sdb 0 | ,GFP2,,,"},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(s.act(), 0) << s.what;
    EXPECT_EQ(report(), s.want) << s.what;
  }
}

// `timing`: a booted partition reads CONFIG for the boot time, then READY; a freed one
// DEALLOC for the free time, then FREE; the times survive in the state file.
TEST_F(StandIn, TimingShowsConfigAndDeallocOnTheClock) {
  g_now = 1700000000;
  bridge().setClock(testClock);
  describe("torus 1 1 1\ntiming boot 10 free 5\n");
  ASSERT_EQ(addLarge({"R000"}, {}), "GFP1");
  startSaying(1);
  ASSERT_EQ(bridge().create("GFP1"), 0);
  EXPECT_EQ(said(), "fake_gfbridge: pm_create_partition GFP1: state 1\n");
  struct Tick {
    long long at;
    std::string all, notFree;
  };
  const Tick boot[] = {{0, "GFP1:1", "GFP1:1"}, {9, "GFP1:1", "GFP1:1"}, {10, "GFP1:2", "GFP1:2"}};
  for (const Tick& t : boot) {
    g_now = 1700000000 + t.at;
    EXPECT_EQ(partitions(), t.all) << t.at;
    EXPECT_EQ(partitions(RM_PARTITION_NOT_FREE), t.notFree) << t.at;
  }
  // A second boot of a booted partition does not start the boot time again.
  g_now = 1700000050;
  ASSERT_EQ(bridge().create("GFP1"), 0);
  EXPECT_EQ(partitions(), "GFP1:2");

  g_now = 1700000100;
  ASSERT_EQ(bridge().destroy("GFP1"), 0);
  // Another process reads the same times from the state file.
  EXPECT_EQ(inChild([] {
              g_now = 1700000102;
              bridge().setClock(testClock);
              rm_partition p = nullptr;
              if (bridge().getPartition("GFP1", &p) != 0) return 1;
              return num(p, RM_PartitionState) == 4 ? 0 : 2;
            }),
            0);
  const Tick release[] = {{0, "GFP1:4", "GFP1:4"}, {4, "GFP1:4", "GFP1:4"}, {5, "GFP1:0", ""}};
  for (const Tick& t : release) {
    g_now = 1700000100 + t.at;
    EXPECT_EQ(partitions(), t.all) << t.at;
    EXPECT_EQ(partitions(RM_PARTITION_NOT_FREE), t.notFree) << t.at;
  }
  // Without timing both are at once.
  describe("torus 1 1 1\n");
  g_now = 1700000200;
  ASSERT_EQ(bridge().create("GFP1"), 0);
  EXPECT_EQ(partitions(), "GFP1:2");
}

// ---- failures on request ------------------------------------------------------------------

// Each call the negotiator's tests make fail answers the requested code and changes
// nothing, neither in memory nor in the state file; lifted, the same call succeeds.
TEST_F(StandIn, EachInjectedFailureChangesNothing) {
  describe("torus 2 1 1\npartition P1 bps R000 users ann\n");
  ASSERT_EQ(addLarge({"R100"}, {}), "GFP1");
  ASSERT_EQ(bridge().create("GFP1"), 0);
  struct Row {
    const char* env;
    std::function<int(StandIn&)> call;
    int rc;
  };
  const Row rows[] = {
      {"rm_get_GFK:7",
       [](StandIn&) {
         rm_GFK m = nullptr;
         int rc = bridge().getGFK(&m);
         if (rc == 0) bridge().freeGFK(m);
         return rc;
       },
       7},
      {"rm_get_partitions:4",
       [](StandIn&) {
         rm_partition_list l = nullptr;
         int rc = bridge().getPartitions(RM_PARTITION_NOT_FREE, &l);
         if (rc == 0) bridge().freePartitionList(l);
         return rc;
       },
       4},
      {"rm_get_jobs:6",
       [](StandIn&) {
         rm_job_list l = nullptr;
         int rc = bridge().getJobs(RM_JOB_ALL, &l);
         if (rc == 0) bridge().freeJobList(l);
         return rc;
       },
       6},
      {"rm_add_partition:5", [](StandIn& t) { return t.addLarge({"R000"}, {}).empty() ? 5 : 0; }, 5},
      {"pm_create_partition:9", [](StandIn&) { return bridge().create("P1"); }, 9},
      {"rm_add_part_user:12", [](StandIn&) { return bridge().addUser("P1", "bob"); }, 12},
      {"pm_destroy_partition:10", [](StandIn&) { return bridge().destroy("GFP1"); }, 10},
      {"rm_get_data/40:3",
       [](StandIn& t) {
         rm_handle p = t.partition("GFP1");
         int v = 0;
         return p ? bridge().getData(p, RM_PartitionState, &v) : -1;
       },
       3},
  };
  const std::string state = readFile(state_);
  const std::string before = partitions();
  for (const Row& r : rows) {
    setenv("QV_FAKE_GF_FAIL", (std::string("rm_free_job:1,") + r.env).c_str(), 1);
    EXPECT_EQ(r.call(*this), r.rc) << r.env;
    unsetenv("QV_FAKE_GF_FAIL");
    EXPECT_EQ(readFile(state_), state) << r.env;
    EXPECT_EQ(partitions(), before) << r.env;
    EXPECT_EQ(files(), "machine.gf machine.gf.state") << r.env;
  }
  // Lifted: the same calls go through.
  for (const Row& r : rows) EXPECT_EQ(r.call(*this), 0) << r.env;
  EXPECT_EQ(partitions(), "P1:2 GFP1:0 GFP2:0");
  rm_handle p1 = partition("P1");
  EXPECT_EQ(text(p1, RM_PartitionFirstUser), "ann");
  EXPECT_EQ(num(p1, RM_PartitionUsersNum), 2);
}

}  // namespace
