#include "bench/simstartd/SimMachine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvapi/machine/QvMachine.h"
#include "qvapi/stream/MemoryStream.h"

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
  ASSERT_EQ(sim.encodeReport(0x43000014u, &bytes), 0);
  QvMachine* m = decodeReport(bytes, 0x43000014u);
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
