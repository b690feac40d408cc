/*
 * Checks the merged environment, the refusals, real execution as another account and the screening
 * of user variables. The merge and the screening run in this process on tables of cases, comparing
 * whole lists so that order counts. Refusals are also tested here, since a refused call returns. A
 * successful call would replace the test program, so that part runs in child processes whose
 * output and wait status are examined, and it needs root.
 */
#include "qvapi/process/Setpenv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/Process.h"
#include "qvapi/process/ProcessTestUtil.h"
#include "qvapi/stream/FileDesc.h"

namespace {

// A null-terminated char* array over literal entries.
struct Env {
  // ptrs points into the strings of keep, so keep must not change after construction, and a copied
  // Env would still point into its source.
  std::vector<std::string> keep;
  std::vector<char*> ptrs;
  explicit Env(std::vector<std::string> entries) : keep(std::move(entries)) {
    for (std::string& e : keep) ptrs.push_back(&e[0]);
    ptrs.push_back(nullptr);
  }
  char* const* get() { return ptrs.data(); }
};

std::vector<std::string> entries(const ArgList& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.count(); ++i) out.emplace_back(a.arg(i));
  return out;
}

// A made-up identity that needs no account on the machine, since the merge reads only its fields.
// The refusal test relies on this process not running under uid 1234.
ChildIdentity alice() {
  ChildIdentity id;
  id.user = "alice";
  id.uid = 1234;
  id.gid = 1234;
  id.home = "/home/alice";
  id.shell = "/bin/bash";
  return id;
}

// QV_LOGIN_PATH is a pointer to a literal, set before dynamic initialization starts, so reading it
// here does not depend on the order in which files are initialized.
const std::string kDefaultPath = std::string("PATH=") + QV_LOGIN_PATH;

struct EnvCase {
  const char* what;
  std::vector<std::string> in;
  std::vector<std::string> expected;
};

