// qvctl against a small configuration: its options and refusals as golden output, the orders
// it sends to scripted masters over real MUNGE-authenticated connections, and the programs it
// starts (a recording stand-in for the master and for the remote shell).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/transaction/Ack.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

const std::string kShort = "qvctl: Usage: qvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
const std::string kFull =
    kShort +
    "\t-H means \"display usage\"\n\t-v means \"display command version\"\n\t-q means \"display error messages "
    "only\"\n\t-g means \"send command to all machines in the cluster\"\n\t-h means \"send command to "
    "<hostname>\"\n\n\tWhere <keyword> is one of\n\t\t\"version\"\n\t\t\"start [drained]\"\n\t\t\"stop\"\n\t\t"
    "\"recycle\"\n\t\t\"reconfig\"\n\t\t\"flush\"\n\t\t\"suspend\"\n\t\t\"drain [schedd | startd [<classlist> | "
    "allclasses]]\"\n\t\t\"resume [schedd | startd [<classlist> | allclasses]]\"\n\t\t\"purge <machinelist>\"\n\t\t"
    "\"capture <eventname>\"\n\t\t\"purgeschedd\"\n";

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A master that records each control order ("<code> <classes...>") and answers reply.
class FakeMaster {
 public:
  FakeMaster(const char* address, int port, int reply)
      : daemon_(
            [this, reply](int, NetRecordStream& s) {
              CtlParms p;
              Element* e = &p;
              s.decode();
              std::string order = "undecodable";
              if (Element::route_decode(s, e)) {
                s.skiprecord();
                order = std::to_string(p.operation);
                for (const string& c : p.classList) order += " " + std::string(c.c_str());
                for (const string& h : p.hostNames) order += " @" + std::string(h.c_str());
              }
              {
                MutexLock g(mu_);
                orders_.push_back(order);
              }
              send_ack(s, reply);
              return false;
            },
            address, port) {}
  int port() const { return daemon_.port(); }
  std::vector<std::string> orders() {
    MutexLock g(mu_);
    return orders_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> orders_;
  ScriptedDaemon daemon_;
};

class QvctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    masterPort_ = qv_test::freePort();
    // Stand-ins for the master and the remote shell: each records its argv, one line per run.
    std::filesystem::create_directories(scratch_.dir() / "bin");
    recorder("master", 0);
    recorder("rsh", 0);
    machines_ = "127.0.0.1: type = machine\n    schedd_host = true\n";
  }
  // bin/<name>: appends "<name> <args>" to calls and exits with status.
  void recorder(const std::string& name, int status) {
    const std::string path = scratch_.path("bin/" + name);
    scratch_.write("bin/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> " + scratch_.path("calls") + "\nexit " +
                                      std::to_string(status) + "\n");
    chmod(path.c_str(), 0755);
  }
  void config(const std::string& extra = "", const std::string& admins = "") {
    scratch_.writeConfig(
        command_test::unusedPort(), command_test::unusedPort(), admins.empty() ? command_test::currentUser() : admins,
        "MASTER_STREAM_PORT = " + std::to_string(masterPort_) + "\nMASTER = " + scratch_.path("bin/master") +
            "\nQV_RSH_COMMAND = " + scratch_.path("bin/rsh") + "\n" + extra);
    scratch_.write("admin", machines_);
  }
  RunResult qvctl(const std::vector<std::string>& args, const std::string& cfg = "") {
    return scratch_.run("qvctl", args, "", cfg);
  }
  std::string calls() { return readFile(scratch_.path("calls")); }

  Scratch scratch_;
  int masterPort_ = 0;
  std::string machines_;
};

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += " " + a;
  return out;
}

