/*
 * Exercises the client connection against a real loopback socket, with both ends driven from one
 * thread. The fixture connects, then accepts and consumes the auth record, so each test starts at
 * the first control word. A poll that does not wait shows whether the word has left yet, and the
 * server end is then read through its own record stream.
 */
#include "qvapi/api/ApiConnection.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <memory>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"

namespace {

// Whether bytes wait to be read on fd right now.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A time-out of 0 makes poll report the present state, so false means nothing has arrived, not
  // that a wait ran out.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class ApiConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; localPort() then tells open() where to connect.
    listener_.reset(FileDesc::listen("127.0.0.1", 0));
    ASSERT_NE(listener_, nullptr);
    settings_.authenticator = &munge_;
    settings_.localHost = "127.0.0.1";
    settings_.connectTimeoutMs = 5000;
  }
  // Opens the conversation and takes the listener's end past the auth record.
  std::unique_ptr<ApiConnection> open(std::unique_ptr<FileDesc>& server) {
    string why;
    // Connecting before accept() works on one thread because the kernel completes the connection
    // from the listen queue and buffers the auth record.
    std::unique_ptr<ApiConnection> c = ApiConnection::open(settings_, "127.0.0.1", listener_->localPort(), why);
    EXPECT_NE(c, nullptr) << why.c_str();
    if (c == nullptr) return nullptr;
    server.reset(listener_->accept(5000));
    EXPECT_NE(server, nullptr);
    if (server == nullptr) return nullptr;
    AuthRecord auth;
    string err;
    EXPECT_EQ(AuthHandshake::receiveRecord(server->fd(), 5000, auth, err), 0) << err.c_str();
    return c;
  }
  std::unique_ptr<FileDesc> listener_;
  MungeAuthenticator munge_;
  ApiSettings settings_;
};

TEST_F(ApiConnectionTest, TheControlWordLeavesWithTheRequestsRecord) {
  // Declared before the connection so that it is destroyed after it: the closing word 0 is then
  // written while the peer's socket is still open.
  std::unique_ptr<FileDesc> server;
  std::unique_ptr<ApiConnection> c = open(server);
  ASSERT_NE(c, nullptr);
  const unsigned word = ApiConnection::controlWord(ApiConnection::kCommandCode, kOriginNegotiator, 0x41);
  ASSERT_TRUE(c->begin(word));
  // Loopback delivers a sent segment before send() returns, so a word sent on its own would
  // be waiting here already.
  EXPECT_FALSE(readable(server->fd()));
  int body = 77;
  ASSERT_TRUE(c->stream().route(body) && c->stream().endofrecord(1));

  NetRecordStream in(server.get(), false, QvStream::DECODE);
  int gotWord = 0;
  int gotBody = 0;
  ASSERT_TRUE(in.route(gotWord));
  EXPECT_EQ(static_cast<unsigned>(gotWord), word);
  // The word sits in a record of its own, so the reader must step past it before the body can be
  // routed.
  in.skiprecord();
  ASSERT_TRUE(in.route(gotBody));
  EXPECT_EQ(gotBody, 77);
  in.skiprecord();
}

TEST_F(ApiConnectionTest, AWordAloneIsSentWhenTheStreamTurnsToReadTheAnswer) {
  std::unique_ptr<FileDesc> server;
  std::unique_ptr<ApiConnection> c = open(server);
  ASSERT_NE(c, nullptr);
  const unsigned word = ApiConnection::controlWord(ApiConnection::kCommandCode, kOriginNegotiator, 0x42);
  ASSERT_TRUE(c->begin(word));
  EXPECT_FALSE(readable(server->fd()));
  c->stream().decode();

  NetRecordStream in(server.get(), false, QvStream::DECODE);
  int gotWord = 0;
  ASSERT_TRUE(in.route(gotWord));
  EXPECT_EQ(static_cast<unsigned>(gotWord), word);
  in.skiprecord();
  // The answer comes back on the same conversation.
  in.encode();
  int answer = 5;
  ASSERT_TRUE(in.route(answer) && in.endofrecord(1));
  int got = 0;
  ASSERT_TRUE(c->stream().route(got));
  EXPECT_EQ(got, 5);
  c->stream().skiprecord();
}

}  // namespace
