#include "qvapi/base/UserDb.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"

namespace {

class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::install(&clock_);
    UserDb::forget();
  }
  void TearDown() override {
    UserDb::forget();
    Clock::install(nullptr);
  }
  ManualClock clock_;
};

// What the system says now, without the cache.
struct Fresh {
  bool found = false;
  std::string name, home, shell;
  uid_t uid = 0;
  gid_t gid = 0;
};
Fresh freshByUid(uid_t uid) {
  Fresh f;
  std::vector<char> buf(1 << 16);
  passwd pw{}, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    f = {true, pw.pw_name, pw.pw_dir, pw.pw_shell, pw.pw_uid, pw.pw_gid};
  return f;
}
std::string freshGroupName(gid_t gid) {
  std::vector<char> buf(1 << 16);
  group gr{}, *found = nullptr;
  return getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr ? gr.gr_name : "";
}

void expectSame(const UserAccount& a, const Fresh& f, const char* what) {
  EXPECT_EQ(a.name.c_str(), f.name) << what;
  EXPECT_EQ(a.uid, f.uid) << what;
  EXPECT_EQ(a.gid, f.gid) << what;
  EXPECT_EQ(a.home.c_str(), f.home) << what;
  EXPECT_EQ(a.shell.c_str(), f.shell) << what;
}

// Asked twice, by uid and by name, the cache gives what the system gives, and only the first
// question of each kind reaches the system.
TEST_F(UserDbTest, AnswersAsTheSystemDoesAndAsksItOnce) {
  const uid_t uids[] = {0, getuid()};
  for (uid_t uid : uids) {
    const Fresh f = freshByUid(uid);
    ASSERT_TRUE(f.found) << uid;
    UserDb::forget();
    const int64_t before = UserDb::TEST_systemLookups();
    for (int round = 0; round < 2; round++) {
      UserAccount byUid, byName;
      ASSERT_EQ(UserDb::accountByUid(uid, &byUid), 0);
      expectSame(byUid, f, "by uid");
      ASSERT_EQ(UserDb::accountByName(f.name.c_str(), &byName), 0);
      expectSame(byName, f, "by name");
      string group;
      ASSERT_EQ(UserDb::groupName(f.gid, &group), 0);
      EXPECT_EQ(group.c_str(), freshGroupName(f.gid));
      std::vector<gid_t> list;
      ASSERT_EQ(UserDb::groupList(f.name.c_str(), f.gid, &list), 0);
      int n = 256;
      std::vector<gid_t> want(static_cast<size_t>(n));
      ASSERT_GE(getgrouplist(f.name.c_str(), f.gid, want.data(), &n), 0);
      want.resize(static_cast<size_t>(n));
      EXPECT_EQ(list, want);
    }
    EXPECT_EQ(UserDb::TEST_systemLookups() - before, 4) << "one look-up of each kind for uid " << uid;
  }
}

// Only what was found is kept: an unknown account or group is asked again every time, so one
// added meanwhile is seen at once.
TEST_F(UserDbTest, WhatIsNotFoundIsAskedAgain) {
  struct Case {
    const char* what;
    int (*ask)();
  } cases[] = {
      {"name",
       [] {
         UserAccount a;
         return UserDb::accountByName("qv-no-such-user-here", &a);
       }},
      {"uid",
       [] {
         UserAccount a;
         return UserDb::accountByUid(static_cast<uid_t>(4000000123u), &a);
       }},
      {"group",
       [] {
         string g;
         return UserDb::groupName(static_cast<gid_t>(4000000123u), &g);
       }},
  };
  for (const Case& c : cases) {
    const int64_t before = UserDb::TEST_systemLookups();
    EXPECT_EQ(c.ask(), -ENOENT) << c.what;
    EXPECT_EQ(c.ask(), -ENOENT) << c.what;
    EXPECT_EQ(UserDb::TEST_systemLookups() - before, 2) << c.what;
  }
  UserAccount a;
  EXPECT_EQ(UserDb::accountByName("", &a), -ENOENT);
  EXPECT_EQ(UserDb::accountByName(nullptr, &a), -ENOENT);
}

// An answer is handed out again only while it is young, and forget() drops every answer.
TEST_F(UserDbTest, AnswersAgeOutAndForgetDropsThem) {
  UserAccount a;
  ASSERT_EQ(UserDb::accountByUid(0, &a), 0);
  struct Step {
    const char* what;
    void (*before)(ManualClock&);
    int64_t systemLookups;  // by the next question
  } steps[] = {
      {"young", [](ManualClock& c) { c.advance(UserDb::kMaxAgeMs - 1); }, 0},
      {"aged out", [](ManualClock& c) { c.advance(1); }, 1},
      {"asked again: young again", [](ManualClock&) {}, 0},
      {"forgotten", [](ManualClock&) { UserDb::forget(); }, 1},
  };
  for (const Step& s : steps) {
    s.before(clock_);
    const int64_t before = UserDb::TEST_systemLookups();
    ASSERT_EQ(UserDb::accountByUid(0, &a), 0) << s.what;
    EXPECT_EQ(a.name.c_str(), std::string("root")) << s.what;
    EXPECT_EQ(UserDb::TEST_systemLookups() - before, s.systemLookups) << s.what;
  }
}

// A child of fork keeps nothing of its parent's answers: it asks the system itself. Where the
// test may switch identity, the child that became another user asks for its own uid and gets
// that user, never the account its parent had cached for the uid it started with.
TEST_F(UserDbTest, AChildOfForkAsksForItself) {
  UserAccount me;
  ASSERT_EQ(UserDb::accountByUid(getuid(), &me), 0);
  const bool root = geteuid() == 0;
  const Fresh nobody = freshByUid(65534);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 0;
    const int64_t before = UserDb::TEST_systemLookups();
    UserAccount a;
    if (UserDb::accountByUid(getuid(), &a) != 0 || a.uid != getuid()) rc |= 1;
    if (UserDb::TEST_systemLookups() - before != 1) rc |= 2;  // the parent's entry was not used
    if (root && nobody.found) {
      if (setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) _exit(64);
      if (UserDb::accountByUid(getuid(), &a) != 0 || a.name.c_str() != nobody.name) rc |= 4;
    }
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong account, 2: the parent's answer, 4: a stale identity";
  // The parent's answer is still kept.
  const int64_t before = UserDb::TEST_systemLookups();
  ASSERT_EQ(UserDb::accountByUid(getuid(), &me), 0);
  EXPECT_EQ(UserDb::TEST_systemLookups(), before);
}

}  // namespace
