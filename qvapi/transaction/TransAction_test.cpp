#include "qvapi/transaction/TransAction.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

class Order : public OutboundTransAction {
 public:
  using OutboundTransAction::OutboundTransAction;
  void do_command() override {}
};

class Command : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {}
};

TEST(OutboundTransActionTest, RouteFlagPacksNibblesAndNumber) {
  struct Case {
    int hi, lo, number;
    unsigned word;
  } cases[] = {
      {3, 2, 3, 0x32000003u},  // the negotiator's job start to a schedd
      {2, 4, 3, 0x24000003u},  // the schedd's job start to a startd
      {4, 3, 20, 0x43000014u},
      {4, 0x13, 20, 0x43000014u},      // the low nibble is masked to 4 bits
      {8, 2, 0x1000005, 0x82000005u},  // the number is masked to 24 bits
      {0, 0, 0, 0u},
  };
  for (const Case& c : cases) {
    Order o(c.number, SOCKET_STREAM);
    o.setRouteNibbles(c.hi, c.lo);
    EXPECT_EQ(o.routeFlag(), c.word) << std::hex << c.word;
  }
}

// routeWord against the words the programs sent before it existed, one per pair in use.
TEST(OutboundTransActionTest, RouteWordMatchesTheWireWords) {
  struct Case {
    TransactionOrigin from, to;
    tx::TransactionNumber number;
    unsigned word;
  } cases[] = {
      {kOriginNegotiator, kOriginSchedd, tx::JobStart, 0x32000003u},     // cm's job start
      {kOriginSchedd, kOriginStartd, tx::JobStart, 0x24000003u},         // the schedd's job start
      {kOriginStartd, kOriginNegotiator, tx::StartdInfo, 0x43000014u},   // a machine report
      {kOriginStarter, kOriginStartd, tx::JobStatus, 0x5400003fu},       // a step's status
      {kOriginSchedd, kOriginNegotiator, tx::ScheddInfo, 0x23000013u},   // a schedd's report
      {kOriginCommand, kOriginSchedd, tx::JobArrived, 0x12000022u},      // a submission
      {kOriginNegotiator, kOriginCommand, tx::QueryJobs, 0x3100001Fu},   // a job listing
      {kOriginCommand, kOriginNegotiator, tx::QueryJobs, 0x1300001Fu},   // its question
      {kOriginStartd, kOriginStarter, tx::SendJobStepCmd, 0x45000058u},  // a step to its starter
      {kOriginTool, kOriginSchedd, tx::UserProxy, 0x8200008cu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routeWord(c.from, c.to, c.number), c.word) << std::hex << c.word;
    // The same word as a transaction with those nibbles sends.
    Order o(c.number, SOCKET_STREAM);
    o.setRouteNibbles(c.from, c.to);
    EXPECT_EQ(o.routeFlag(), c.word) << std::hex << c.word;
  }
  // Composed at compile time where the call is constant.
  static_assert(routeWord(kOriginSchedd, kOriginMaster, tx::EOT) == 0x29000000u);
}

// A word from a program to itself is no route; outside a constant expression it aborts.
TEST(OutboundTransActionDeathTest, RouteWordRefusesAProgramToItself) {
  volatile TransactionOrigin same = kOriginSchedd;
  EXPECT_DEATH(routeWord(same, same, tx::JobStart), "");
}

TEST(OutboundTransActionTest, DefaultNibblesAreOriginAndDestination) {
  int saved = OutboundTransAction::defaultOrigin();
  OutboundTransAction::setDefaultOrigin(kOriginSchedd);
  Order plain(53, SOCKET_STREAM);
  plain.setDestinationCode(kOriginStartd);
  EXPECT_EQ(plain.routeFlag(), 0x24000035u);
  Order fixed(3, SOCKET_STREAM);
  fixed.setRouteNibbles(kOriginNegotiator, kOriginSchedd);
  fixed.setDestinationCode(kOriginStartd);  // the builder's nibbles win
  EXPECT_EQ(fixed.routeFlag(), 0x32000003u);
  OutboundTransAction::setDefaultOrigin(saved);
}

