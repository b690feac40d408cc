// Who may ask a starter for its step's Gridframe partition and job name (151): root, the
// administrative account and the job's own user; any other user is refused before the
// request is read, and before a step is assigned only root and the administrator pass.
#include <gtest/gtest.h>

#include "qvapi/base/TransactionNames.h"
#include "starter/StarterTransactions.h"

namespace {

TEST(StarterPeerAllowed, GridframeJobInfoOnlyForRootTheAdministratorAndTheJobsUser) {
  const int admin = 4711, user = 5001, other = 5002;
  struct Case {
    const char* who;
    int peer;
    int jobUid;  // -1: no step assigned yet
    bool allowed;
  } cases[] = {
      {"root", 0, user, true},
      {"the administrator", admin, user, true},
      {"the job's user", user, user, true},
      {"another user", other, user, false},
      {"a user before a step is assigned", user, -1, false},
      {"the administrator before a step is assigned", admin, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(starterPeerAllowed(tx::GfJobInfoCmd, c.peer, admin, c.jobUid), c.allowed ? 0 : 1);
  }
  EXPECT_EQ(static_cast<int>(tx::GfJobInfoCmd), 151);
}

}  // namespace
