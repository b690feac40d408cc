/*
 * Runs the two stream functions over a connected socket pair, with one end encoding as the peer
 * and the other decoding. The reading tests cover a whole answer, one cut short and one with a
 * record among the names; the sending test decodes the array again and compares it with the names
 * given.
 */
#include "master/ScheddListCommands.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/element/QvType.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/Ack.h"

namespace {

// Both streams are built anew for each test, so one that closes its socket or stops in the middle
// of a record does not disturb the others.
class ScheddListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnixSocket *a = nullptr, *b = nullptr;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    writer = std::make_unique<NetRecordStream>(a, true, QvStream::ENCODE);
    reader = std::make_unique<NetRecordStream>(b, true, QvStream::DECODE);
  }
  // The negotiator's answer: one string element per name, then the ending integer.
  void answer(const std::vector<std::string>& names) {
    writer->encode();
    for (const std::string& n : names) {
      Element* e = Element::allocate_string(string(n.c_str()));
      ASSERT_NE(writer->route(e), 0);
      e->deallocate();
    }
    ASSERT_NE(send_ending_integer(*writer, 0), 0);
  }
  std::unique_ptr<NetRecordStream> writer, reader;
};

// Converts to std::string so that results can be compared with the vectors in the test cases.
std::vector<std::string> plain(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.push_back(s.c_str());
  return out;
}

TEST_F(ScheddListTest, TheNegotiatorsAnswerGivesTheKnownSchedds) {
  struct Case {
    std::vector<std::string> sent, kept;
  } cases[] = {
      {{"cm", "alt", "ex1"}, {"cm", "alt", "ex1"}},
      {{"cm", "stranger", "ex1"}, {"cm", "ex1"}},  // a machine this master does not know
      {{}, {}},
  };
  auto known = [](const string& n) { return std::string(n.c_str()) != "stranger"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    answer(c.sent);
    // The old entry proves that the output is cleared: with an empty answer the result must be
    // empty, not "left over".
    std::vector<string> got = {"left over"};
    ASSERT_EQ(readActiveSchedds(*reader, known, &got), 1);
    EXPECT_EQ(plain(got), c.kept);
  }
}

TEST_F(ScheddListTest, AnAnswerCutShortIsAFailureAndGivesNoList) {
  writer->encode();
  Element* e = Element::allocate_string(string("cm"));
  ASSERT_NE(writer->route(e), 0);
  e->deallocate();
  // The record itself is complete, but the ending integer never comes. Closing the socket makes
  // the next element read fail instead of waiting for more.
  ASSERT_NE(writer->endofrecord(1), 0);
  writer->closeSocket();
  std::vector<string> got;
  EXPECT_EQ(readActiveSchedds(
                *reader, [](const string&) { return true; }, &got),
            0);
  EXPECT_TRUE(got.empty());
}

// A record that counts how many of its kind are alive.
class CountedRecord : public Context {
 public:
  // The constructor and destructor keep the count, so it returns to 0 once the records made by the
  // factory are destroyed.
  CountedRecord() { ++alive; }
  ~CountedRecord() override { --alive; }
  int sub_type() const override { return QV_Step; }
  static Context* make() { return new CountedRecord; }

  static int alive;
};
int CountedRecord::alive = 0;

// A record where a name belongs fails the answer, and the record is freed with it (a
// record's deallocate() frees nothing).
TEST_F(ScheddListTest, ARecordInPlaceOfANameFailsTheAnswerAndIsFreed) {
  // While this object is in scope, decoding a record of sub type QV_Step creates a CountedRecord.
  element_test::FactoryScope counted(QV_Step, &CountedRecord::make);
  writer->encode();
  Element* e = Element::allocate_string(string("cm"));
  ASSERT_NE(writer->route(e), 0);
  e->deallocate();
  // Written as plain integers instead of through an Element: the context type comes first, then
  // the sub type registered above.
  for (int v : std::initializer_list<int>{QV_CONTEXT, QV_Step, 0}) ASSERT_NE(writer->route(v), 0);
  // The answer is properly ended, so the failure has to come from the record and not from a short
  // stream.
  ASSERT_NE(send_ending_integer(*writer, 0), 0);
  std::vector<string> got;
  EXPECT_EQ(readActiveSchedds(
                *reader, [](const string&) { return true; }, &got),
            0);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(CountedRecord::alive, 0);
}

TEST_F(ScheddListTest, TheListGoesAsOneArrayOfStrings) {
  for (const std::vector<std::string>& names : {std::vector<std::string>{"alt", "cm"}, std::vector<std::string>{}}) {
    std::vector<string> v;
    for (const std::string& n : names) v.push_back(n.c_str());
    ASSERT_EQ(sendScheddList(*writer, v), 1);
    reader->decode();
    const ElementPtr e = Element::route_decode(*reader);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->type(), QV_ARRAY);
    // The cast relies on the type check just above; e keeps ownership of the array.
    auto* a = static_cast<ArrayElement*>(e.get());
    EXPECT_EQ(a->itemType(), QV_STRING);
    std::vector<string> back;
    EXPECT_EQ(a->to_values(back), static_cast<int>(names.size()));
    EXPECT_EQ(plain(back), names);
    // Moves past this record so that the second pass, with the empty list, starts at its own.
    reader->skiprecord();
  }
}

}  // namespace
