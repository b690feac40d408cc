// The scratch-cluster generator: templates filled without leftovers, every keyword written is
// one the configuration reader knows and its value fits, and the tree has the modes the
// master and the daemons accept.
#include "tests/e2e/ClusterLayout.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "qvapi/config/Keyword.h"
#include "tests/e2e/ClusterRun.h"

namespace {

using e2e::ClusterSpec;

// The two hosts differ on purpose: cm runs no startd and keeps the default starter count, while
// ex1 runs both daemons with one starter. The ports are really picked, so the tests see what a
// live cluster would.
ClusterSpec twoHosts(const std::string& root) {
  ClusterSpec s;
  s.root = root;
  s.binDir = QV_BIN_DIR;
  s.templateDir = QV_TEMPLATE_DIR;
  s.hosts = {{"cm", true, false, -1}, {"ex1", true, true, 1}};
  s.ports = e2e::ClusterPorts::pickFree();
  return s;
}

// keyword -> value of each "keyword = value" line (comments and blank lines skipped).
std::map<std::string, std::string> statements(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find(" = ");
    if (eq == std::string::npos) continue;
    // A repeated keyword overwrites the earlier value, matching the rule that the later line wins.
    // For "A = 1" eq is 1, the key is "A" and the value starts at 4.
    m[l.substr(0, eq)] = l.substr(eq + 3);
  }
  return m;
}

// Each row runs with values for X and Y only, so @Z@ is the placeholder that must fail and be
// named in the error.
TEST(FillTemplate, ReplacesEveryPlaceholderAndNamesAMissingOne) {
  struct Row {
    std::string text;
    bool ok;
    std::string expect;  // the result, or a piece of the error
  } rows[] = {
      {"A = @X@\nB = @Y@/log\n", true, "A = 1\nB = two/log\n"},
      {"no placeholders\n", true, "no placeholders\n"},
      {"mail a@b\n", true, "mail a@b\n"},  // a lone '@' is text
      {"A = @Z@\n", false, "@Z@"},
  };
  for (const Row& r : rows) {
    std::string out, error;
    EXPECT_EQ(e2e::fillTemplate(r.text, {{"X", "1"}, {"Y", "two"}}, &out, &error), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(out, r.expect);
    } else {
      EXPECT_TRUE(e2e::contains(error, r.expect)) << error;
    }
  }
}

// Checks the template against the reader's own keyword table, so a misspelt keyword or a value of
// the wrong type shows up here and not when a daemon starts. The root need not exist, since
// configText writes nothing to it.
TEST(ClusterLayout, EveryKeywordIsKnownAndItsValueFits) {
  ClusterSpec s = twoHosts("/nonexistent");
  s.extra = {{"SCHEDD_INTERVAL", "5"}};
  for (const e2e::HostSpec& h : s.hosts) {
    std::string text, error;
    ASSERT_TRUE(e2e::configText(s, h, &text, &error)) << error;
    // Stricter than looking for unfilled placeholders: a lone '@', which fillTemplate lets
    // through, fails too.
    EXPECT_FALSE(e2e::contains(text, "@")) << text;
    for (const auto& [k, v] : statements(text)) {
      const Keyword::Info* info = Keyword::find(k.c_str());
      // An ASSERT, because info is dereferenced on the next lines.
      ASSERT_NE(info, nullptr) << "unknown keyword " << k;
      EXPECT_TRUE(info->scopes & Keyword::CFG) << k;
      string why;
      EXPECT_TRUE(Keyword::valueFits(info->type, v.c_str(), &why)) << k << " = " << v << ": " << why.c_str();
    }
  }
}

