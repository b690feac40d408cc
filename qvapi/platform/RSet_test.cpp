#include "qvapi/platform/RSet.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

class RSetStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_rset.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
  std::string file(const std::string& name) {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
};

std::string text(const std::vector<int>& cpus) { return cpuListText(cpus).c_str(); }

// Which CPUs a set gets: the first group with room, the lowest free CPUs there, never a CPU
// another set holds; a set without room, a held name or a name that is no plain file name
// is refused and writes nothing.
TEST_F(RSetStandInTest, ASetTakesFreeCpusOfOneGroupOrIsRefusedWithoutChange) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // sets already there: "name cpus"
    const char* name;
    int count;
    std::vector<std::vector<int>> groups;
    int rc;
    const char* cpus;   // of the new set
    const char* error;  // a piece of the refusal
  } cases[] = {
      {"the lowest CPUs of the first group", {}, "s.0", 2, {{4, 5, 6}, {0, 1}}, 0, "4-5", ""},
      {"CPUs another set holds are passed over", {"a 4,6"}, "s.0", 1, {{4, 5, 6}}, 0, "5", ""},
      {"a group without room gives way to the next", {"a 4-5"}, "s.0", 2, {{4, 5, 6}, {0, 1}}, 0, "0-1", ""},
      {"the CPUs need not be adjacent", {"a 5"}, "s.0", 2, {{4, 5, 6}}, 0, "4,6", ""},
      {"no group with room", {"a 4-5"}, "s.0", 2, {{4, 5, 6}, {1}}, -1, "", "no group of CPUs has 2 CPUs free"},
      {"a name held already", {"s.0 9"}, "s.0", 1, {{4}}, -1, "", "exists already"},
      {"a name with a slash", {}, "../s", 1, {{4}}, -1, "", "not a plain name"},
      {"a hidden name", {}, ".s", 1, {{4}}, -1, "", "not a plain name"},
      {"no CPU asked for", {}, "s.0", 0, {{4}}, -1, "", "at least one CPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf " + dir_ + "/*").c_str()), 0);
    for (const std::string& b : c.before) {
      const size_t sp = b.find(' ');
      std::ofstream(dir_ + "/" + b.substr(0, sp)) << "admin\n" << b.substr(sp + 1) << "\n";
    }
    RSetStandIn sets(string(dir_.c_str()));
    std::vector<int> cpus = {99};
    string error;
    EXPECT_EQ(sets.make(c.name, "qorva", c.count, c.groups, cpus, error), c.rc) << error.c_str();
    EXPECT_EQ(text(cpus), c.cpus);
    EXPECT_NE(std::string(error.c_str()).find(c.error), std::string::npos) << error.c_str();
    EXPECT_EQ(sets.names().size(), c.before.size() + (c.rc == 0 ? 1 : 0));
    if (c.rc == 0) {
      EXPECT_EQ(file(c.name), std::string("qorva\n") + c.cpus + "\n");
      std::vector<int> read;
      EXPECT_EQ(sets.cpus(c.name, read, error), 0);
      EXPECT_EQ(text(read), c.cpus);
    }
  }
}

// A set of CPUs chosen elsewhere: exactly those (once each, ascending), or a refusal that
// writes nothing when one of them is held by another set, is no CPU, or none is asked for.
TEST_F(RSetStandInTest, ASetOfChosenCpusTakesExactlyThoseOrIsRefusedWithoutChange) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // sets already there: "name cpus"
    const char* name;
    std::vector<int> wanted;
    int rc;
    const char* cpus;   // of the new set
    const char* error;  // a piece of the refusal
  } cases[] = {
      {"the CPUs asked for, not the lowest free", {"a 0"}, "s.0", {6, 3}, 0, "3,6", ""},
      {"a CPU named twice counts once", {}, "s.0", {2, 2, 1}, 0, "1-2", ""},
      {"a CPU another set holds", {"a 4-5"}, "s.0", {3, 5}, -1, "", "CPU 5 is held by another resource set"},
      {"a negative number", {}, "s.0", {1, -2}, -1, "", "CPU -2 is no CPU"},
      {"nothing asked for", {}, "s.0", {}, -1, "", "at least one CPU"},
      {"a name held already", {"s.0 9"}, "s.0", {1}, -1, "", "exists already"},
      {"a name that is not plain", {}, "a/b", {1}, -1, "", "not a plain name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf " + dir_ + "/*").c_str()), 0);
    for (const std::string& b : c.before) {
      const size_t sp = b.find(' ');
      std::ofstream(dir_ + "/" + b.substr(0, sp)) << "admin\n" << b.substr(sp + 1) << "\n";
    }
    RSetStandIn sets(string(dir_.c_str()));
    std::vector<int> cpus = {99};
    string error;
    EXPECT_EQ(sets.make(c.name, "qorva", c.wanted, cpus, error), c.rc) << error.c_str();
    EXPECT_EQ(text(cpus), c.cpus);
    EXPECT_NE(std::string(error.c_str()).find(c.error), std::string::npos) << error.c_str();
    EXPECT_EQ(sets.names().size(), c.before.size() + (c.rc == 0 ? 1 : 0));
    if (c.rc == 0) {
      EXPECT_EQ(file(c.name), std::string("qorva\n") + c.cpus + "\n");
    }
  }
}

