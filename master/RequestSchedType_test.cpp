/*
 * Checks the version mapping as a pure function, the bytes of the answer through a connected
 * socket pair, and the filter through transactions built on streams with made-up identities. The
 * answer is read back field by field in the order it was sent, so a missing, extra or swapped
 * field breaks the comparison that follows it.
 */
#include "master/RequestSchedType.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

TEST(RequestSchedType, AnOlderRequesterIsSentTheBackfillSchedulerAs101UnlessPreemptionIsOne) {
  struct Case {
    int version, type, preemption, sent;
  } cases[] = {
      {89, 1, 2, 101}, {90, 1, 2, 1}, {89, 1, 1, 1}, {89, 2, 2, 2}, {60, 1, 0, 101}, {120, 3, 0, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(schedTypeFor(c.version, c.type, c.preemption), c.sent)
        << c.version << " " << c.type << " " << c.preemption;
}

TEST(RequestSchedType, TheAnswerIsTheTwoFieldsAndTheEndMarkerInOneRecord) {
  UnixSocket *a = nullptr, *b = nullptr;
  ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
  auto writer = std::make_unique<NetRecordStream>(a, true, QvStream::ENCODE);
  auto reader = std::make_unique<NetRecordStream>(b, true, QvStream::DECODE);
  ASSERT_EQ(sendSchedType(*writer, 101, 2, "test"), 1);
  reader->decode();
  auto field = [&] {
    int v = -1;
    EXPECT_NE(reader->route(v), 0);
    return v;
  };
  auto element = [&] {
    const ElementPtr e = Element::route_decode(*reader);
    // A fatal ASSERT returns without a value and would not compile in this lambda, which returns
    // int; hence EXPECT and the null test below.
    EXPECT_NE(e, nullptr);
    // No expected value is -1, so a failed read also shows up where the result is compared.
    int v = -1;
    if (e != nullptr) {
      EXPECT_EQ(e->type(), QV_INTEGER);
      e->to_int(v);
    }
    return v;
  };
  EXPECT_EQ(field(), 17038);
  EXPECT_EQ(element(), 101);
  EXPECT_EQ(field(), 17080);
  EXPECT_EQ(element(), 2);
  EXPECT_EQ(field(), 4001);
  EXPECT_NE(reader->skiprecord(), 0);
  // A closed peer: the failure is reported.
  reader->closeSocket();
  // With its own socket closed, the writer must return 0 instead of claiming the answer was sent.
  writer->closeSocket();
  EXPECT_EQ(sendSchedType(*writer, 1, 0, "test"), 0);
}

TEST(RequestSchedType, OnlyADaemonOfTheClusterIsAnswered) {
  constexpr uid_t kAdminAccount = 4240;
  struct Case {
    const char* what;
    uid_t uid;
    bool clusterMachine;
    bool taken;
  } cases[] = {
      {"root on a cluster machine", 0, true, true},
      {"the administrative account on a cluster machine", kAdminAccount, true, true},
      {"a user on a cluster machine", 4242, true, false},
      {"root at an address of no cluster machine", 0, false, false},
      {"an unauthenticated peer", Identity::kNoUid, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    // The filter is judged by the identity set below and nothing is exchanged, so the peer's end
    // can be closed at once.
    close(fds[1]);
    auto policy = std::make_shared<SecurityPolicy>();
    policy->adminUid = kAdminAccount;
    PeerMachine m;
    m.name = "ex1";
    // Index 0 stands for a machine of the cluster; kFailedValidation marks an address that matched
    // none.
    m.index = c.clusterMachine ? 0 : PeerMachine::kFailedValidation;
    if (c.uid == Identity::kNoUid)
      server.setIdentity(std::make_shared<Identity>());
    else
      server.setIdentity(std::make_shared<Identity>(c.uid, c.uid, m, "192.0.2.7", Transport::Tcp, policy));
    auto* tx = new RequestSchedTypeInboundTransaction(server, nullptr);
    // The transaction is reference counted: it is released through rel_ref below and not deleted
    // directly.
    tx->get_ref("test");
    EXPECT_EQ(tx->commandFilter() == 0, c.taken);
    tx->rel_ref("test");
  }
}

}  // namespace