TEST(ClusterLayout, HostsShareTheirPortsAndTheShortIntervals) {
  ClusterSpec s = twoHosts("/nonexistent");
  std::vector<int> all = s.ports.all();
  std::set<int> ports(all.begin(), all.end());
  // The set drops duplicates, so a size of 8 proves that the eight ports differ.
  EXPECT_EQ(ports.size(), 8u);
  EXPECT_EQ(ports.count(-1), 0u);
  // Below the range of outgoing connections' local ports, which any process may take.
  int ephemeralLow = 32768;
  // If the file cannot be opened, nothing is extracted and 32768 stands, the same fallback the
  // picker uses.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  for (int p : all) {
    EXPECT_GT(p, 0);
    EXPECT_LT(p, ephemeralLow);
  }
  std::map<std::string, std::string> cm, ex1;
  std::string text, error;
  ASSERT_TRUE(e2e::configText(s, s.hosts[0], &text, &error)) << error;
  cm = statements(text);
  ASSERT_TRUE(e2e::configText(s, s.hosts[1], &text, &error)) << error;
  ex1 = statements(text);
  // A daemon finds its peer on another host through its own configuration, so these must be equal
  // on both hosts.
  for (const char* k : {"NEGOTIATOR_STREAM_PORT", "SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT", "CENTRAL_MANAGER_LIST"})
    EXPECT_EQ(cm[k], ex1[k]) << k;
  EXPECT_EQ(cm["CENTRAL_MANAGER_LIST"], "cm");
  EXPECT_EQ(cm["LOCAL_MACHINE"], "cm");
  EXPECT_EQ(ex1["LOCAL_MACHINE"], "ex1");
  EXPECT_EQ(cm["STARTD_RUNS_HERE"], "false");
  EXPECT_EQ(ex1["MAX_STARTERS"], "1");
  EXPECT_EQ(ex1["LOG"], s.root + "/ex1/log");
  // Values expected from the template and the default admin user. SCHEDD_INTERVAL is 2 here
  // because this spec sets no extra line.
  const std::map<std::string, std::string> fixed = {{"POLLING_FREQUENCY", "1"}, {"POLLS_PER_UPDATE", "1"},
                                                    {"SCHEDD_INTERVAL", "2"},   {"NEGOTIATOR_INTERVAL", "2"},
                                                    {"ACCT", "A_ON"},           {"ADMIN_ACCOUNT", "qorva"}};
  for (const auto& [k, v] : fixed) EXPECT_EQ(ex1[k], v) << k;
  EXPECT_EQ(ex1["MAIL_PROGRAM"], s.binDir + "/qv_mail_recorder");
}

TEST(ClusterLayout, WritesTheTreeWithPrivateDirectoriesAndOneStanzaPerHost) {
  char t[] = "/tmp/qv_layout_test.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  // One level below the temporary directory, so writeCluster has to make the root itself.
  std::string root = std::string(t) + "/cluster";
  ClusterSpec s = twoHosts(root);
  s.extra = {{"SCHEDD_INTERVAL", "7"}};
  std::string error;
  ASSERT_EQ(e2e::writeCluster(s, &error), 0) << error;
  for (const char* h : {"cm", "ex1"}) {
    for (const char* d : {"", "/log", "/spool", "/execute", "/comm", "/mail"}) {
      struct stat st;
      std::string p = root + "/" + h + d;
      ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
      // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
      // exactly 0755.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
      EXPECT_EQ(st.st_uid, geteuid()) << p;
    }
    auto cfg = statements(e2e::fileText(e2e::configPath(s, h)));
    EXPECT_EQ(cfg["SCHEDD_INTERVAL"], "7") << "an extra line wins over the template";
    EXPECT_EQ(cfg["ADMIN_FILE"], root + "/" + h + "/admin");
  }
  std::string admin = e2e::fileText(root + "/cm/admin");
  EXPECT_EQ(admin, e2e::fileText(root + "/ex1/admin"));
  // The leading newline requires the stanza to start a line. The piece stops at ex1's first line,
  // so ex1's own schedd_host line is not compared.
  EXPECT_TRUE(e2e::contains(admin, "\ncm: type = machine\n    schedd_host = true\nex1: type = machine\n")) << admin;

  // A template folder without the templates is an error naming the file, and nothing is half-written.
  ClusterSpec bad = twoHosts(std::string(t) + "/other");
  bad.templateDir = std::string(t) + "/none";
  // The administration template is read before any host directory is made, so the error names
  // admin.in and no Qorva_config appears.
  EXPECT_EQ(e2e::writeCluster(bad, &error), -1);
  EXPECT_TRUE(e2e::contains(error, "admin.in")) << error;
  EXPECT_FALSE(std::filesystem::exists(bad.root + "/cm/Qorva_config"));
  // Removes both the cluster root and the failed one, which share this parent.
  std::filesystem::remove_all(t);
}

}  // namespace
