#include "bench/simstartd/SimStartPort.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "bench/simstartd/SimMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/Ack.h"

namespace bench {
namespace {

// A free port on the loopback network.
int freePort() {
  FileDesc* l = FileDesc::listen("127.0.0.1", 0);
  int p = l != nullptr ? l->localPort() : -1;
  delete l;
  return p;
}

// Sends JobStart (3) with an empty job to address:port, credential made for credPort, and
// returns the answer (-100 when there is none).
int jobStart(const std::string& address, int port, int credPort) {
  std::string error;
  int fd = connectFrom("127.0.0.1", address, port, 5000, &error);
  if (fd < 0) return -100;
  FileDesc* f = new FileDesc(fd);
  MungeAuthenticator munge;
  AuthTarget target;
  target.host = address.c_str();
  target.port = credPort;
  string err;
  if (AuthHandshake::send(fd, munge, target, kSenderSchedd, "schedd", err) != 0) {
    delete f;
    return -100;
  }
  NetRecordStream s(f, true, QvStream::ENCODE);
  int word = 0x24000003;
  Job* job = new Job();
  job->get_ref("test");
  bool sent = false;
  {
    RouteWordScope scope(s, 0x24000003u);
    Element* e = job;
    sent = s.route(word) && s.endofrecord(1) && s.route(e) && s.endofrecord(1);
  }
  job->rel_ref("test");
  int answer = -100;
  if (!sent || !recv_ack(s, answer)) return -100;
  s.encode();
  int zero = 0;
  if (s.route(zero)) s.endofrecord(1);
  return answer;
}

class SimStartPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the port takes only root's credential (the schedd's)";
    MungeAuthenticator probe;
    AuthVerified v;
    string made, err;
    if (probe.credential(Bytes(), made, err) != 0) GTEST_SKIP() << "munged is not running: " << err.c_str();
  }
};

// Each machine's own address answers JobStart with 1 and counts it.
TEST_F(SimStartPortTest, EachMachineAnswersJobStartWithOne) {
  SimStartPort port;
  int p = freePort();
  std::string error;
  ASSERT_EQ(port.start({"127.0.5.1", "127.0.5.2"}, p, &error), 0) << error;
  EXPECT_EQ(jobStart("127.0.5.1", p, p), 1);
  EXPECT_EQ(jobStart("127.0.5.2", p, p), 1);
  EXPECT_EQ(port.started(), 2);
}

// A credential made for another port is refused: no answer, nothing counted.
TEST_F(SimStartPortTest, ACredentialForAnotherPortIsRefused) {
  SimStartPort port;
  int p = freePort();
  std::string error;
  ASSERT_EQ(port.start({"127.0.5.3"}, p, &error), 0) << error;
  EXPECT_EQ(jobStart("127.0.5.3", p, p + 1), -100);
  EXPECT_EQ(port.started(), 0);
}

}  // namespace
}  // namespace bench
