// Datagrams on a Unix datagram socket, with the real MUNGE service: the kernel's word on who
// sent each datagram must agree with its credential, which must name this machine and this
// socket; anything else runs nothing.
#include "qvapi/process/ServeUnixDatagram.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "qvapi/process/Listen.h"
#include "qvapi/process/testing/ListenerTestUtil.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/AuthVerifier.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/ServeConnection.h"

namespace {

using namespace listen_test;

// Sends b to the socket at path. With claimUid set, the datagram carries explicit sender
// credentials naming that uid (only root may claim another uid than its own).
int sendUnix(const std::string& path, const Bytes& b, uid_t claimUid = Identity::kNoUid) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
  struct iovec iov = {const_cast<unsigned char*>(b.data()), b.size()};
  struct msghdr msg {};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))] = {};
  if (claimUid != Identity::kNoUid) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    struct ucred cred = {getpid(), claimUid, getgid()};
    std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  }
  ssize_t n = sendmsg(s, &msg, 0);
  close(s);
  return n == static_cast<ssize_t>(b.size()) ? 0 : -1;
}

class UnixDatagramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen() = &log;
    char tmpl[] = "/tmp/qvudgXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/startd_dgram";
    info = std::make_unique<UnixListenInfo>(string(path.c_str()), Identity::kNoUid, static_cast<gid_t>(-1));
    string why;
    ASSERT_EQ(openUnixDgramListener(*info, getuid(), why), 0) << why.c_str();
    tx_test::TableResolver r;
    binding.configure({{"here", {}}}, "here", r);
    auto p = std::make_shared<SecurityPolicy>();
    p->localMachine = "here";
    ListenerEndpoint e;
    e.localNames = {"here", "127.0.0.1"};
    e.unixPath = path.c_str();
    e.transport = Transport::Unix;
    verifier = std::make_unique<AuthVerifier>("qvtestd", munge, binding, p, e);
    verifier->setRefusalSink([this](const string&) { refusals++; });
    table.set(kRecord, "Record", &CommandDriver<RecordCommand>::run);
    ctx.table = &table;
    ctx.verifier = verifier.get();
  }
  void TearDown() override {
    info->close();
    rmdir(dir.c_str());
    seen() = nullptr;
  }
  // A datagram as a local daemon frames it: auth record for host and socket path, control
  // word, one int.
  Bytes frame(int number, int value, const char* host, const std::string& forPath) {
    AuthTarget t;
    t.host = host;
    t.unixPath = forPath.c_str();
    AuthRecord rec;
    string err;
    EXPECT_EQ(AuthRecord::make(munge, t, kSenderStartd, "here", rec, err), 0) << err.c_str();
    Bytes out;
    EXPECT_EQ(rec.encode(out), 0);
    MemoryStream body;
    body.route(number);
    body.route(value);
    out.insert(out.end(), body.bytes(), body.bytes() + body.size());
    return out;
  }
  int serveOne() { return serveUnixDatagram(info->socket(), ctx, 5000); }

  Seen log;
  std::string dir, path;
  std::unique_ptr<UnixListenInfo> info;
  MungeAuthenticator munge;
  PeerBinding binding;
  std::unique_ptr<AuthVerifier> verifier;
  std::atomic<int> refusals{0};
  CommandTable table;
  ConnectionContext ctx;
};

TEST_F(UnixDatagramTest, TheSocketIsPrivateFromItsBind) {
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A communication directory others may write to is refused, and nothing is made there.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  UnixListenInfo other(string((dir + "/master_dgram").c_str()), Identity::kNoUid, static_cast<gid_t>(-1));
  string why;
  EXPECT_EQ(openUnixDgramListener(other, getuid(), why), -EPERM);
  EXPECT_NE(lstat((dir + "/master_dgram").c_str(), &st), 0);
}

TEST_F(UnixDatagramTest, OnlyAnAuthenticDatagramForThisSocketRuns) {
  Bytes good = frame(kRecord, 5, "here", path);
  Bytes oversized = frame(kRecord, 6, "here", path);
  oversized.resize(MachineQueue::kMaxDatagram + 1, 0);
  struct Case {
    const char* what;
    Bytes bytes;
    uid_t claim;
    int expect;
    bool refused;
  } cases[] = {
      {"first use", good, Identity::kNoUid, kRecord, false},
      {"replayed", good, Identity::kNoUid, 0, true},
      {"credential for another socket", frame(kRecord, 7, "here", dir + "/other"), Identity::kNoUid, 0, true},
      {"credential for another host", frame(kRecord, 8, "elsewhere", path), Identity::kNoUid, 0, true},
      {"no auth record", Bytes{0, 0, 0, 1}, Identity::kNoUid, 0, true},
      {"longer than any datagram", oversized, Identity::kNoUid, 0, true},
      {"unhandled number", frame(99, 9, "here", path), Identity::kNoUid, 0, false},
      // The sender's uid as the kernel reports it differs from the credential's.
      {"another sender uid", frame(kRecord, 10, "here", path), 65534, 0, true},
  };
  for (const Case& c : cases) {
    if (c.claim != Identity::kNoUid && geteuid() != 0) continue;  // only root can claim it
    int before = refusals.load();
    ASSERT_EQ(sendUnix(path, c.bytes, c.claim), 0) << c.what;
    EXPECT_EQ(serveOne(), c.expect) << c.what;
    EXPECT_EQ(refusals.load() - before, c.refused ? 1 : 0) << c.what;
  }
  std::vector<Seen::Run> runs = log.snapshot();
  ASSERT_EQ(runs.size(), 1u);  // only the first use ran
  EXPECT_EQ(runs[0].value, 5);
  EXPECT_EQ(runs[0].user, userNameOf(getuid()).c_str());
  EXPECT_EQ(runs[0].transport, Transport::Unix);
  EXPECT_EQ(serveUnixDatagram(info->socket(), ctx, 0), -1);  // nothing left waiting
}

}  // namespace
