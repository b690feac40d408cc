/*
 * Runs MungeAuthenticator against the MUNGE service of the machine, which must be running and
 * reachable on the default socket. One test makes and checks a credential in the same process, so
 * the verified ids must be the process's own effective ids. The other provokes failures and checks
 * that the caller's outputs keep their earlier values.
 */
#include "qvapi/security/Munge.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(MungeAuthenticator, PayloadAndMakerSurviveTheRoundTrip) {
  MungeAuthenticator munge;
  const Bytes payload = {0, 1, 2, 0xff, 0, 0x80};  // binary, with NULs
  string text, err;
  ASSERT_EQ(munge.credential(payload, text, err), 0) << err.c_str();
  EXPECT_TRUE(text.startsWith("MUNGE:"));
  AuthVerified v;
  ASSERT_EQ(munge.verify(text, v, err), 0) << err.c_str();
  EXPECT_EQ(v.payload, payload);
  EXPECT_EQ(v.uid, geteuid());
  EXPECT_EQ(v.gid, getegid());
}

TEST(MungeAuthenticator, FailuresAreReportedAndLeaveTheOutputsAlone) {
  MungeAuthenticator absent("/nonexistent/qv-munge.socket");
  string text = "untouched", err;
  EXPECT_LT(absent.credential(Bytes{1}, text, err), 0);
  EXPECT_EQ(text, "untouched");
  EXPECT_FALSE(err.empty());

  MungeAuthenticator munge;
  string good;
  ASSERT_EQ(munge.credential(Bytes{7}, good, err), 0);
  struct Case {
    const char* what;
    string text;
  } cases[] = {
      {"service unreachable", good},
      {"not a credential", string("hello")},
      {"truncated", good.substr(0, good.length() / 2)},
  };
  for (Case& c : cases) {
    AuthVerified v;
    v.uid = 4711;
    string why;
    // Only the first row goes to the unreachable service, picked by its position, so that row must
    // stay first.
    Authenticator& a = (&c == &cases[0]) ? static_cast<Authenticator&>(absent) : munge;
    EXPECT_LT(a.verify(c.text, v, why), 0) << c.what;
    EXPECT_EQ(v.uid, 4711u) << c.what;
    EXPECT_TRUE(v.payload.empty()) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

}  // namespace
