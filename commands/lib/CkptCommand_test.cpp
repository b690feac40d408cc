// qvckpt as a user runs it: its usage texts, its refusals (each ends with 255 and sends
// nothing), and its lines and status for each outcome a scripted schedd reports on the
// command's answer port over a real MUNGE-authenticated connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Munge.h"
#include "qvapi/transaction/OutboundTransAction.h"

using command_test::RunResult;
using command_test::Scratch;

namespace {

constexpr const char* kStep = "127.0.0.1.5.0";
constexpr int kSchedd = 2;

struct Outcome {
  int event;
  int rc;
  int secondary0;
  const char* message;
};

// Plays the schedd answering the waiting command on a connection of its own.
void sendReport(Authenticator& auth, int port, const Outcome& o) {
  FileDesc* c = FileDesc::connect("127.0.0.1", port, 5000);
  ASSERT_NE(c, nullptr);
  AuthTarget t;
  t.host = "127.0.0.1";
  t.port = port;
  string err;
  ASSERT_EQ(AuthHandshake::send(c->fd(), auth, t, kSchedd, "127.0.0.1", err), 0) << err.c_str();
  NetRecordStream s(c, true, QvStream::ENCODE);
  auto* d = new CkptUpdateData;
  d->get_ref("test");
  d->stepId = kStep;
  d->event = o.event;
  d->rc = o.rc;
  d->secondaryError[0] = o.secondary0;
  d->message = o.message;
  int word = routeWord(kOriginSchedd, kOriginTool, tx::CkptUpdate), end = 0;
  bool sent = s.route(word) && s.endofrecord(1);
  {
    RouteWordScope scope(s, unsigned(word));
    Element* e = d;
    sent = sent && s.route(e) && s.endofrecord(1);
  }
  sent = sent && s.route(end) && s.endofrecord(1);
  EXPECT_TRUE(sent);
  d->rel_ref("test");
}

class QvckptTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // The scripted schedd's thread uses the members below; it ends first.
  void TearDown() override { schedd_.reset(); }
  // A schedd that notes each order and answers a waiting one with outcomes.
  void startSchedd(std::vector<Outcome> outcomes) {
    outcomes_ = std::move(outcomes);
    schedd_ = std::make_unique<ScriptedDaemon>([this](int, NetRecordStream& s) {
      s.decode();
      ElementPtr e = Element::route_decode(s);
      if (e == nullptr) return false;
      CkptParms* p = element_cast<CkptParms>(e).release();
      if (p == nullptr) return false;
      p->get_ref("test");
      {
        MutexLock g(mu_);
        orders_.push_back({p->stepId.c_str(), p->ckptType, p->requesterPort, p->waitFlag});
      }
      if (p->requesterPort > 0)
        for (const Outcome& o : outcomes_) sendReport(munge_, p->requesterPort, o);
      p->rel_ref("test");
      return true;
    });
  }
  void configure(bool enabled, const std::string& extra = "") {
    scratch_.writeConfig(command_test::unusedPort(), schedd_ ? schedd_->port() : command_test::unusedPort(),
                         command_test::currentUser(),
                         std::string("KRESTLINE_ENABLEMENT = ") + (enabled ? "TRUE" : "FALSE") + "\n" + extra);
  }
  struct Order {
    std::string step;
    int type, port, wait;
  };
  std::vector<Order> orders() {
    MutexLock g(mu_);
    return orders_;
  }

  MungeAuthenticator munge_;
  Scratch scratch_;
  std::unique_ptr<ScriptedDaemon> schedd_;
  std::vector<Outcome> outcomes_;
  Mutex mu_;
  std::vector<Order> orders_;
};

const std::string kUsage = "Usage: qvckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n";

