// qvmodify run as a program against a scripted central manager: its usage texts, the checks
// of each value (a refused value sends nothing), the record it sends and its lines for the
// central manager's answers.
#include "commands/lib/ModifyCommand.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvModifyParms.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

constexpr const char* kStep = "h1.5.0";

// The central manager: notes each modify record as one line; answers 0, or refuses with the
// scripted code and name (-1, then the two arrays, as the negotiator does).
class ScriptedCm {
 public:
  ScriptedCm(int code, std::string name)
      : code_(code), name_(std::move(name)), daemon_([this](int w, NetRecordStream& s) { return serve(w, s); }) {}
  int port() const { return daemon_.port(); }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    auto* p = dynamic_cast<QvModifyParms*>(e.get());
    std::string line = "request " + std::to_string(word & 0xFFFFFF);
    if (p != nullptr) {
      line += " kind " + std::to_string(p->kind) + " int " + std::to_string(p->intValue) + " int64 " +
              std::to_string(p->int64Value) + " text \"" + p->textValue.c_str() + "\" steps";
      for (const string& st : p->stepList) line += std::string(" ") + st.c_str();
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      records_.push_back(line);
    }
    s.encode();
    if (code_ == 0) {
      int zero = 0;
      return s.route(zero) && s.endofrecord(1);
    }
    int minus = -1;
    if (!s.route(minus) || !s.endofrecord(1)) return false;
    Element* codes = Element::allocate_array(QV_INTEGER, std::vector<int>{code_});
    Element* names = Element::allocate_array(QV_STRING, std::vector<string>{string(name_.c_str())});
    const bool ok = s.route(codes) && s.route(names) && s.endofrecord(1);
    codes->deallocate();
    names->deallocate();
    return ok;
  }

  int code_;
  std::string name_;
  std::mutex mu_;
  std::vector<std::string> records_;
  ScriptedDaemon daemon_;
};

const std::string kUsage =
    "Usage: qvmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -x execution_factor | -c consumable_cpus | -m "
    "consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p "
    "{preempt|nopreempt} | -k keyword=value ... } jobstep }\n";
const std::string kSent = "qvmodify: request has been sent to Qorvane.\n";
const std::string kNotSent = "qvmodify: request has not been sent to Qorvane.\n";

std::string invalid(const std::string& value, const std::string& what) {
  return "qvmodify: 2512-040 Invalid input specified: \"" + value + "\" is not valid for \"" + what + "\".\n" +
         kNotSent;
}
std::string notCompatible(char letter) {
  return std::string("qvmodify: 2512-039 The -") + letter +
         " option is not compatible with any of the following options: -x, -c, -m, -W, -C, -a, -s, -p.\n" + kUsage;
}
std::string sent(int kind, int i, long long i64, const std::string& text) {
  return "request 35 kind " + std::to_string(kind) + " int " + std::to_string(i) + " int64 " + std::to_string(i64) +
         " text \"" + text + "\" steps " + kStep;
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string record;  // "" : nothing sent
  int code = 0;        // the central manager's refusal
  std::string name = "";
  bool prefix = false;  // out is the start of the output
};

class QvmodifyTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line = "qvmodify";
      for (const std::string& a : c.args) line += " " + a;
      SCOPED_TRACE(line);
      ScriptedCm cm(c.code, c.name);
      ASSERT_GT(cm.port(), 0);
      Scratch scratch;
      scratch.writeConfig(cm.port(), command_test::unusedPort(), command_test::currentUser());
      RunResult r = scratch.run("qvmodify", c.args);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      if (c.prefix)
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
      else
        EXPECT_EQ(r.out, c.out);
      std::vector<std::string> expected;
      if (!c.record.empty()) expected.push_back(c.record);
      EXPECT_EQ(cm.records(), expected);
    }
  }
};

