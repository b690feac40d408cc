#include "qvapi/api/RemoteAnswer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/base/QvError.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/security/Munge.h"

namespace {

class RemoteAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    settings_.authenticator = &munge_;
  }
  MungeAuthenticator munge_;
  ApiSettings settings_;
};

struct Sent {
  int sender;
  int dataType;
  int rc;
  const char* text;
  bool acknowledged;  // a daemon of this cluster is answered, anyone else dropped
};

// Information is handed over in the order it came, strangers change nothing, and the first
// outcome from the schedd ends the wait; a later answer is not read.
TEST_F(RemoteAnswerTest, InformationComesInOrderAndTheFirstOutcomeFromTheScheddEndsTheWait) {
  const Sent script[] = {
      {kSenderSchedd, RETURN_INFORMATION, 0, "assigned to local outbound Schedd e1.\n", true},
      {kSenderClient, RETURN_OUTCOME, 0, "a command's forged outcome\n", false},
      {kSenderStartd, RETURN_INFORMATION, 0, "a startd's text\n", false},
      {kSenderNegotiator, RETURN_OUTCOME, -3, "the negotiator is not asked here\n", false},
      {kSenderSchedd, RETURN_INFORMATION, 0, "assigned to remote inbound Schedd w1.\n", true},
      {kSenderSchedd, RETURN_OUTCOME, -2, "the outcome\n", true},
  };
  RemoteAnswerListener listener(settings_);
  ASSERT_TRUE(listener.ok()) << listener.why().c_str();
  std::vector<bool> acked;
  std::thread schedd([&] {
    for (const Sent& s : script)
      acked.push_back(sendScriptedAnswer(munge_, listener.port(), s.sender, s.dataType, s.rc, s.text));
  });
  std::vector<std::string> infos;
  ReturnData* outcome = nullptr;
  const int rc = listener.waitForOutcome(
      60000, [&](const ReturnData& r) { infos.push_back(r.messages.c_str()); }, &outcome);
  schedd.join();
  ASSERT_EQ(rc, 0);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->rc, -2);
  EXPECT_STREQ(outcome->messages.c_str(), "the outcome\n");
  outcome->rel_ref("test");
  EXPECT_EQ(infos, (std::vector<std::string>{"assigned to local outbound Schedd e1.\n",
                                             "assigned to remote inbound Schedd w1.\n"}));
  ASSERT_EQ(acked.size(), std::size(script));
  for (size_t i = 0; i < acked.size(); i++) EXPECT_EQ(acked[i], script[i].acknowledged) << script[i].text;
  EXPECT_EQ(listener.TEST_ignored(), 3);
}

// Where the caller allows it (a move), the negotiator's answer is an outcome too.
TEST_F(RemoteAnswerTest, TheNegotiatorAnswersWhereTheCallerAllowsIt) {
  RemoteAnswerListener listener(settings_, true);
  ASSERT_TRUE(listener.ok());
  bool acked = false;
  std::thread cm([&] { acked = sendScriptedAnswer(munge_, listener.port(), kSenderNegotiator, 1, -1, "refused\n"); });
  ReturnData* outcome = nullptr;
  ASSERT_EQ(listener.waitForOutcome(60000, nullptr, &outcome), 0);
  cm.join();
  EXPECT_TRUE(acked);
  EXPECT_EQ(outcome->rc, -1);
  outcome->rel_ref("test");
}

// A credential made for another port is someone else's conversation replayed here.
TEST_F(RemoteAnswerTest, ACredentialForAnotherPortIsIgnored) {
  RemoteAnswerListener listener(settings_);
  RemoteAnswerListener other(settings_);
  ASSERT_TRUE(listener.ok() && other.ok());
  std::thread t([&] {
    std::unique_ptr<FileDesc> c(FileDesc::connect("127.0.0.1", listener.port(), 5000));
    ASSERT_NE(c, nullptr);
    AuthTarget target;
    target.host = "127.0.0.1";
    target.port = other.port();
    string err;
    ASSERT_EQ(AuthHandshake::send(c->fd(), munge_, target, kSenderSchedd, "127.0.0.1", err), 0);
    char b;
    EXPECT_LE(c->read(&b, 1, 20000), 0);  // closed unanswered
    sendScriptedAnswer(munge_, listener.port(), kSenderSchedd, RETURN_OUTCOME, 0, "real\n");
  });
  ReturnData* outcome = nullptr;
  ASSERT_EQ(listener.waitForOutcome(60000, nullptr, &outcome), 0);
  t.join();
  EXPECT_STREQ(outcome->messages.c_str(), "real\n");
  EXPECT_EQ(listener.TEST_ignored(), 1);
  outcome->rel_ref("test");
}

TEST_F(RemoteAnswerTest, WithoutAnAuthenticatorNothingWaits) {
  ApiSettings none;
  RemoteAnswerListener listener(none);
  EXPECT_FALSE(listener.ok());
  EXPECT_NE(listener.why().find("authentication"), -1);
  ReturnData* outcome = reinterpret_cast<ReturnData*>(1);
  EXPECT_EQ(listener.waitForOutcome(1000, nullptr, &outcome), -1);
  EXPECT_EQ(outcome, nullptr);
}

// The texts of a wait come out of the error chain in the order they came, before what it held.
TEST(AnswerTextsTest, TheChainExplainsTheTextsInTheirOrder) {
  QvError* err = new QvError(-9, QvError::kError, nullptr, "%s", "held before\n");
  AnswerTexts t;
  t.add(0, QvError::kInformational, "first\n");
  t.add(0, QvError::kInformational, "");  // nothing to say: no entry
  t.add(-2, QvError::kError, "outcome\n");
  t.prependTo(&err);
  string all;
  EXPECT_EQ(err->explainTo(all, 0), 3);
  EXPECT_STREQ(all.c_str(), "first\noutcome\nheld before\n");
  EXPECT_EQ(err->code(), 0);
  delete err;
}

}  // namespace