TEST_F(QvckptTest, UsageTextsAndCommandLineRefusals) {
  startSchedd({});
  configure(true);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output, or its start when prefix
    bool prefix;
  } cases[] = {
      {{"-?"}, 0, kUsage, false},
      {{"-k", "-?"}, 0, kUsage, false},  // the scan comes before the options
      {{"-H"}, 0, kUsage + "\n\t        Options:\n\n\t        -?  Provides a short usage message.\n", true},
      {{}, 255, kUsage, false},
      {{kStep, "127.0.0.1.6.0"}, 255, kUsage, false},
      {{"-z", kStep}, 255, kUsage, false},
      {{"-k", "-u", kStep},
       255,
       "qvckpt: 2512-038 The -u option and the -k option are not compatible.\n" + kUsage,
       false},
      {{"-u", "-k", kStep},
       255,
       "qvckpt: 2512-038 The -k option and the -u option are not compatible.\n" + kUsage,
       false},
      {{"-X", "all", kStep},
       255,
       "qvckpt: The reserved word \"all\" is not a valid value for -X for this command.\n" + kUsage,
       false},
      {{"-X", "c1", kStep}, 255, "qvckpt: No multicluster environment found.\n", false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = scratch_.run("qvckpt", c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.prefix)
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    else
      EXPECT_EQ(r.out, c.out);
  }
  RunResult v = scratch_.run("qvckpt", {"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("qvckpt", 0), 0u) << v.out;
  EXPECT_TRUE(orders().empty());
}

// Without the checkpoint product enabled the command refuses before anything is sent, also
// for -X.
TEST_F(QvckptTest, WithoutEnablementNothingIsSent) {
  startSchedd({{CkptUpdateData::ENDED, 0, 0, ""}});
  configure(false);
  const std::string refusal =
      "qvckpt: 2512-622 This command is not available since the value of the KRESTLINE_ENABLEMENT configuration "
      "keyword is FALSE.\n";
  RunResult r = scratch_.run("qvckpt", {kStep});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, refusal);
  RunResult q = scratch_.run("qvckpt", {"-q", "-r", kStep});
  EXPECT_EQ(q.status, 255);
  EXPECT_EQ(q.out, refusal);
  EXPECT_TRUE(orders().empty());
}

TEST_F(QvckptTest, OutcomesAndTheirLines) {
  const std::string wait = std::string("qvckpt: The qvckpt command will wait for the results of the checkpoint ") +
                           "operation on job step " + kStep + " before returning.\n";
  const std::string done = std::string("qvckpt: Checkpoint of job step ") + kStep + " completed successfully.\n";
  const std::string failed = std::string("qvckpt: Checkpoint FAILED for job step ") + kStep +
                             ", with the following error: primary error code = 7, secondary error code = "
                             "0000001f/00000000, error msg len = 8 \nit broke\n";
  const std::string refused = std::string("qvckpt: Checkpoint FAILED for job step ") + kStep +
                              ", with the following error: primary error code = -1, secondary error code = "
                              "00000000/00000000, error msg len = 7 \nrefused\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<Outcome> outcomes;
    int status;
    std::string out;
    int type, wait;
  } cases[] = {
      {"a checkpoint that completed",
       {kStep},
       {{CkptUpdateData::STARTED, 0, 0, ""}, {CkptUpdateData::ENDED, 0, 0, ""}},
       0,
       wait + done,
       CkptParms::CKPT_CONTINUE,
       1},
      {"-k", {"-k", kStep}, {{CkptUpdateData::ENDED, 0, 0, ""}}, 0, wait + done, CkptParms::CKPT_AND_CANCEL, 1},
      {"-u", {"-u", kStep}, {{CkptUpdateData::ENDED, 0, 0, ""}}, 0, wait + done, CkptParms::CKPT_AND_HOLD, 1},
      {"a checkpoint that failed",
       {kStep},
       {{CkptUpdateData::FAILED, 7, 0x1f, "it broke"}},
       255,
       wait + failed,
       CkptParms::CKPT_CONTINUE,
       1},
      {"a refused order",
       {kStep},
       {{CkptUpdateData::START_FAILED, 0, 0, "refused"}},
       255,
       wait + refused,
       CkptParms::CKPT_CONTINUE,
       1},
      {"quiet: a success prints nothing",
       {"-q", kStep},
       {{CkptUpdateData::ENDED, 0, 0, ""}},
       0,
       "",
       CkptParms::CKPT_CONTINUE,
       1},
      {"quiet: a failure is still printed",
       {"-q", kStep},
       {{CkptUpdateData::FAILED, 7, 0x1f, "it broke"}},
       255,
       failed,
       CkptParms::CKPT_CONTINUE,
       1},
      {"-r",
       {"-r", kStep},
       {},
       0,
       std::string("qvckpt: The qvckpt command will not wait for the checkpoint of job step ") + kStep +
           " to complete before returning.\nqvckpt: Sending request for checkpoint of job step " + kStep +
           " to the schedd machine.\n",
       CkptParms::CKPT_CONTINUE,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startSchedd(c.outcomes);
    configure(true);
    RunResult r = scratch_.run("qvckpt", c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Without waiting, the command may end before the schedd has read its order.
    EXPECT_TRUE(schedd_->waitConnections(1));
    std::vector<Order> o = orders();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].step, kStep);
    EXPECT_EQ(o[0].type, c.type);
    EXPECT_EQ(o[0].wait, c.wait);
    EXPECT_EQ(o[0].port > 0, c.wait == 1);
    schedd_.reset();
    MutexLock g(mu_);
    orders_.clear();
  }
}

// A schedd that cannot be reached: the not-started line without waiting, FAILED with waiting.
TEST_F(QvckptTest, AnUnreachableScheddIsAFailure) {
  configure(true);
  RunResult r = scratch_.run("qvckpt", {"-q", "-r", kStep});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(
      r.out.rfind(
          std::string("qvckpt: Initialization of checkpoint for job step ") + kStep + " has been unsuccessful. \n ", 0),
      0u)
      << r.out;
  RunResult w = scratch_.run("qvckpt", {"-q", kStep});
  EXPECT_EQ(w.status, 255);
  EXPECT_EQ(w.out.rfind(std::string("qvckpt: Checkpoint FAILED for job step ") + kStep, 0), 0u) << w.out;
}

}  // namespace