TEST_F(QvctlTest, OptionsAndWordsPrintTheirUsage) {
  config();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-?"}, 0, kFull},
      {{"stop", "-?x"}, 0, kFull},
      {{"-H"}, 0, kFull},
      {{"-a", "stop"}, 1, kFull},
      {{"-s", "stop"}, 1, kFull},
      {{"-x", "stop"}, 1, kShort},
      {{"-q", "-x", "stop"}, 1, kShort},
      {{"-h"}, 1, kShort},
      {{}, 1, kFull},
      {{"-q"}, 1, ""},  // the full usage is not printed under -q
      {{"-"}, 1, kFull},
      {{"-", "stop"}, 1, kFull},
      {{"drain", "-x"}, 1, kFull},
      {{"stop\xc3\xa9"},
       1,
       "qvctl: 2512-297 The arguments of this command contain characters not in the ASCII "
       "character set. Exiting.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qvctl(c.args);
    EXPECT_EQ(r.status, c.status) << joined(c.args);
    EXPECT_EQ(r.out, c.out) << joined(c.args);
  }
  RunResult v = qvctl({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("qvctl            ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("  131\n"), std::string::npos) << v.out;
  EXPECT_TRUE(calls().empty()) << calls();
}

TEST_F(QvctlTest, RefusalsBeforeTheHostsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string extra, admins;
    std::string out;  // the first line printed
    bool usage;       // the full usage follows
  } cases[] = {
      {{"purge"}, "", "", "qvctl: 2512-181 No machinelist specified for purge. Command was not sent.\n", true},
      {{"bogus"}, "", "", "qvctl: 2512-182 The keyword bogus is not valid.\n", true},
      {{"stop", "now"}, "", "", "qvctl: 2512-182 The keyword stop is not valid.\n", true},
      {{"capture"}, "", "", "qvctl: 2512-185 No event name specified for capture. Command was not sent.\n", true},
      {{"stop"}, "", " ", "qvctl: 2512-007 QORVA_ADMIN not specified in configuration file!\n", false},
      {{"stop"},
       "",
       "somebody_else",
       "qvctl: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n",
       false},
      {{"stop"},
       "QV_RSH_COMMAND = /nonexistent/rsh\n",
       "",
       "qvctl: 2512-629 The configuration keyword QV_RSH_COMMAND is set to \"/nonexistent/rsh\".  However, "
       "\"/nonexistent/rsh\" is not found on the system.  Please verify that the full path name of the executable is "
       "specified.\n",
       false},
      {{"stop"},
       "DCE_ENABLEMENT = true\n",
       "",
       "qvctl: 2512-190 DCE is enabled for this Qorvane cluster. However, qvctl is unable to determine your DCE "
       "identity. Your DCE credentials may have expired.\n",
       false},
      {{"stop"},
       "SECURITY_MECHANISM = hxsec\nSEC_ADMIN_GROUP = admins\n",
       "",
       "qvctl: 2512-191 HXSEC is enabled for this Qorvane cluster. The SEC_SERVICES_GROUP keyword of the "
       "configuration file must be assigned a value.\n",
       false},
  };
  FakeMaster master("127.0.0.1", masterPort_, 0);
  ASSERT_EQ(master.port(), masterPort_);
  for (const Case& c : cases) {
    // The rsh row replaces the stand-in's path: later lines win.
    config(c.extra, c.admins);
    RunResult r = qvctl(c.args);
    EXPECT_EQ(r.status, 1) << joined(c.args) << " " << c.extra;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << joined(c.args) << "\n" << r.out;
    EXPECT_EQ(r.out == c.out + kFull, c.usage) << r.out;
    if (!c.usage) {
      EXPECT_EQ(r.out.substr(c.out.size()).find("Usage"), std::string::npos) << r.out;
    }
  }
  RunResult none = qvctl({"stop"}, scratch_.path("missing_config"));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "qvctl: 2512-023 Could not obtain configuration data.\n");
  EXPECT_NE(none.err.find("cannot open the file"), std::string::npos) << none.err;
  EXPECT_TRUE(master.orders().empty()) << "a refused command sent an order";
}

TEST_F(QvctlTest, StopGoesToTheNamedMasterAndSaysSo) {
  config();
  FakeMaster master("127.0.0.1", masterPort_, 0);
  ASSERT_EQ(master.port(), masterPort_);
  RunResult r = qvctl({"-h", "127.0.0.1", "stop"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "qvctl: Sent stop command to host 127.0.0.1\n");
  EXPECT_EQ(master.orders(), std::vector<std::string>{"1"});
  RunResult q = qvctl({"-q", "stop"});
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(q.out, "");
  struct Case {
    std::vector<std::string> args;
    std::string order;
  } cases[] = {
      {{"recycle"}, "2"},
      {{"reconfig"}, "3"},
      {{"drain"}, "4"},
      {{"drain", "startd"}, "5"},
      {{"drain", "schedd"}, "6"},
      {{"drain", "startd", "allclasses"}, "7 allclasses"},
      {{"flush"}, "8"},
      {{"suspend"}, "10"},
      {{"resume"}, "11"},
      {{"resume", "startd", "allclasses"}, "14 allclasses"},
      {{"capture", "ev1"}, "15 ev1"},
  };
  for (const Case& c : cases) {
    const size_t before = master.orders().size();
    RunResult s = qvctl(c.args);
    EXPECT_EQ(s.status, 0) << joined(c.args) << s.out;
    EXPECT_EQ(s.out, "qvctl: Sent " + c.args[0] + " command to host 127.0.0.1\n");
    ASSERT_EQ(master.orders().size(), before + 1) << joined(c.args);
    EXPECT_EQ(master.orders().back(), c.order);
  }
  // A class the configuration does not know is refused, and told, before anything is sent.
  const size_t before = master.orders().size();
  RunResult bad = qvctl({"drain", "startd", "no_such_class"});
  EXPECT_EQ(bad.status, 22);
  EXPECT_EQ(bad.out, "qvctl: The drain command was not sent: class no_such_class is not configured.\n");
  EXPECT_EQ(master.orders().size(), before);
}

// Every refusal of the class check is told with its reason, -q or not, and ends the command
// with 22 before anything is sent; classes the configuration knows go out.
TEST_F(QvctlTest, ClassCheckRefusalsAreToldAndExit22) {
  machines_ += "small: type = class\nbig: type = class\n";
  config();
  FakeMaster master("127.0.0.1", masterPort_, 0);
  ASSERT_EQ(master.port(), masterPort_);
  const std::string drainRefused = "qvctl: The drain command was not sent: class nosuch is not configured.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"drain", "startd", "nosuch"}, drainRefused},
      {{"drain", "startd", "small", "nosuch", "big"}, drainRefused},
      {{"-q", "drain", "startd", "nosuch"}, drainRefused},
      {{"-h", "127.0.0.1", "drain", "startd", "nosuch"}, drainRefused},
      {{"resume", "startd", "big", "nosuch"},
       "qvctl: The resume command was not sent: class nosuch is not configured.\n"},
      {{"-h", "127.0.0.9", "resume", "startd", "small"},
       "qvctl: The resume command was not sent: machine 127.0.0.9 is not configured.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qvctl(c.args);
    EXPECT_EQ(r.status, 22) << joined(c.args);
    EXPECT_EQ(r.out, c.out) << joined(c.args);
    EXPECT_EQ(r.err, "") << joined(c.args);
  }
  EXPECT_TRUE(master.orders().empty()) << master.orders().front();
  RunResult sent = qvctl({"drain", "startd", "small", "big"});
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(sent.out, "qvctl: Sent drain command to host 127.0.0.1\n");
  EXPECT_EQ(master.orders(), std::vector<std::string>{"7 small big"});
}

TEST_F(QvctlTest, RefusalsAndUnreachableMastersCountAndThePassGoesOn) {
  // The machines in the administration file's key order: 127.0.0.1 (nobody listens), .2, .3.
  machines_ =
      "127.0.0.3: type = machine\n    schedd_host = true\n"
      "127.0.0.1: type = machine\n    schedd_host = true\n"
      "127.0.0.2: type = machine\n    schedd_host = true\n";
  config();
  FakeMaster good("127.0.0.2", masterPort_, 0);
  FakeMaster refusing("127.0.0.3", masterPort_, -1);
  ASSERT_EQ(good.port(), masterPort_);
  ASSERT_EQ(refusing.port(), masterPort_);
  RunResult r = qvctl({"-g", "flush"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "qvctl: 2512-183 Error occurred sending flush command to 127.0.0.1\n"
            "qvctl: Sent flush command to host 127.0.0.2\n"
            "qvctl: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n");
  EXPECT_EQ(good.orders(), std::vector<std::string>{"8"});
  EXPECT_EQ(refusing.orders(), std::vector<std::string>{"8"});
}

TEST_F(QvctlTest, StartRunsTheMasterLocallyOrThroughTheRemoteShell) {
  machines_ =
      "127.0.0.1: type = machine\n    schedd_host = true\n"
      "127.0.0.2: type = machine\n";
  config("QV_ALT_CONFIG_PATH = /etc/alt\n");
  const std::string master = scratch_.path("bin/master");
  RunResult local = qvctl({"start"});
  EXPECT_EQ(local.status, 0) << local.out;
  EXPECT_EQ(local.out, "qvctl: Attempting to start Qorvane on host 127.0.0.1\n");
  EXPECT_EQ(calls(), "master -C /etc/alt\n");
  std::filesystem::remove(scratch_.path("calls"));

  RunResult all = qvctl({"-q", "-g", "start", "drained"});
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(calls(),
            "rsh 127.0.0.1 -n " + master + " -q -d -C /etc/alt\nrsh 127.0.0.2 -n " + master + " -q -d -C /etc/alt\n");
  std::filesystem::remove(scratch_.path("calls"));

  // With MACHINE_AUTHENTICATE a host outside the machine list is not started; the pass goes on.
  config("MACHINE_AUTHENTICATE = true\n");
  RunResult stranger = qvctl({"-h", "127.0.0.9", "start"});
  EXPECT_EQ(stranger.status, 0) << stranger.out;
  EXPECT_EQ(stranger.out,
            "qvctl: Attempting to start Qorvane on host 127.0.0.9\n"
            "qvctl: Host name 127.0.0.9 not in machine list.\n"
            "qvctl: Not starting Qorvane on 127.0.0.9.\n");
  EXPECT_EQ(calls(), "");

  // A start is refused to nobody on the administrator list; a master that fails counts.
  config("", "somebody_else");
  recorder("master", 3);
  RunResult failed = qvctl({"start"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out,
            "qvctl: Attempting to start Qorvane on host 127.0.0.1\n"
            "qvctl: Not starting Qorvane on 127.0.0.1.\n");
  EXPECT_EQ(calls(), "master \n");
}

TEST_F(QvctlTest, VersionAndPurgescheddRunTheirPrograms) {
  machines_ =
      "127.0.0.1: type = machine\n    schedd_host = true\n"
      "127.0.0.2: type = machine\n    schedd_host = true\n";
  config();
  RunResult v = qvctl({"-g", "version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(calls(), "master -V\nrsh 127.0.0.2 -n " + scratch_.path("bin/master") + " -V\n");
  std::filesystem::remove(scratch_.path("calls"));

  RunResult missing = qvctl({"purgeschedd"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "qvctl: The purge tool " + scratch_.path("bin/qvpurgeschedd") + " cannot be run.\n");
  recorder("qvpurgeschedd", 7);
  RunResult p = qvctl({"-h", "127.0.0.2", "purgeschedd"});
  EXPECT_EQ(p.status, 7);
  EXPECT_EQ(calls(), "qvpurgeschedd -h 127.0.0.2\n");
}

}  // namespace
