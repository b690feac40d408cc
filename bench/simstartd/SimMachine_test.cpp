#include "bench/simstartd/SimMachine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace bench {
namespace {

// Decodes a report as a collector would: the machine record under the report's route word.
QvMachine* decodeReport(const std::vector<char>& bytes, unsigned routeWord) {
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  in.setRouteWord(routeWord);
  Element* e = nullptr;
  if (!in.route(e) || e == nullptr) return nullptr;
  QvMachine* m = dynamic_cast<QvMachine*>(e);
  if (m == nullptr) e->deallocate();
  return m;
}

// The machine report (the changed attributes) carries the report set a collector needs to list the machine as an Idle
// machine with one starter.
TEST(SimMachine, TheMachineReportCarriesTheIdleReportSet) {
  SimMachine sim("127.0.1.7", "sim0007");
  std::vector<char> bytes;
  ASSERT_EQ(sim.encodeReport(routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo), &bytes), 0);
  QvMachine* m = decodeReport(bytes, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
  ASSERT_NE(m, nullptr);
  m->get_ref("test");
  // The collector knows the machine by the connection's sender, not by a name in the report.
  EXPECT_EQ(std::string(m->startdState().c_str()), "Idle");
  EXPECT_EQ(m->maxStarters(), 1);
  EXPECT_EQ(m->startersInUse(), 0);
  EXPECT_EQ(m->cpus(), 1);
  EXPECT_GT(m->realMemory(), 0);
  EXPECT_FALSE(std::string(m->architecture().c_str()).empty());
  EXPECT_FALSE(std::string(m->opsys().c_str()).empty());
  m->rel_ref("test");
}

// Every machine report (SendContext) of a machine carries the same configuration stamp, never 0: a central manager
// takes a zero or changed stamp for a new configuration and judges every step on the machine
// afresh, which would keep its scan stamps from ever sparing a judgement.
TEST(SimMachine, EveryReportCarriesTheSameConfigurationStamp) {
  struct Case {
    const char* name;
    SimMachine sim;
    int time, usec;  // the stamp expected; 0: any, but not 0
  };
  Case cases[] = {{"given stamp", SimMachine("127.0.1.8", "sim0008", 1700000000, 250), 1700000000, 250},
                  {"stamp of its making", SimMachine("127.0.1.9", "sim0009"), 0, 0}};
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    int seen = -1, seenUsec = -1;
    for (int report = 0; report < 3; report++) {
      const unsigned word = routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo);
      std::vector<char> bytes;
      ASSERT_EQ(k.sim.encodeReport(word, &bytes), 0);
      QvMachine* m = decodeReport(bytes, word);
      ASSERT_NE(m, nullptr);
      m->get_ref("test");
      EXPECT_NE(m->startdConfigTime(), 0) << "report " << report;
      if (k.time != 0) {
        EXPECT_EQ(m->startdConfigTime(), k.time);
        EXPECT_EQ(m->startdMicrosecTime(), k.usec);
      }
      if (seen != -1) {
        EXPECT_EQ(m->startdConfigTime(), seen) << "the stamp stays until a reconfiguration";
        EXPECT_EQ(m->startdMicrosecTime(), seenUsec);
      }
      seen = m->startdConfigTime();
      seenUsec = m->startdMicrosecTime();
      m->rel_ref("test");
    }
  }
}

// Both reports reach a collector in the form it reads: after the transaction word, one
// opaque with its length (a datum) that holds the machine record under the report's word.
TEST(SimMachine, ACollectorReadsBothReportsAsADatumHoldingTheMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "the collector takes only the credential of its own uid";
  MungeAuthenticator munge;
  string made, err;
  if (munge.credential(Bytes(), made, err) != 0) GTEST_SKIP() << "munged is not running: " << err.c_str();
  struct Seen {
    int word = 0;
    bool decoded = false;
    std::string state;
    int maxStarters = -1;
  };
  Mutex mu;
  std::vector<Seen> seen;
  ScriptedDaemon collector([&](int word, NetRecordStream& s) {
    s.decode();
    datum buffer;
    Seen got;
    got.word = word;
    if (s.route(buffer)) {
      MemoryStream in(&buffer, QvStream::DECODE);
      in.setRouteWord(static_cast<unsigned>(word));
      Element* e = nullptr;
      if (in.route(e) && e != nullptr) {
        if (auto* m = dynamic_cast<QvMachine*>(e)) {
          m->get_ref("test");
          got.decoded = true;
          got.state = m->startdState().c_str();
          got.maxStarters = m->maxStarters();
          m->rel_ref("test");
        } else {
          e->deallocate();
        }
      }
    }
    MutexLock g(mu);
    seen.push_back(got);
    return false;
  });
  ASSERT_GT(collector.port(), 0);
  SimMachine sim("127.0.6.1", "sim0601");
  SimTarget t{"127.0.0.1", collector.port(), &munge};
  std::string error;
  ASSERT_EQ(sim.sendContext(t, &error), 0) << error;
  ASSERT_TRUE(collector.waitConnections(1));
  // SendAllAdapters waits for an answer the scripted collector does not give.
  EXPECT_NE(sim.sendAllAdapters(t, &error), 0);
  ASSERT_TRUE(collector.waitConnections(2));
  EXPECT_TRUE(collector.authFailures().empty());
  MutexLock g(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].word, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
  EXPECT_TRUE(seen[0].decoded);
  EXPECT_EQ(seen[0].state, "Idle");
  EXPECT_EQ(seen[0].maxStarters, 1);
  // Under the adapter-list word the record carries the adapters only.
  EXPECT_EQ(seen[1].word, routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters));
  EXPECT_TRUE(seen[1].decoded);
}

// Connections leave from the machine's own loopback address: that is what the collector maps
// to the machine's name.
TEST(SimMachine, ConnectionsLeaveFromTheMachinesOwnAddress) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string error;
  int c = connectFrom("127.0.3.9", "127.0.0.1", ntohs(a.sin_port), 5000, &error);
  ASSERT_GE(c, 0) << error;
  sockaddr_in peer{};
  len = sizeof peer;
  int s = accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(s, 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.3.9");
  close(s);
  close(c);
  // An address this machine does not have is refused by name.
  EXPECT_LT(connectFrom("192.0.2.1", "127.0.0.1", ntohs(a.sin_port), 5000, &error), 0);
  EXPECT_NE(error.find("192.0.2.1"), std::string::npos) << error;
  close(l);
}

}  // namespace
}  // namespace bench