TEST(Setpenv, LoginEnvironmentTable) {
  const std::vector<std::string> login = {"USER=alice", "LOGNAME=alice", "HOME=/home/alice", "SHELL=/bin/bash"};
  // Mirrors the fixed order of the merge: the four account entries, then PATH, then the remaining
  // entries as given.
  auto with = [&](std::vector<std::string> rest, const std::string& path = kDefaultPath) {
    std::vector<std::string> all = login;
    all.push_back(path);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const EnvCase cases[] = {
      {"the starter's base list: empty values filled, its PATH kept",
       {"USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11", "SHELL=", "QORVA_STEP_ID=h.1.0"},
       with({"QORVA_STEP_ID=h.1.0"})},
      {"no PATH: the default", {"A=1"}, with({"A=1"})},
      {"an empty PATH counts as none", {"PATH=", "A=1"}, with({"A=1"})},
      {"a given PATH", {"PATH=/opt/bin", "B=2"}, with({"B=2"}, "PATH=/opt/bin")},
      {"the account wins over claimed names",
       {"USER=mallory", "LOGNAME=root", "HOME=/root", "SHELL=/tmp/sh", "C=3"},
       with({"C=3"})},
      {"repeated names keep the first value", {"D=first", "D=second", "E=x"}, with({"D=first", "E=x"})},
      {"entries without a name or = dropped", {"NOEQUALS", "=value", "F=ok"}, with({"F=ok"})},
      {"no list at all", {}, with({})},
  };
  for (const EnvCase& c : cases) {
    Env env(c.in);
    ArgList out;
    EXPECT_EQ(buildLoginEnv(alice(), env.get(), out), static_cast<int>(c.expected.size())) << c.what;
    EXPECT_EQ(entries(out), c.expected) << c.what;
  }
  // A null list differs from the empty one in the table, which is an array holding just the
  // terminator. Both must give the five login entries.
  ArgList out;
  buildLoginEnv(alice(), nullptr, out);
  EXPECT_EQ(entries(out), with({}));
}

TEST(Setpenv, RefusesWithoutTheUsersIdentityOrAKnownFlag) {
  // This process is not alice: nothing may be executed for her.
  Env env({"A=1"});
  // The flag fits the overload here, so the refusal comes from the uid check in execLogin.
  EXPECT_EQ(qvsetpenv(alice(), SETPENV_SHELL, env.get(), "/bin/true"), -EPERM);
  char t[] = "/bin/true";
  char* argv[] = {t, nullptr};
  EXPECT_EQ(qvsetpenv(alice(), SETPENV_ARGV, env.get(), argv), -EPERM);
  // The flag is tested before the uids, hence -EINVAL and not -EPERM.
  EXPECT_EQ(qvsetpenv(alice(), 7, env.get(), "/bin/true"), -EINVAL);
  // The type of argv selects the vector overload, which accepts no flag but SETPENV_ARGV.
  EXPECT_EQ(qvsetpenv(alice(), SETPENV_SHELL, env.get(), argv), -EINVAL);
  EXPECT_EQ(qvsetpenv("no-such-user-qv", SETPENV_SHELL, env.get(), "/bin/true"), -ENOENT);
}

// Takes on the identity, then starts the program through qvsetpenv.
class SetpenvChild : public Process {
 public:
  SetpenvChild(ChildIdentity id, int flag, std::vector<std::string> env, std::string line,
               std::vector<std::string> argv)
      : id_(std::move(id)), flag_(flag), env_(std::move(env)), line_(std::move(line)), argv_(std::move(argv)) {}
  int initialize() override { return id_.applyInChild(ChildIdentity::CREDENTIALS) == 0 ? 0 : 99; }
  int execIt() override {
    // The flag also picks the overload, through the type of the last argument.
    if (flag_ == SETPENV_SHELL) return qvsetpenv(id_, flag_, env_.get(), line_.c_str());
    return qvsetpenv(id_, flag_, env_.get(), argv_.get());
  }

 private:
  ChildIdentity id_;
  int flag_;
  Env env_;
  std::string line_;
  Env argv_;
};

// The path and arguments given to open are placeholders, as execIt starts the program from the
// child's own members. Output is read to its end before the child is reaped, so that a child with
// much to write is not left blocked while the parent waits for its exit.
std::string runChild(SetpenvChild& child, int* status) {
  char sh[] = "unused";
  char* args[] = {sh, nullptr};
  FileDesc* fds[3];
  if (child.open(nullptr, fds, "/unused", args) != 0) return "open failed";
  std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
  in->close();
  std::string text = process_test::readAll(out.get());
  process_test::reapUntilDone(child);
  *status = child.waitStatus();
  return text;
}

TEST(Setpenv, ExecutesTheShellLineAndTheArgvAsTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ChildIdentity nobody;
  ASSERT_EQ(ChildIdentity::prepare("nobody", nobody), 0);
  nobody.shell = "/bin/sh";  // its own shell refuses logins
  const std::vector<std::string> env = {"USER=", "HOME=", "SHELL=", "JOBVAR=a b"};

  int status = -1;
  // The single quotes keep the outer shell from expanding the variables. The inner /bin/sh expands
  // them from its own environment, which shows that the merged list was passed on. They also make
  // the three commands one argument, so "exec" covers them all.
  SetpenvChild line(nobody, SETPENV_SHELL, env, "/bin/sh -c 'echo $USER $LOGNAME $HOME $SHELL; echo $JOBVAR; id -u'",
                    {});
  EXPECT_EQ(runChild(line, &status), "nobody nobody /nonexistent /bin/sh\na b\n65534\n");
  EXPECT_EQ(status, 0);

  // With no shell in between, env prints the list as execve received it. LOGNAME appears although
  // the input lacks it, and the empty USER, HOME and SHELL are filled in.
  SetpenvChild vec(nobody, SETPENV_ARGV, env, "", {"/usr/bin/env"});
  std::string out = runChild(vec, &status);
  EXPECT_EQ(out, "USER=nobody\nLOGNAME=nobody\nHOME=/nonexistent\nSHELL=/bin/sh\n" + kDefaultPath + "\nJOBVAR=a b\n");
  EXPECT_EQ(status, 0);

  // execve fails, qvsetpenv returns -ENOENT, and an exit status keeps just the low eight bits: -2
  // becomes 254.
  SetpenvChild missing(nobody, SETPENV_ARGV, env, "", {"/nonexistent/prog"});
  runChild(missing, &status);
  EXPECT_EQ(WEXITSTATUS(status), (-ENOENT) & 0xff);
}

// The harmless entries are near misses: "PATHS" and "ENVIRONMENT" merely begin with a listed name,
// and "MY_LD_X" has "LD_" in the middle.
TEST(Setpenv, UnsafeUserVariablesTable) {
  struct Case {
    const char* entry;
    bool unsafe;
  } cases[] = {
      {"LD_PRELOAD=/tmp/x.so", true},
      {"LD_LIBRARY_PATH=/tmp", true},
      {"BASH_ENV=/tmp/rc", true},
      {"ENV=/tmp/rc", true},
      {"IFS= ", true},
      {"PATH=/tmp", true},
      {"PATHS=ok", false},
      {"MY_LD_X=1", false},
      {"ENVIRONMENT=1", false},
      {"HOME=/x", false},
  };
  std::vector<std::string> all;
  std::vector<std::string> safe;
  for (const Case& c : cases) {
    EXPECT_EQ(isUnsafeUserVariable(c.entry), c.unsafe) << c.entry;
    all.emplace_back(c.entry);
    if (!c.unsafe) safe.emplace_back(c.entry);
  }
  Env env(all);
  ArgList out;
  // Of the ten entries six are dropped, and the other four must come out in their original order.
  EXPECT_EQ(filterUserVariables(env.get(), out), static_cast<int>(all.size() - safe.size()));
  EXPECT_EQ(entries(out), safe);
}

}  // namespace
