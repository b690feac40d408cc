// The pair-list answer: the scheduler-type reply is byte-exact on the wire, reads back, and a
// damaged list fails cleanly at every truncation point; the values it holds go with it,
// records among them.
#include "qvapi/transaction/PairList.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/StreamTestUtil.h"

namespace {

using streamtest::fromHex;
using streamtest::toHex;

const char* kW11 = "8000001C 0000428E 0000001D 00000001 000042B8 0000001D 00000003 00000FA1";

TEST(PairListTest, SchedulerTypeAnswerIsByteExact) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  NetStream out(new FileDesc(sv[0]), true, QvStream::ENCODE);
  PairList answer;
  ASSERT_EQ(answer.addInt(17038, 1), 0);  // scheduler type
  ASSERT_EQ(answer.addInt(17080, 3), 0);  // preemption support
  ASSERT_TRUE(answer.route(out));
  ASSERT_TRUE(out.endofrecord(1));
  EXPECT_EQ(toHex(streamtest::drain(sv[1])), kW11);
  close(sv[1]);
}

TEST(PairListTest, SchedulerTypeAnswerReadsBack) {
  std::vector<char> bytes = fromHex(kW11);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(write(sv[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  NetStream in(new FileDesc(sv[1]), true, QvStream::DECODE);
  PairList got;
  ASSERT_TRUE(got.route(in));
  EXPECT_EQ(got.size(), 2);
  int type = 0, preempt = 0;
  EXPECT_TRUE(got.findInt(17038, type));
  EXPECT_TRUE(got.findInt(17080, preempt));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(preempt, 3);
  close(sv[0]);
}

TEST(PairListTest, DamagedListsFailAndKeepNothing) {
  // The body of the answer without its record mark, as a memory stream carries it.
  std::vector<char> body = fromHex("0000428E 0000001D 00000001 000042B8 0000001D 00000003 00000FA1");
  for (size_t cut = 0; cut < body.size(); cut++) {
    MemoryStream in(body.data(), static_cast<int>(cut));
    PairList got;
    EXPECT_FALSE(got.route(in)) << "cut at " << cut;
    EXPECT_EQ(got.size(), 0) << "cut at " << cut;
  }
  struct Case {
    const char* what;
    const char* hex;
  } bad[] = {
      {"specification 0", "00000000 0000001D 00000001 00000FA1"},
      {"negative specification", "FFFFFFFF 0000001D 00000001 00000FA1"},
      {"unknown element type", "0000428E 0000FFFF 00000001 00000FA1"},
  };
  for (const Case& c : bad) {
    std::vector<char> b = fromHex(c.hex);
    MemoryStream in(b.data(), static_cast<int>(b.size()));
    PairList got;
    EXPECT_FALSE(got.route(in)) << c.what;
    EXPECT_EQ(got.size(), 0) << c.what;
  }
}

// A record that counts its own end.
class CountedRecord : public Context {
 public:
  explicit CountedRecord(int* gone) : gone_(gone) {}
  ~CountedRecord() override { ++*gone_; }

 private:
  int* gone_;
};

// A record's deallocate() frees nothing, so a list that freed its values that way kept every
// record it was given.
TEST(PairListTest, FreesEveryValueItHoldsRecordsIncluded) {
  int gone = 0;
  {
    PairList l;
    ASSERT_EQ(l.add(17038, new CountedRecord(&gone)), 0);
    ASSERT_EQ(l.addInt(17080, 3), 0);
    EXPECT_EQ(l.add(PairList::kEnd, new CountedRecord(&gone)), -1);
    EXPECT_EQ(gone, 1) << "a refused record is freed at once";
    l.clear();
    EXPECT_EQ(gone, 2) << "clear() frees a record value";
    ASSERT_EQ(l.add(17038, new CountedRecord(&gone)), 0);
  }
  EXPECT_EQ(gone, 3) << "a record value goes with the list";
}

TEST(PairListTest, RefusesPairsThatWouldEndOrBreakTheList) {
  PairList l;
  EXPECT_EQ(l.add(PairList::kEnd, Element::allocate_int(1)), -1);
  EXPECT_EQ(l.add(0, Element::allocate_int(1)), -1);
  EXPECT_EQ(l.add(17038, nullptr), -1);
  EXPECT_EQ(l.size(), 0);
}

}  // namespace