// Freeing: the owner's set goes, a set of another owner stays, a set that is not there is
// free already.
TEST_F(RSetStandInTest, OnlyTheOwnerFreesASet) {
  RSetStandIn sets(string(dir_.c_str()));
  std::vector<int> cpus;
  string error;
  ASSERT_EQ(sets.make("mine", "qorva", 1, {{0}}, cpus, error), 0) << error.c_str();
  std::ofstream(dir_ + "/theirs") << "admin\n1\n";
  EXPECT_EQ(sets.free("theirs", "qorva", error), -1);
  EXPECT_NE(std::string(error.c_str()).find("is not one of qorva"), std::string::npos) << error.c_str();
  EXPECT_EQ(access((dir_ + "/theirs").c_str(), F_OK), 0);
  EXPECT_EQ(sets.free("mine", "qorva", error), 0) << error.c_str();
  EXPECT_NE(access((dir_ + "/mine").c_str(), F_OK), 0);
  EXPECT_EQ(sets.free("mine", "qorva", error), 0);
  // Its CPU is free again.
  ASSERT_EQ(sets.make("next", "qorva", 1, {{0}}, cpus, error), 0) << error.c_str();
  EXPECT_EQ(text(cpus), "0");
}

// A directory others may write holds no sets: neither made nor freed there.
TEST_F(RSetStandInTest, ADirectoryOthersMayWriteIsRefused) {
  for (mode_t mode : {0777, 0775, 0757}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    std::ofstream(dir_ + "/planted") << "qorva\n0\n";
    RSetStandIn sets(string(dir_.c_str()));
    std::vector<int> cpus;
    string error;
    EXPECT_EQ(sets.make("s", "qorva", 1, {{0}}, cpus, error), -1);
    EXPECT_NE(std::string(error.c_str()).find("is not a directory of the starter's"), std::string::npos)
        << error.c_str();
    EXPECT_EQ(sets.free("planted", "qorva", error), -1);
    EXPECT_EQ(sets.names().size(), 1u);
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  RSetStandIn sets(string(dir_.c_str()));
  string error;
  EXPECT_EQ(sets.free("planted", "qorva", error), 0) << error.c_str();
}

// Binding: a process bound to a set runs on the set's CPUs only; an unknown set binds nothing.
TEST_F(RSetStandInTest, AttachBindsTheProcessToTheSetsCpus) {
  const std::vector<int> allowed = allowedCpus();
  ASSERT_FALSE(allowed.empty());
  RSetStandIn sets(string(dir_.c_str()));
  std::vector<int> cpus;
  string error;
  ASSERT_EQ(sets.make("s", "qorva", 1, {allowed}, cpus, error), 0) << error.c_str();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  EXPECT_EQ(sets.attach("nothing", child, error), -1);
  EXPECT_NE(std::string(error.c_str()).find("there is no resource set nothing"), std::string::npos);
  EXPECT_EQ(sets.attach("s", child, error), 0) << error.c_str();
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(child, sizeof mask, &mask), 0);
  std::vector<int> bound;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) bound.push_back(c);
  EXPECT_EQ(bound, cpus);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(RSetText, CpuListsRunTogether) {
  struct Case {
    std::vector<int> cpus;
    const char* text;
  } cases[] = {{{}, ""}, {{3}, "3"}, {{0, 1, 2}, "0-2"}, {{0, 2, 3, 7}, "0,2-3,7"}};
  for (const Case& c : cases) EXPECT_EQ(text(c.cpus), c.text);
}

}  // namespace
