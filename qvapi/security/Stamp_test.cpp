/*
 * Exercises the digest and the credential stamps: a round trip, altered parameters, a signer that
 * is no daemon, and malformed vectors. Most tests stamp kParms for transaction 40 and then verify
 * with one thing changed. The TLS variants are not called here.
 */
#include "qvapi/security/Stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "qvapi/security/Munge.h"
#include "qvapi/security/testing/TestAuthenticator.h"

namespace {

const Bytes kParms = {0, 0, 0, 58, 'h', 'o', 'l', 'd', 0, 0, 0, 2};

// Changing only the transaction, or only byte 3 from 58 to 59, must each give a different digest.
TEST(StampDigest, CoversTheEncodingAndTheTransaction) {
  Bytes a, b, c;
  ASSERT_EQ(stampDigest(kParms, 40, a), 0);
  ASSERT_EQ(stampDigest(kParms, 94, b), 0);
  Bytes changed = kParms;
  changed[3] = 59;
  ASSERT_EQ(stampDigest(changed, 40, c), 0);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
}

// verifyStamp accepts only daemon uids. Root passes with the default policy; under another account
// adminUid is set to the process's own uid, so that its credentials count as a daemon's.
class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) policy.adminUid = geteuid();  // this process stands for a daemon
  }
  MungeAuthenticator munge;
  SecurityPolicy policy;
};

TEST_F(StampTest, VerifiesTheParametersItWasMadeFor) {
  StampVector stamp;
  string err;
  ASSERT_EQ(enCryptData(munge, kParms, 40, stamp, err), 0) << err.c_str();
  string why;
  EXPECT_EQ(verifyStamp(munge, stamp, kParms, 40, policy, why), 0) << why.c_str();
}

TEST_F(StampTest, RefusesChangedParametersOrTransaction) {
  Bytes changed = kParms;
  changed[changed.size() - 1] = 3;
  Bytes longer = kParms;
  // Even an appended zero byte must be noticed, since the digest covers the encoding's full
  // length.
  longer.push_back(0);
  struct Case {
    const char* what;
    Bytes parms;
    int transaction;
  } cases[] = {
      {"a changed field", changed, 40},
      {"an added byte", longer, 40},
      {"another transaction", kParms, 94},
  };
  for (const Case& c : cases) {
    StampVector stamp;
    string err, why;
    // Each row needs a new stamp: a credential is accepted once per host, so a reused one would be
    // refused as a replay and never reach the "changed" message expected below.
    ASSERT_EQ(enCryptData(munge, kParms, 40, stamp, err), 0);
    EXPECT_LT(verifyStamp(munge, stamp, c.parms, c.transaction, policy, why), 0) << c.what;
    EXPECT_NE(std::string(why.c_str()).find("changed"), std::string::npos) << c.what << ": " << why.c_str();
  }
}

// The signer's uid is neither 0 nor adminUid. The parameters match, so the account alone causes
// the refusal.
TEST_F(StampTest, RefusesAStampFromANonDaemonAccount) {
  TestAuthenticator user(geteuid() + 1000, 100);
  StampVector stamp;
  string err, why;
  ASSERT_EQ(enCryptData(user, kParms, 40, stamp, err), 0);
  EXPECT_LT(verifyStamp(user, stamp, kParms, 40, policy, why), 0);
  EXPECT_NE(std::string(why.c_str()).find("not a daemon"), std::string::npos) << why.c_str();
}

TEST_F(StampTest, RefusesMalformedStampVectors) {
  StampVector good;
  string err;
  ASSERT_EQ(enCryptData(munge, kParms, 40, good, err), 0);
  StampVector wrongKind = good;
  wrongKind[0] = 2;
  StampVector shortLength = good;
  // Eight bytes fewer means two words fewer than the vector holds, so the exact word count in
  // unpack fails.
  shortLength[1] -= 8;
  StampVector truncated = good;
  truncated.pop_back();
  StampVector huge = good;
  // Far above the 8192-byte cap, so it is refused before any buffer is sized from it.
  huge[1] = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    StampVector v;
  } cases[] = {{"empty", {}},
               {"kind only", {1}},
               {"wrong kind", wrongKind},
               {"short length", shortLength},
               {"truncated", truncated},
               {"huge length", huge}};
  for (const Case& c : cases) {
    string why;
    EXPECT_LT(verifyStamp(munge, c.v, kParms, 40, policy, why), 0) << c.what;
  }
}

}  // namespace