TEST_F(QvmodifyTest, UsageHelpVersionAndTheCommandLine) {
  runCases({
      {{"-?"}, 0, kUsage, ""},
      {{"-x", "2", "-?x", kStep}, 0, kUsage, ""},  // the scan comes first and reads two characters
      {{"-H"}, 0, kUsage + "\nOptions:\n\n -?  Provides a short usage message.\n", "", 0, "", true},
      {{}, 1, kUsage, ""},
      {{"-x", "2"}, 1, kUsage, ""},
      {{"-x", "2", kStep, "h1.6.0"}, 1, kUsage, ""},
      {{kStep}, 1, kUsage, ""},  // no modification
      {{"-z", kStep}, 1, kUsage, ""},
      {{"-x", "2", "-c", "1", kStep}, 1, notCompatible('c'), ""},
      {{"-k", "class=a", "-k", "class=b", kStep}, 1, notCompatible('k'), ""},
      {{"-c", "1", "-c", "2", kStep}, 1, notCompatible('c'), ""},
      {{"-X", "any", "-c", "1", kStep},
       1,
       "qvmodify: The reserved word \"any\" is not a valid value for -X for this command.\n" + kUsage,
       ""},
      // Outside a multicluster set no cluster can be named.
      {{"-X", "east", "-c", "1", kStep}, 1, "qv_modify: No multicluster environment found.\n" + kNotSent, ""},
  });
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser());
  RunResult v = scratch.run("qvmodify", {"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("qvmodify", 0), 0u) << v.out;
  RunResult h = scratch.run("qvmodify", {"-H"});
  EXPECT_NE(h.out.find(" -k keyword=value ..\n"), std::string::npos);
  EXPECT_NE(h.out.find("stepid is required.\n"), std::string::npos);
}

TEST_F(QvmodifyTest, EachValueIsCheckedBeforeAnythingIsSent) {
  runCases({
      {{"-x", "2a", kStep}, 1, invalid("2a", "execution_factor"), ""},
      {{"-c", "-1", kStep}, 1, invalid("-1", "ConsumableCpus"), ""},
      {{"-m", "12M", kStep}, 1, invalid("12M", "ConsumableMemory"), ""},
      {{"-s", "+5", kStep}, 1, invalid("+5", "q_sysprio"), ""},
      {{"-p", "maybe", kStep}, 1, invalid("maybe", "Preemptable"), ""},
      {{"-W", "ten", kStep}, 1, invalid("ten", "wclimit_add_min"), ""},
      {{"-W", "-5", kStep}, 1, invalid("-5", "wclimit_add_min"), ""},
      {{"-k", "wclimit_add=x", kStep}, 1, invalid("x", "wclimit_add"), ""},
      {{"-k", "gf_rotate=yes", kStep}, 1, invalid("yes", "gf_rotate"), ""},
      {{"-k", "gf_shape=2x1", kStep}, 1, invalid("2x1", "gf_shape"), ""},
      {{"-k", "gf_shape=-1x1x1", kStep}, 1, invalid("-1x1x1", "gf_shape"), ""},
      {{"-k", "gf_shape=2x1x1x", kStep}, 1, invalid("2x1x1x", "gf_shape"), ""},
      {{"-k", "preemptable=preempt", kStep}, 1, invalid("preempt", "preemptable"), ""},
      {{"-k", "noequals", kStep}, 1, "qvmodify: noequals is not a valid keyword assignment.\n" + kUsage, ""},
      {{"-k", "colour=red", kStep}, 1, "qvmodify: colour=red is not a valid keyword assignment.\n" + kNotSent, ""},
  });
}

// The daemons add -W's minutes to 32-bit seconds and turn -m's megabytes into 64-bit bytes:
// the last value each can hold is sent, the first beyond is refused with the largest.
TEST_F(QvmodifyTest, NumbersTheDaemonsCannotHoldAreRefusedWithTheLargest) {
  auto tooLarge = [](const std::string& value, const std::string& what, const std::string& most) {
    return "qvmodify: 2512-040 Invalid input specified: \"" + value + "\" is not valid for \"" + what + "\".\n" +
           "qvmodify: The largest value for \"" + what + "\" is " + most + ".\n" + kNotSent;
  };
  runCases({
      {{"-W", "35791394", kStep}, 0, kSent, sent(3, 35791394, 0, "")},
      {{"-W", "35791395", kStep}, 1, tooLarge("35791395", "wclimit_add_min", "35791394 minutes"), ""},
      {{"-k", "wclimit_add=35791394", kStep}, 0, kSent, sent(3, 35791394, 0, "")},
      {{"-k", "wclimit_add=35791395", kStep}, 1, tooLarge("35791395", "wclimit_add", "35791394 minutes"), ""},
      {{"-m", "8796093022207", kStep}, 0, kSent, sent(2, 0, 8796093022207LL, "")},
      {{"-m", "8796093022208", kStep}, 1, tooLarge("8796093022208", "ConsumableMemory", "8796093022207 megabytes"), ""},
  });
}

TEST_F(QvmodifyTest, TheRecordSentForEachModification) {
  runCases({
      {{"-x", "2", kStep}, 0, kSent, sent(0, 2, 0, "")},
      {{"-c", "3", kStep}, 0, kSent, sent(1, 3, 0, "")},
      {{"-m", "6000000000", kStep}, 0, kSent, sent(2, 0, 6000000000LL, "")},
      {{"-W", "1", kStep}, 0, kSent, sent(3, 1, 0, "")},
      {{"-C", "large", kStep}, 0, kSent, sent(4, 0, 0, "large")},
      {{"-a", "acct9", kStep}, 0, kSent, sent(5, 0, 0, "acct9")},
      {{"-p", "NoPreempt", kStep}, 0, kSent, sent(6, 0, 0, "")},
      {{"-s", "-5", kStep}, 0, kSent, sent(7, -5, 0, "")},
      {{"-k", "Sysprio=+5", kStep}, 0, kSent, sent(7, 5, 0, "")},
      {{"-k", "consumable_cpus=2", kStep}, 0, kSent, sent(1, 2, 0, "")},
      {{"-k", "consumableMemory=64", kStep}, 0, kSent, sent(2, 0, 64, "")},
      {{"-k", "gf_connection=PREFER_TORUS", kStep}, 0, kSent, sent(10, 3, 0, "")},
      {{"-k", "gf_shape=2x2x4", kStep}, 0, kSent, sent(9, 0, 0, "2x2x4")},
      // A side of 0 has the form of a shape: the central manager refuses it (-22), not the command.
      {{"-k", "gf_shape=2x0x1", kStep}, 0, kSent, sent(9, 0, 0, "2x0x1")},
      {{"-k", "preemptable=YES", kStep}, 0, kSent, sent(6, 1, 0, "")},
      {{"-q", "-c", "3", kStep}, 0, "", sent(1, 3, 0, "")},
  });
}

TEST_F(QvmodifyTest, TheCentralManagersRefusalIsExplained) {
  runCases({
      {{"-C", "closed", kStep},
       1,
       "qv_modify: the class does not admit the user (qvtest) (-17)\n" + kNotSent,
       sent(4, 0, 0, "closed"),
       -17,
       "qvtest"},
      {{"-q", "-s", "5", kStep},
       1,
       "qv_modify: only a Qorvane administrator may make this change (h1.5.0) (-13)\n" + kNotSent,
       sent(7, 5, 0, ""),
       -13,
       "h1.5.0"},
      {{"-a", "x", kStep},
       1,
       "qv_modify: the step does not exist (h1.5.0) (-15)\n" + kNotSent,
       sent(5, 0, 0, "x"),
       -15,
       "h1.5.0"},
  });
}

}  // namespace
