/*
 * Tests the control command from keyword parsing through the local checks to the exchange with a
 * daemon. The parser tests need only a CtlParms, while the fixture's tests install a small
 * configuration and override the API settings so that commands reach a scripted daemon on
 * 127.0.0.1. That daemon records the order it decodes and answers a chosen integer, or nothing,
 * and the tests compare both ends. The settings and the installed configuration are process-wide,
 * so the fixture takes them down after each test.
 */
#include "qvapi/api/ControlCommand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// Converts to std::string element by element, so results compare directly with the expected
// vectors.
std::vector<std::string> plain(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.push_back(s.c_str());
  return out;
}

// The running user's own name goes into the administrator list, so the tests do not depend on one
// account.
std::string me() { return userNameOf(getuid()).c_str(); }

// Each argv starts with "qvctl -q" and parsing starts at index 2, which shows that the words
// before first are skipped. The case without words makes argc equal to first, hence -2.
TEST(SetCtlParms, KeywordsGiveTheirCodesAndLists) {
  struct Case {
    std::vector<const char*> words;
    int rc;
    int code;
    std::vector<std::string> classes;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {{"version"}, 0, 16, {}, {}},
      {{"start"}, 0, 0, {}, {}},
      {{"start", "drained"}, 0, 18, {}, {}},
      {{"stop"}, 0, 1, {}, {}},
      {{"recycle"}, 0, 2, {}, {}},
      {{"reconfig"}, 0, 3, {}, {}},
      {{"drain"}, 0, 4, {}, {}},
      {{"drain", "startd"}, 0, 5, {}, {}},
      {{"drain", "schedd"}, 0, 6, {}, {}},
      {{"drain", "startd", "allclasses"}, 0, 7, {"allclasses"}, {}},
      {{"drain", "startd", "small", "big"}, 0, 7, {"small", "big"}, {}},
      {{"flush"}, 0, 8, {}, {}},
      {{"purge", "n1", "n2"}, 0, 9, {}, {"n1", "n2"}},
      {{"suspend"}, 0, 10, {}, {}},
      {{"resume"}, 0, 11, {}, {}},
      {{"resume", "startd"}, 0, 12, {}, {}},
      {{"resume", "schedd"}, 0, 13, {}, {}},
      {{"resume", "startd", "small"}, 0, 14, {"small"}, {}},
      {{"capture", "nightly"}, 0, 15, {"nightly"}, {}},
      {{"purgeschedd"}, 0, 17, {}, {}},
      // Refusals: the record keeps what it held (code 99 below).
      {{"purge"}, -1, 99, {}, {}},
      {{"capture"}, -3, 99, {}, {}},
      {{"capture", "a", "b"}, -2, 99, {}, {}},
      {{"bogus"}, -2, 99, {}, {}},
      {{"Stop"}, -2, 99, {}, {}},
      {{"stop", "now"}, -2, 99, {}, {}},
      {{"start", "fast"}, -2, 99, {}, {}},
      {{"drain", "schedd", "small"}, -2, 99, {}, {}},
      {{}, -2, 99, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("qvctl"), const_cast<char*>("-q")};
    for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
    CtlParms p;
    // 99 is no operation code, so finding it afterwards proves that a refusal left the operation
    // alone.
    p.operation = 99;
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
    // The vector has no null at its end, so here argc alone bounds the words.
    EXPECT_EQ(c.rc, setCtlParms(p, static_cast<int>(argv.size()), argv.data(), 2));
    EXPECT_EQ(c.code, p.operation);
    EXPECT_EQ(c.classes, plain(p.classList));
    EXPECT_EQ(c.hosts, plain(p.hostNames));
    // The schedd's purge takes its machines from the command's host list.
    EXPECT_EQ(c.hosts, plain(p.hostList));
  }
}

// One record is parsed into twice: the machine n1 left by purge must be gone after stop, or a
// later order would carry it along.
TEST(SetCtlParms, LaterKeywordReplacesEarlierLists) {
  CtlParms p;
  char* purge[] = {const_cast<char*>("purge"), const_cast<char*>("n1"), nullptr};
  ASSERT_EQ(0, setCtlParms(p, 2, purge, 0));
  char* stop[] = {const_cast<char*>("stop"), nullptr};
  ASSERT_EQ(0, setCtlParms(p, 1, stop, 0));
  EXPECT_EQ(1, p.operation);
  EXPECT_TRUE(p.hostNames.empty());
  EXPECT_TRUE(p.hostList.empty());
}

// The names huge and node9 used below are absent from these stanzas on purpose.
const char* kAdminFile =
    "small: type = class\n"
    "big: type = class\n"
    "node1: type = machine\n";