TEST(OutboundTransActionTest, RetryLimitAllowsLimitPlusOneAttempts) {
  struct Case {
    int limit;
    int lastRetried;  // the last attempt count answered 1
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}};
  for (const Case& c : cases) {
    Order o(17, SOCKET_STREAM);
    o.RetryLimit(c.limit);
    int attempts = 1;
    while (o.reInit(attempts) == 1) attempts++;
    EXPECT_EQ(attempts - 1, c.lastRetried) << "limit " << c.limit;
    EXPECT_EQ(o.reinitRc(), 0);
  }
  Order unlimited(17, SOCKET_STREAM);
  EXPECT_EQ(unlimited.reInit(1000), 1);
}

TEST(TransActionTest, ReleasingBelowZeroIsFatal) {
  qvapi_testing::throwOnExcept();
  // Kept on the stack: the failing release must not delete it.
  Order o(4, SOCKET_STREAM);
  EXPECT_THROW(o.rel_ref(nullptr), QvExcept);
}

TEST(TransActionTest, SpecificationVectorFiltersAttributes) {
  class Narrow : public Order {
   public:
    Narrow() : Order(31, SOCKET_STREAM) {}
    const std::vector<int>* specificationVector() const override { return &specs_; }
    std::vector<int> specs_{40001, 40003};
  } narrow;
  Order wide(31, SOCKET_STREAM);
  EXPECT_TRUE(narrow.allowsSpecification(40003));
  EXPECT_FALSE(narrow.allowsSpecification(40002));
  EXPECT_TRUE(wide.allowsSpecification(40002));
}

TEST(InboundTransActionTest, AdminMatchUsesTheAuthenticatedName) {
  auto policy = std::make_shared<SecurityPolicy>();
  MemoryStream s;
  s.setIdentity(std::make_shared<Identity>(0, 0, PeerMachine{"here", 0}, "127.0.0.1", Transport::Tcp, policy));
  const std::string me = userNameOf(0).c_str();
  struct Case {
    std::vector<const char*> admins;
    int expected;
  } cases[] = {
      {{}, 0}, {{"alice", "bob"}, 0}, {{"alice", me.c_str()}, 1}, {{"roo"}, 0},  // whole names only
  };
  for (const Case& c : cases) {
    Vector<string> list;
    for (const char* a : c.admins) list.insert(string(a));
    Command cmd(s, nullptr);
    EXPECT_EQ(cmd.admin_match(&list), c.expected) << c.admins.size();
  }
  MemoryStream anonymous;
  Command nobody(anonymous, nullptr);
  Vector<string> list;
  list.insert(string(me.c_str()));
  EXPECT_EQ(nobody.admin_match(&list), 0);
}

TEST(InboundTransActionTest, RouteFlagIsTheReceivedControlWord) {
  MemoryStream s;
  s.setControlWord(0x3100001Fu);
  Command cmd(s, nullptr);
  EXPECT_EQ(cmd.routeFlag(), 0x3100001Fu);
  EXPECT_EQ(cmd.transactionNumber(), 31);
}

TEST(TransactionNamesTest, EveryUsedNumberHasANameAndUnusedOnesNone) {
  const std::set<int> unused = {1, 26, 33, 37, 43, 44, 52, 54, 57, 62, 73, 74, 77, 79, 83, 91, 101};
  for (int n = 0; n <= 155; n++) EXPECT_EQ(transaction_known(n), unused.count(n) == 0) << n;
  for (int n : {156, 159, 160, -1}) EXPECT_FALSE(transaction_known(n)) << n;
  EXPECT_STREQ(transaction_name(0), "EOT");
  EXPECT_STREQ(transaction_name(147), "QueryJobSchedd");
  EXPECT_STREQ(transaction_name(101), "Unknown");
}

}  // namespace
