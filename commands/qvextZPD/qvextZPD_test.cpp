// qvextZPD over the fake cluster suite: the stanzas of a fixture domain (golden), -m and -a,
// a lone workstation, each failure of the suite with its status, and the options.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "commands/lib/testing/CommandTestUtil.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

const std::string kData = std::string(QV_SOURCE_DIR) + "/commands/qvextZPD/testdata/";
const std::string kSuite = std::string(QV_BIN_DIR) + "/../zqnv/lib";
const std::string kUsage = "qvextZPD: Usage: qvextZPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n";

std::string golden(const std::string& name) {
  std::ifstream in(kData + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class QvExtZpd : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const std::string& db = "domain.db", const std::string& fail = "",
                const std::string& suite = kSuite) {
    std::vector<std::string> env = {"ZQNV_LIB_DIR=" + suite, "QV_FAKE_ZQNV_DB=" + kData + db,
                                    "QV_FAKE_ZQNV_FAIL=" + fail};
    return scratch_.run("qvextZPD", args, "", "", env);
  }
  // The output after its heading, whose date is checked for its form only; "" when the
  // heading is not there.
  static std::string body(const std::string& out, const std::string& cluster, const std::string& id) {
    const std::regex heading("^\\n#qvextZPD: Cluster = \"" + cluster + "\" ID = \"" + id +
                             "\" on [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\\n");
    std::smatch m;
    if (!std::regex_search(out, m, heading)) return "";
    return out.substr(m.length());
  }
  Scratch scratch_;
};

TEST_F(QvExtZpd, TheDomainsStanzas) {
  RunResult r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(r.out, "qvpd", "3F2A-77"), golden("domain.out")) << r.out;
  EXPECT_EQ(r.err, golden("domain.err"));
}

// -m keeps the machine stanzas and their aliases, nothing of the adapters.
TEST_F(QvExtZpd, MachineStanzasOnly) {
  RunResult r = run({"-m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(r.out, "qvpd", "3F2A-77"),
            "\nnodeA: type = machine\n\talias = 127.0.0.21 127.0.0.24\n"
            "\nnodeB: type = machine\n\talias = 127.0.0.31 127.0.0.32 127.0.0.33\n");
}

// -a names the adapter whose interface name labels the machine; a machine without it keeps
// its peer node name and is named in 2512-688.
TEST_F(QvExtZpd, TheAdapterNamingTheMachine) {
  RunResult r = run({"-m", "-a", "ml0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(r.out, "qvpd", "3F2A-77"),
            "\n127.0.0.24: type = machine\n\talias = 127.0.0.21\n"
            "\nnodeB: type = machine\n\talias = 127.0.0.31 127.0.0.32 127.0.0.33\n");
  EXPECT_NE(r.err.find("qvextZPD: 2512-688 The \"-a\" parameter was specified but no adapters of type \"ml0\" could be "
                       "found for the OSI (machine) \"nodeB\"."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("(machine) \"nodeA\""), std::string::npos) << r.err;
}

// Outside a peer domain: the local machine alone, status 10.
TEST_F(QvExtZpd, ALoneWorkstation) {
  char host[257] = {};
  gethostname(host, sizeof host - 1);
  RunResult r = run({}, "iw.db");
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_EQ(body(r.out, "IW", ""), std::string("\n") + host + ": type = machine\n") << r.out;
  EXPECT_NE(r.err.find("qvextZPD: 2512-678 "), std::string::npos) << r.err;
}

// Each failure of the suite: its message, its status, and whether the stanzas still come.
TEST_F(QvExtZpd, SuiteFailures) {
  struct Case {
    const char* fail;
    int status;
    const char* message;
    bool stanzas;
  } cases[] = {
      {"cluster_info:3", 16, "qvextZPD: 2512-677 ", false},
      {"session_start:4", 17, "qvextZPD: 2512-679 Unable to start tqw session. Error code 4", false},
      {"select_nodes:5", 18, "qvextZPD: 2512-680 ", false},
      {"node_entry:9", 19, "qvextZPD: 2512-681 ", false},
      {"select_ifaces/nodeB:7", 5, "qvextZPD: 2512-682 OSI \"nodeB\" could not be queried", true},
      {"iface_entry:12", 6, "qvextZPD: 2512-683 OSI \"nodeA\" could not be queried", true},
      {"iface_entry:196645", 0, "", true},
      {"iface_entry:196645,select_ifaces_retry/nodeA:8", 5, "qvextZPD: 2512-682 OSI \"nodeA\"", true},
      {"session_end:2", 1, "qvextZPD: 2512-684 Unable to end tqw session. Error code 2", true},
  };
  for (const Case& c : cases) {
    RunResult r = run({}, "domain.db", c.fail);
    EXPECT_EQ(r.status, c.status) << c.fail << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fail << "\n" << r.err;
    EXPECT_EQ(r.out.find("nodeB: type = machine") != std::string::npos, c.stanzas) << c.fail << "\n" << r.out;
    if (!c.stanzas) {
      EXPECT_EQ(r.out, "") << c.fail;
    }
  }
}

// The short attribute list of the retry still gives the adapters.
TEST_F(QvExtZpd, TheRetryWithTheShortAttributeList) {
  RunResult r = run({}, "domain.db", "iface_entry:196645");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("127.0.0.21: type = adapter\n\tadapter_name = en0\n"), std::string::npos) << r.out;
}

TEST_F(QvExtZpd, NoSuite) {
  RunResult r = run({}, "domain.db", "", scratch_.path("nowhere"));
  EXPECT_EQ(r.status, 20);
  EXPECT_NE(r.err.find("qvextZPD: 2512-690 Unable to open the file " + scratch_.path("nowhere")), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(QvExtZpd, Options) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-?"}, 0, kUsage, ""},
      {{"-m", "-?x"}, 0, kUsage, ""},
      {{"-x"}, 1, "", kUsage},
      {{"-a"}, 1, "", kUsage},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
  RunResult help = run({"-H"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(kUsage + "\t -H : display long help information.\n", 0), 0u) << help.out;
  RunResult version = run({"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qvextZPD         ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("  131\n"), std::string::npos) << version.out;
}

}  // namespace