class ControlCommandTest : public ::testing::Test {
 protected:
  // The overrides go before the fixture's own reference and before its members, since the settings
  // point at munge_. set_ is null when a test configured nothing or has already released it.
  void TearDown() override {
    ApiSettings::TEST_override(nullptr);
    ConfigSet::TEST_uninstall();
    if (set_ != nullptr) set_->rel_ref("test");
  }
  // Returns void because ASSERT_EQ needs that. The fixture takes its own reference before the load
  // and keeps it in set_, apart from whatever install does.
  void configure(const std::string& admins) {
    std::string admin = files_.write("admin", kAdminFile);
    std::string cfg = files_.write("Qorva_config", "QORVA_ADMIN = " + admins + "\nADMIN_FILE = " + admin + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(0, set_->load(cfg.c_str()));
    ConfigSet::install(set_);
  }
  // Both ports are the same, so one scripted daemon can play the master or the schedd; the route
  // word tells which was meant.
  void target(int port) {
    ApiSettings s;
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.masterPort = port;
    s.scheddPort = port;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  MungeAuthenticator munge_;
};

TEST_F(ControlCommandTest, VerifyConfigJudgesTheAdministratorList) {
  struct Case {
    std::string admins;
    int rc;
  };
  const Case cases[] = {
      {me(), 0},        {"zz_other " + me() + " yy_third", 0}, {"zz_other,yy_third", -3},
      {me() + "x", -3},  // a whole name, not a prefix
      {"", -2},
  };
  // The port does not matter here; the override keeps the constructor from creating the process
  // object, which would bring in a configuration of its own.
  target(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admins);
    configure(c.admins);
    ControlCommand cmd("qvctl");
    EXPECT_EQ(c.rc, cmd.verifyConfig());
    // Each case must uninstall and release its set before the next configure overwrites set_.
    // Clearing the pointer keeps TearDown from releasing it a second time.
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
    set_ = nullptr;
  }
  // The loop has uninstalled the last set, so this command finds none.
  ControlCommand cmd("qvctl");
  EXPECT_EQ(-1, cmd.verifyConfig());  // no configuration in force
}

TEST_F(ControlCommandTest, VerifyClassesNeedsConfiguredClassesAndHosts) {
  configure(me());
  target(1);
  ControlCommand cmd("qvctl");
  struct Case {
    std::vector<std::string> classes;
    std::vector<const char*> hosts;  // empty: no host list
    int rc;
    std::string why;  // the reason given back ("" : left as it was)
  };
  const Case cases[] = {
      {{"small"}, {}, 1, ""},
      {{"small", "big"}, {"node1"}, 1, ""},
      {{"small", "huge"}, {}, 0, "class huge is not configured"},
      {{"small"}, {"node9"}, 0, "machine node9 is not configured"},
      {{"huge"}, {"node9"}, 0, "class huge is not configured"},
      {{}, {}, -1, "no class list was given"},
  };
  for (const Case& c : cases) {
    CtlParms p;
    for (const std::string& n : c.classes) p.classList.push_back(string(n.c_str()));
    std::vector<char*> hosts;
    for (const char* h : c.hosts) hosts.push_back(const_cast<char*>(h));
    hosts.push_back(nullptr);
    // An empty host case passes null, which skips the machine check; the others pass the array
    // with its closing null.
    char** list = c.hosts.empty() ? nullptr : hosts.data();
    const int count = c.hosts.empty() ? 0 : 1;
    const std::string label = c.classes.empty() ? "" : c.classes.back();
    // A fresh text for each case, so an empty one after a success shows that why was not written.
    string why;
    EXPECT_EQ(c.rc, cmd.verifyClasses(&p, count, list, &why)) << label;
    EXPECT_EQ(c.why, why.c_str()) << label;
    EXPECT_EQ(c.rc, cmd.verifyClasses(&p, count, list)) << label << " (no place for the reason)";
  }
  // Only the installation ends here; set_ still holds its reference for TearDown to release.
  ConfigSet::TEST_uninstall();
  CtlParms p;
  p.classList.push_back("small");
  string why;
  EXPECT_EQ(-2, cmd.verifyClasses(&p, 0, nullptr, &why));
  EXPECT_STREQ("no configuration is in force", why.c_str());
}

// A scripted master or schedd: keeps the decoded order and answers reply (none when null).
struct Daemon {
  // Guards operation and hosts, which the handler writes and the test reads.
  Mutex mu;
  // Not 0, because 0 is the code of start and would look like a received order.
  int operation = -1;
  std::vector<std::string> hosts;
  // The handler keeps this and the reply pointer, not copies, so both must outlive the scripted
  // daemon that runs it.
  ScriptedDaemon::Handler handler(const int* reply) {
    return [this, reply](int, NetRecordStream& s) {
      s.decode();
      ElementPtr e = Element::route_decode(s);
      if (e == nullptr) return false;
      CtlParms* p = element_cast<CtlParms>(e).release();
      if (p == nullptr) return false;
      // The reference covers the reading of the raw pointer; what the test needs is copied out
      // before it is released.
      p->get_ref("test");
      {
        MutexLock g(mu);
        operation = p->operation;
        hosts = plain(p->hostNames);
      }
      p->rel_ref("test");
      // The order is already recorded, but no integer is sent, so the sender's read fails and its
      // status stays 0.
      if (reply == nullptr) return false;
      // The incoming record is finished before the stream turns to writing, the mirror of
      // sendTransaction's order.
      s.skiprecord();
      s.encode();
      int r = *reply;
      return s.route(r) && s.endofrecord(1);
    };
  }
};

TEST_F(ControlCommandTest, SendTransactionReportsTheDaemonsAnswer) {
  // Comes before any scripted daemon decodes a record.
  model_register_allocators();
  struct Case {
    const char* name;
    int daemon;
    // Unfilled entries are null, which the word count below relies on.
    const char* keyword[3];
    const int* reply;
    int rc;
    int status;
    unsigned word;
  };
  // Static, so the addresses held in the cases and the handlers stay valid.
  static const int kOk = 0, kRefused = -1, kOther = -7;
  const Case cases[] = {
      {"stop accepted",
       ControlCommand::kMaster,
       {"stop"},
       &kOk,
       1,
       0,
       routeWord(kOriginCommand, kOriginMaster, tx::Control)},
      {"refused as no administrator",
       ControlCommand::kMaster,
       {"recycle"},
       &kRefused,
       0,
       ControlCommand::kNotAdministrator,
       routeWord(kOriginCommand, kOriginMaster, tx::Control)},
      {"other refusal",
       ControlCommand::kMaster,
       {"flush"},
       &kOther,
       0,
       -1,
       routeWord(kOriginCommand, kOriginMaster, tx::Control)},
      {"no answer",
       ControlCommand::kMaster,
       {"stop"},
       nullptr,
       0,
       0,
       routeWord(kOriginCommand, kOriginMaster, tx::Control)},
      {"purge to the schedd",
       ControlCommand::kSchedd,
       {"purge", "n1", "n2"},
       &kOk,
       1,
       0,
       routeWord(kOriginCommand, kOriginSchedd, tx::Control)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the scripted daemon and so destroyed after it, since the handler points into
    // d.
    Daemon d;
    ScriptedDaemon daemon(d.handler(c.reply));
    target(daemon.port());
    ControlCommand cmd("qvctl");
    CtlParms* p = new CtlParms();
    p->get_ref("test");
    // The table holds only one-word and three-word commands: a third entry, as in purge n1 n2,
    // means 3, otherwise 1.
    int n = c.keyword[2] ? 3 : 1;
    ASSERT_EQ(0, setCtlParms(*p, n, const_cast<char**>(c.keyword), 0));
    EXPECT_EQ(c.rc, cmd.sendTransaction(p, c.daemon, "127.0.0.1"));
    EXPECT_EQ(c.status, cmd.status());
    ASSERT_TRUE(daemon.waitConnections(1));
    EXPECT_TRUE(daemon.authFailures().empty());
    ASSERT_FALSE(daemon.words().empty());
    EXPECT_EQ(c.word, static_cast<unsigned>(daemon.words()[0]));
    // Declared last in the loop body, so the lock is released before the scripted daemon is
    // destroyed.
    MutexLock g(d.mu);
    EXPECT_EQ(p->operation, d.operation);
    EXPECT_EQ(plain(p->hostNames), d.hosts);
    p->rel_ref("test");
  }
}

TEST_F(ControlCommandTest, UnreachableDaemonIsAFailure) {
  int port;
  {
    // The scripted daemon lives just long enough to yield a port number; after the block it no
    // longer listens there.
    ScriptedDaemon gone([](int, NetRecordStream&) { return false; });
    port = gone.port();
  }
  target(port);
  ControlCommand cmd("qvctl");
  CtlParms p;
  EXPECT_EQ(0, cmd.sendTransaction(&p, ControlCommand::kMaster, "127.0.0.1"));
  EXPECT_EQ(0, cmd.status());
  // 2 is neither kSchedd (1) nor kMaster (3), so the call returns before opening a connection.
  EXPECT_EQ(0, cmd.sendTransaction(&p, 2, "127.0.0.1"));  // no such daemon
}

}  // namespace
