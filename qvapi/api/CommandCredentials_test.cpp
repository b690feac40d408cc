// A command's connections: each carries a credential of its own, made for that connection and
// accepted by MUNGE (the process object makes none as it starts: ApiProcess_test.cpp).
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"

namespace {

// MUNGE, counting the credentials it was asked for.
class CountingMunge : public Authenticator {
 public:
  int credential(const Bytes& payload, string& text, string& err) override {
    // Counted before the call, so an attempt that fails counts as well.
    made++;
    return munge.credential(payload, text, err);
  }
  int verify(const string& text, AuthVerified& out, string& err) override { return munge.verify(text, out, err); }

  // Public so that the test can verify a received credential directly.
  MungeAuthenticator munge;
  int made = 0;
};

TEST(CommandCredentials, EachConnectionCarriesACredentialOfItsOwn) {
  // Port 0 lets the system pick a free port, which localPort() then reports.
  std::unique_ptr<FileDesc> listener(FileDesc::listen("127.0.0.1", 0));
  ASSERT_NE(listener, nullptr);
  CountingMunge counting;
  ApiSettings settings;
  settings.authenticator = &counting;
  settings.localHost = "127.0.0.1";
  settings.connectTimeoutMs = 5000;

  constexpr int kConnections = 3;
  std::set<std::string> seen;
  for (int i = 0; i < kConnections; i++) {
    string why;
    // This returns before the listener has accepted anything: the kernel completes the connection
    // in the listener's queue, so a single thread can play both ends.
    std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, "127.0.0.1", listener->localPort(), why);
    ASSERT_NE(c, nullptr) << why.c_str();
    std::unique_ptr<FileDesc> server(listener->accept(5000));
    ASSERT_NE(server, nullptr);
    AuthRecord record;
    string err;
    ASSERT_EQ(AuthHandshake::receiveRecord(server->fd(), 5000, record, err), 0) << err.c_str();
    // The count must match exactly: after the second connection (i = 1) it is 2, so a credential
    // neither carried over nor made twice for one connection passes.
    EXPECT_EQ(counting.made, i + 1) << "connection " << i << " made its own credential";
    AuthVerified v;
    ASSERT_EQ(counting.munge.verify(record.credential, v, err), 0) << "connection " << i << ": " << err.c_str();
    EXPECT_EQ(v.uid, getuid());
    // insert() reports false in second when the text is already in the set, which is how a
    // repeated credential shows up.
    EXPECT_TRUE(seen.insert(record.credential.c_str()).second) << "connection " << i << " reused a credential";
  }
}

}  // namespace
