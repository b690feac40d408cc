/*
 * Checks the forwarding plan as a pure function and the two transaction types over a real socket
 * pair. The plan tests feed tables of codes, held daemons and -n settings to forwardingPlan and
 * compare the steps as text. The wire tests run an order's executeCommand on the writing stream
 * and decode the result from the reading one, which also shows that the parameters outlive the
 * caller's reference.
 */
#include "master/ControlForwarding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

constexpr int S = SCHEDD_DAEMON;
constexpr int T = STARTD_DAEMON;

// Renders a plan as text in step order, so a failed comparison is readable and a swapped order of
// daemons counts as a difference. Code 4 with both daemons held gives "startd:45 schedd:45 ".
std::string show(const std::vector<ForwardStep>& plan) {
  std::string out;
  for (const ForwardStep& s : plan)
    out += std::string(s.slot == T ? "startd:" : s.slot == S ? "schedd:" : "?:") + std::to_string(s.number) + " ";
  return out;
}

// Which daemons are held.
struct Held {
  bool schedd, startd;
};

TEST(ControlForwardingTest, EachCodeGoesToItsDaemonsStartdFirst) {
  CtlParms classes;
  // A non-empty first class lets codes 7 and 14 through; the other codes ignore the list.
  classes.classList = {"A", "B"};
  struct Case {
    int code;
    Held held;
    bool dashN;
    std::vector<ForwardStep> want;
  } cases[] = {
      {4, {true, true}, false, {{T, tx::Drain}, {S, tx::Drain}}},
      {4, {false, true}, false, {{T, tx::Drain}}},
      {4, {true, false}, false, {{S, tx::Drain}}},
      {5, {true, true}, false, {{T, tx::Drain}}},
      {6, {true, true}, false, {{S, tx::Drain}}},
      {11, {true, true}, false, {{T, tx::Resume}, {S, tx::Resume}}},
      {12, {true, true}, false, {{T, tx::Resume}}},
      {13, {true, true}, false, {{S, tx::Resume}}},
      {8, {true, true}, false, {{T, tx::Flush}}},
      {10, {true, true}, false, {{T, tx::SuspendStartd}}},
      {7, {true, true}, false, {{T, tx::DrainClass}}},
      {14, {true, true}, false, {{T, tx::ResumeClass}}},
      {15, {true, true}, false, {{T, tx::AcctEventStartd}}},
      // -n suppresses drain and resume only.
      {4, {true, true}, true, {}},
      {6, {true, true}, true, {}},
      {11, {true, true}, true, {}},
      {13, {true, true}, true, {}},
      {8, {true, true}, true, {{T, tx::Flush}}},
      {10, {true, true}, true, {{T, tx::SuspendStartd}}},
      {7, {true, true}, true, {{T, tx::DrainClass}}},
      {14, {true, true}, true, {{T, tx::ResumeClass}}},
      {15, {true, true}, true, {{T, tx::AcctEventStartd}}},
      // No startd: the startd's orders go nowhere.
      {8, {true, false}, false, {}},
      {7, {true, false}, false, {}},
      {15, {true, false}, false, {}},
      // Codes the master does not pass on.
      {1, {true, true}, false, {}},
      {3, {true, true}, false, {}},
      {9, {true, true}, false, {}},
      {16, {true, true}, false, {}},
  };
  for (const Case& c : cases) {
    bool occupied[kDaemonSlots] = {};
    occupied[S] = c.held.schedd;
    occupied[T] = c.held.startd;
    // Starts as a non-null marker, so finding null afterwards proves that forwardingPlan cleared
    // it rather than left it alone.
    const char* line = "unset";
    std::vector<ForwardStep> got = forwardingPlan(c.code, occupied, c.dashN, classes, &line);
    EXPECT_EQ(show(got), show(c.want)) << "code " << c.code << " -n " << c.dashN;
    EXPECT_EQ(line, nullptr) << c.code;
  }
}

TEST(ControlForwardingTest, AnEmptyFirstClassSendsNothingAndSaysWhichOrder) {
  struct Case {
    int code;
    std::vector<string> classes;
    std::string line;
  } cases[] = {
      {7, {}, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n"},
      {7, {"", "B"}, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n"},
      {14, {""}, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n"},
  };
  bool occupied[kDaemonSlots] = {};
  // Both daemons are held, so an empty plan can only come from the class list and not from a
  // missing startd.
  occupied[S] = occupied[T] = true;
  for (const Case& c : cases) {
    CtlParms p;
    p.classList = c.classes;
    const char* line = nullptr;
    EXPECT_TRUE(forwardingPlan(c.code, occupied, false, p, &line).empty()) << c.code;
    // An assertion rather than an expectation, because the next line builds a std::string from the
    // pointer and must not get null.
    ASSERT_NE(line, nullptr) << c.code;
    EXPECT_EQ(std::string(line), c.line);
  }
}

TEST(ControlForwardingTest, ForwardedCodes) {
  // Runs from -1 to 19 to cover both ends of the range, 3 against 4 and 15 against 16, as well as
  // the gap at 9.
  for (int code = -1; code < 20; code++) EXPECT_EQ(isForwardedCode(code), code >= 4 && code <= 15 && code != 9) << code;
}

class ForwardWireTest : public ::testing::Test {
 protected:
  // Gives each wire test a fresh connected pair: what the writer encodes on one end, the reader
  // decodes from the other.
  void SetUp() override {
    UnixSocket *a = nullptr, *b = nullptr;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    writer = std::make_unique<NetRecordStream>(a, true, QvStream::ENCODE);
    reader = std::make_unique<NetRecordStream>(b, true, QvStream::DECODE);
  }
  std::unique_ptr<NetRecordStream> writer, reader;
};

// The class and capture orders carry the parameters whole, and keep them alive while queued.
TEST_F(ForwardWireTest, ParameterOrdersCarryTheControlParameters) {
  CtlParms* p = new CtlParms();
  p->get_ref("test");
  p->operation = 7;
  p->classList = {"A", "B"};
  auto* order = new ParmsOrderCommand(tx::DrainClass, p);
  // The test holds its own reference across executeCommand, so the order is still there for the
  // release at the end.
  order->get_ref("test");
  p->rel_ref("test");  // the order's reference keeps it
  EXPECT_NE(order->executeCommand(writer.get()), 0);
  CtlParms got;
  Element* e = &got;
  reader->decode();
  ASSERT_NE(Element::route_decode(*reader, e), 0);
  EXPECT_EQ(got.operation, 7);
  ASSERT_EQ(got.classList.size(), 2u);
  EXPECT_EQ(std::string(got.classList[1].c_str()), "B");
  // Skipping to the end of the record succeeds only if the order closed it after the parameters.
  EXPECT_NE(reader->skiprecord(), 0);
  order->rel_ref("test");
}

TEST_F(ForwardWireTest, PlainOrdersAreOneEmptyRecord) {
  auto* order = new PlainOrderCommand(tx::Drain);
  order->get_ref("test");
  EXPECT_NE(order->executeCommand(writer.get()), 0);
  // The default retry decision offers a failed order again, however often.
  for (int attempt = 1; attempt < 50; attempt++) EXPECT_EQ(order->reInit(attempt), 1) << attempt;
  order->rel_ref("test");
  // The record is complete and empty: a value read from it finds nothing.
  reader->decode();
  EXPECT_NE(reader->skiprecord(), 0);
  int v = 0;
  // Closing the writing end first makes the read below meet the end of the data instead of waiting
  // for more.
  writer->closeSocket();
  EXPECT_EQ(reader->route(v), 0);
}

}  // namespace
