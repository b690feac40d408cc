// The installation exits and the local credential of a job from another cluster: every word
// reaches the exit unchanged and the shell runs none of it; exit statuses as the wait gives
// them; an exit past CLUSTER_EXIT_TIMEOUT is killed and refused; the user mapper counts only
// with exit 0 and a valid name on its first line; the credential comes from this machine's
// password database by name, never uid 0 or below MIN_JOB_UID, and without a mapper only for
// a user the local stanza's include_users names.
#include "schedd/QmConvoy.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Task.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddProcesses.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// Runs the exits as root (the tests run as root) unless a case names another account.
class ConvoyExits : public ::testing::Test {
 protected:
  // The account name the exits run under is a global, so each case saves it here and puts it back
  // in TearDown. A case may then assign another account, or a name that does not exist, without
  // affecting the next case.
  void SetUp() override {
    saved_ = TovlanUidName;
    TovlanUidName = "root";
  }
  void TearDown() override { TovlanUidName = saved_; }
  // Returns the full path of a shell script made from body in the scratch directory. A second call
  // with the same name replaces the text. The mode is set by chmod because the mode given to a
  // newly created file is cut down by the umask, while chmod's is not.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = work_ / name;
    writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), mode);
    return path;
  }
  // The first word is the path of the exit and the rest are its arguments, as the callers below
  // build them.
  static ArgList words(const std::vector<std::string>& v) {
    ArgList a;
    for (const std::string& w : v) a.add(w.c_str());
    return a;
  }
  bool exists(const std::string& name) const { return access((work_ / name).c_str(), F_OK) == 0; }

  ScratchDir work_;
  string saved_;
};

// The script writes its argument count and then each argument followed by a bar, so splitting,
// dropping or expanding a word all change the text. For the word "a b" the file must read "2|a
// b|last|".
TEST_F(ConvoyExits, EveryWordReachesTheExitUnchangedAndTheShellRunsNone) {
  // The exit's own path holds a blank and a quote too.
  mkdir((work_ / "my exit's dir").c_str(), 0755);
  const std::string out = work_ / "args";
  // The shell's printf repeats its format until the arguments are used up, which gives one bar
  // after the count and one after each word. The redirection truncates the file, so a case sees
  // its own output and not that of the case before.
  const std::string exitPath = script("my exit's dir/show", "printf '%s|' \"$#\" \"$@\" > '" + out + "'\necho done\n");
  struct Case {
    const char* what;
    std::string word;
  } cases[] = {
      {"a quote", "it's"},
      {"a blank", "a b"},
      {"a command after a semicolon", ";touch " + (work_ / "x")},
      {"a command substitution", "$(touch " + (work_ / "y") + ")"},
      {"backquotes", "`touch " + (work_ / "z") + "`"},
      {"a pattern", "*"},
      {"a variable", "$HOME"},
      {"an empty word", ""},
      {"a newline", "one\ntwo"},
      {"a trailing backslash", "end\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExitRun run;
    // The fixed word "last" follows the tested one to show where that one ends. An empty word must
    // still count and give "2||last|", and a trailing backslash must not swallow the separator
    // after it.
    ASSERT_EQ(runInstallationExit(words({exitPath, c.word, "last"}), "Test Exit", 60, work_.path().c_str(), run), 0);
    EXPECT_EQ(run.exitStatus(), 0);
    EXPECT_EQ(std::string(run.answer.c_str()), "done");
    EXPECT_EQ(fileText(out), "2|" + c.word + "|last|");
    // These are the files the semicolon, substitution and backquote words would create in the
    // scratch directory if a shell ran them.
    EXPECT_FALSE(exists("x"));
    EXPECT_FALSE(exists("y"));
    EXPECT_FALSE(exists("z"));
  }
}

// Nothing can be escaped inside single quotes, so a quote in a word closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. The leading exec replaces the shell
// with the exit, so the status and signal that the wait reports are the exit's own.
TEST_F(ConvoyExits, TheCommandLineQuotesThePathAndEachWord) {
  EXPECT_EQ(std::string(ConvoyQorvaProcess::commandLine(words({"/x/m a", "it's", ";rm"})).c_str()),
            "exec '/x/m a' 'it'\\''s' ';rm'");
}

// Statuses above 128 come back with 256 subtracted: 129 gives -127 and 255 gives -1, while 128
// stays 128. Code that tests the status must therefore compare with 0 and not look for positive
// values.
TEST_F(ConvoyExits, ExitStatusesAndSignalsAsTheWaitGivesThem) {
  struct Case {
    const char* body;
    // An exit ended by a signal reports status 0 with the signal in termsig, as the kill -TERM
    // case shows with 15. Status 0 alone is no proof of success; termsig has to be 0 as well.
    int status, termsig;
    const char* answer;
    // Counts all bytes read, newlines included, whereas the answer is the first line without its
    // newline. "east\nwest\n" gives 10 with the answer "east". An empty first line followed by
    // "west" gives 6, which tells it apart from an exit that wrote nothing and gives 0.
    int readCount;
  } cases[] = {
      {"echo west\nexit 0\n", 0, 0, "west", 5},
      {"echo west\nexit 1\n", 1, 0, "west", 5},
      {"echo west\nexit 2\n", 2, 0, "west", 5},
      {"exit 128\n", 128, 0, "", 0},
      {"exit 129\n", -127, 0, "", 0},
      {"exit 255\n", -1, 0, "", 0},
      {"printf 'east\\nwest\\n'\n", 0, 0, "east", 10},
      {"printf '\\nwest\\n'\n", 0, 0, "", 6},
      {"printf 'no newline'\n", 0, 0, "no newline", 10},
      {"echo west\nkill -TERM $$\n", 0, 15, "west", 5},
      // The exit reads end of data at once: its standard input is closed.
      {"cat\necho west\n", 0, 0, "west", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string p = script("exit", c.body);
    ExitRun run;
    // The call returns 0 even for the cases that end with a bad status or a signal. Its result
    // says that the exit was started and waited for; how the exit fared is in run.
    ASSERT_EQ(runInstallationExit(words({p}), "Test Exit", 60, work_.path().c_str(), run), 0);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus(), c.status);
    EXPECT_EQ(run.termsig(), c.termsig);
    EXPECT_EQ(std::string(run.answer.c_str()), c.answer);
    EXPECT_EQ(run.readCount, c.readCount);
  }
}

TEST_F(ConvoyExits, OnlyTheFirst8192BytesAreReadAndTheRestDoesNotBlockTheExit) {
  // 20000 bytes on standard output and as much on standard error, then a clean exit.
  const std::string p =
      script("exit", "head -c 20000 /dev/zero | tr '\\0' a\nhead -c 20000 /dev/zero | tr '\\0' b >&2\n");
  LogCapture log;
  ExitRun run;
  ASSERT_EQ(runInstallationExit(words({p}), "Test Exit", 60, work_.path().c_str(), run), 0);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus(), 0);
  // 8192 of the 20000 bytes are kept. The output holds no newline, so the first line is everything
  // that was read and the answer is as long as the count.
  EXPECT_EQ(run.readCount, ExitRun::kMaxAnswer);
  EXPECT_EQ(run.answer.length(), ExitRun::kMaxAnswer);
  // A lower bound, since the case does not fix how many log entries one line of 20000 bytes
  // becomes.
  EXPECT_GE(log.count("Test Exit: bbbb"), 1) << log.text().substr(0, 300);
}

// Each line of standard error becomes a log line of its own with the label in front; the newline
// in the counted text checks where it ends. Neither complaint may show up in the answer, which
// comes from standard output alone.
TEST_F(ConvoyExits, TheStandardErrorGoesToTheLogUnderTheLabel) {
  const std::string p = script("exit", "echo 'first complaint' >&2\necho 'second complaint' >&2\necho west\n");
  LogCapture log;
  ExitRun run;
  ASSERT_EQ(runInstallationExit(words({p}), "Cluster Metric", 60, work_.path().c_str(), run), 0);
  EXPECT_EQ(log.count("Cluster Metric: first complaint\n"), 1) << log.text();
  EXPECT_EQ(log.count("Cluster Metric: second complaint\n"), 1) << log.text();
  EXPECT_EQ(std::string(run.answer.c_str()), "west");
}

TEST_F(ConvoyExits, TheExitRunsAsTheAdministrativeAccount) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The number is copied at once because getpwnam returns a pointer to static storage, which a
  // later lookup in the same process may overwrite.
  const uid_t want = nobody->pw_uid;
  TovlanUidName = "nobody";
  chmod(work_.path().c_str(), 0755);  // the account must reach the exit
  const std::string p = script("exit", "id -u\n");
  ExitRun run;
  ASSERT_EQ(runInstallationExit(words({p}), "Test Exit", 60, work_.path().c_str(), run), 0);
  // id -u prints the effective user id in decimal, so the exit itself reports the account it was
  // given.
  EXPECT_EQ(std::string(run.answer.c_str()), std::to_string(want));
}

// Here the call does return -1, unlike the cases where an exit ran and failed, and openErrno holds
// the cause. The script would leave the file "ran" behind if it had been started under some other
// account.
TEST_F(ConvoyExits, AnUnknownAccountStartsNoChild) {
  TovlanUidName = "no_such_account_qv";
  const std::string p = script("exit", "touch " + (work_ / "ran") + "\n");
  ExitRun run;
  EXPECT_EQ(runInstallationExit(words({p}), "Test Exit", 60, work_.path().c_str(), run), -1);
  EXPECT_NE(run.openErrno, 0);
  EXPECT_FALSE(exists("ran"));
}

// Installed for the case and put back however the test ends.
struct InstalledClock : ManualClock {
  // The object installs its own address, so it must outlive whatever reads the clock. The cases
  // declare it first and join their runner thread before it goes out of scope.
  InstalledClock() { Clock::install(this); }
  ~InstalledClock() override { Clock::install(nullptr); }
};

// Waits (real time, bounded) until path exists.
bool appears(const std::string& path) {
  // 2000 rounds of 5 milliseconds make a bound of about 10 seconds. The thread really sleeps,
  // because a manual clock stands still until a test advances it.
  for (int i = 0; i < 2000; i++) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The exit runs in a second thread while this one holds the clock. The clock is moved only after
// the script has left its marker, so the limit is known to strike an exit that is already running.
TEST_F(ConvoyExits, AnExitPastTheTimeLimitIsKilled) {
  InstalledClock clock;
  const std::string started = work_ / "started";
  // The answer is written first, so the kill meets an exit that has already produced a line. With
  // exec the sleep takes over the script's own process, and the signal seen by the wait is the one
  // that ended it.
  const std::string p = script("exit", "echo west\ntouch '" + started + "'\nexec sleep 600\n");
  LogCapture log;
  ExitRun run;
  // Starts at a value other than the expected 0, so a 0 afterwards can only have come from the
  // call.
  int rc = 1;
  std::thread runner([&] { rc = runInstallationExit(words({p}), "Test Exit", 30, work_.path().c_str(), run); });
  ASSERT_TRUE(appears(started));
  // The clock counts in milliseconds: 31000 is one second past the limit of 30 seconds.
  clock.advance(31000);
  // The thread writes rc and run through references, so they may be read only after the join.
  runner.join();
  // A killed exit still counts as one that ran. Callers learn of the time limit from timedOut, not
  // from the result.
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.termsig(), 9);
  EXPECT_EQ(log.count("still ran after 30 seconds (CLUSTER_EXIT_TIMEOUT); killed."), 1) << log.text();
}

// Killing the script's own process would not be enough here, since the long sleep is a separate
// background process. The script records that process's id before it leaves the marker, so once
// the marker exists the id can be read in full.
TEST_F(ConvoyExits, TheTimeLimitKillsWhatTheExitStartedToo) {
  InstalledClock clock;
  const std::string started = work_ / "started";
  const std::string pidFile = work_ / "pid";
  // The closing wait keeps the script alive as long as its child, so the time limit finds both of
  // them running.
  const std::string p = script("exit", "sleep 600 &\necho $! > '" + pidFile + "'\ntouch '" + started + "'\nwait\n");
  ExitRun run;
  std::thread runner([&] { runInstallationExit(words({p}), "Test Exit", 30, work_.path().c_str(), run); });
  ASSERT_TRUE(appears(started));
  clock.advance(31000);
  runner.join();
  EXPECT_TRUE(run.timedOut);
  const std::string pid = fileText(pidFile);
  ASSERT_FALSE(pid.empty());
  // The background child is gone, or a zombie waiting for init: not asleep any more.
  const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  // Polled because a process that has been sent a kill signal need not have disappeared by the
  // time the call returns.
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; i++) {
    const std::string text = fileText(stat);
    // The line has the form "123 (sleep) S 1 ...", and the command name in parentheses may itself
    // hold blanks or parentheses. The last ")" is therefore the reliable mark, and the state
    // letter stands two characters after it. An empty text means the process entry no longer
    // exists.
    const size_t close = text.rfind(')');
    ended = text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended) << fileText(stat);
}

// ---- the user mapper and the credential -------------------------------------------------------

// The local cluster "west" (include_users as given) and "east"; the user mapper and
// MIN_JOB_UID as given.
class UserMapping : public ConvoyExits {
 protected:
  // May be called repeatedly in one test; each call rewrites the administration file and replaces
  // the configuration. An empty mapper, metric or user list leaves its keyword out altogether, so
  // the cases test an unset keyword and not one with an empty value.
  void configure(const std::string& mapper, const std::string& includeUsers, int minUid = 100, int timeout = 60,
                 const std::string& metric = "") {
    const std::string admin = work_ / "admin";
    writeFile(admin, "west: type = cluster\n    local = true\n    inbound_hosts = w1\n    outbound_hosts = w1\n" +
                         (includeUsers.empty() ? std::string() : "    include_users = " + includeUsers + "\n") +
                         "east: type = cluster\n    inbound_hosts = e1\n    outbound_hosts = e1\n");
    std::string text = "ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\nMIN_JOB_UID = " + std::to_string(minUid) +
                       "\nCLUSTER_EXIT_TIMEOUT = " + std::to_string(timeout) + "\n";
    if (!mapper.empty()) text += "CLUSTER_USER_MAPPER = " + mapper + "\n";
    if (!metric.empty()) text += "CLUSTER_METRIC = " + metric + "\n";
    // Assignment alone would build the new configuration while the old one still existed and
    // destroy the old one afterwards. The reset makes sure the old one is torn down before the new
    // one comes into force.
    config_.reset();
    config_ = std::make_unique<ConfigInForce>(text);
    // A fatal assertion in a helper leaves only the helper, so the calling test goes on but is
    // marked as failed.
    ASSERT_TRUE(config_->loaded());
  }
  void TearDown() override {
    config_.reset();
    ConvoyExits::TearDown();
  }
  // A job e1.7 submitted on east by user (uid and gid 4242 there), held by its schedd record.
  ScheddJob* remoteJob(const char* user) {
    QmJob* job = makeJob(7, {{0}}, "e1");
    auto* cred = new Credential;
    cred->userName = user;
    // Numbers invented for the submitting cluster, so that a credential built from them could be
    // told from one looked up on this machine.
    cred->uid = cred->gid = 4242;
    cred->groupName = "eastgroup";
    // This records who submitted the job on the other cluster. It is kept apart from
    // job->credential(), which is what mapUserCredential sets.
    job->setSubmittingCredential(cred);
    auto* record = new ScheddJob(job);
    // The record gets the caller's reference, to be released with rel_ref("test"). The reference
    // from makeJob is given up only after the record has been built around the job, so the job is
    // held throughout.
    record->get_ref("test");
    job->rel_ref("schedd_test::makeJob");
    return record;
  }

  std::unique_ptr<ConfigInForce> config_;
  QmDaemon daemon_;
  // Keeps a reference to daemon_, so it has to be declared after it: members are built in the
  // order of declaration and destroyed in reverse.
  QmConvoy convoy_{daemon_};
};

// The table also fixes which refusal wins. A missing name is reported before a bad status, so no
// output with status 3 gives 2539-831, while a name with status 1 gives 2539-832. Death by a
// signal gives 2539-830 even though a valid name had been written.
TEST_F(UserMapping, TheMapperCountsOnlyWithExitZeroAndAValidNameOnItsFirstLine) {
  struct Case {
    const char* what;
    std::string body;
    int rc;
    const char* mapped;
    const char* message;  // what the refusal must contain
  } cases[] = {
      {"a name", "echo qvlocal\n", 0, "qvlocal", ""},
      {"the first of two lines", "printf 'qvlocal\\nroot\\n'\n", 0, "qvlocal", ""},
      {"no newline", "printf qvlocal\n", 0, "qvlocal", ""},
      {"the arguments", "[ \"$2\" = 'ea st;x' ] && [ \"$3\" = 1 ] && echo \"m_$1\"\n", 0, "m_alice", ""},
      {"nothing", "exit 0\n", -1, "", "2539-831 The Schedd did not receive the mapped user name"},
      {"nothing, status 3", "exit 3\n", -1, "", "2539-831"},
      {"an empty first line", "printf '\\nqvlocal\\n'\n", -1, "", "2539-831"},
      {"a blank in the name", "echo 'qv local'\n", -1, "", "2539-831"},
      {"a leading dash", "printf '%s\\n' -rf\n", -1, "", "2539-831"},
      {"a trailing blank", "echo 'qvlocal '\n", -1, "", "2539-831"},
      {"status 1 after a name", "echo qvlocal\nexit 1\n", -1, "", "2539-832 The user mapper program"},
      {"status 255 after a name", "echo qvlocal\nexit 255\n", -1, "", "failed with rc = -1."},
      {"killed by a signal", "echo qvlocal\nkill -KILL $$\n", -1, "", "2539-830 User mapping was requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = script("mapper", c.body);
    configure(p, "");
    // The stale value shows that a refusal clears mapped, so a caller cannot carry on with a name
    // left over from an earlier call.
    string mapped = "stale", message;
    EXPECT_EQ(convoy_.userMapperProcess("alice", "ea st;x", mapped, message), c.rc);
    EXPECT_EQ(std::string(mapped.c_str()), c.mapped);
    // An empty text is found in any string, so for the accepted cases this check says nothing. The
    // length check below is the one that holds them to an empty message.
    EXPECT_NE(std::string(message.c_str()).find(c.message), std::string::npos) << message.c_str();
    if (c.rc == 0) {
      EXPECT_EQ(message.length(), 0);
    }
  }
}

// The private script has mode 0700, which its owner could run, and it is refused all the same: the
// exit has to be open to every user. Its body would create the file "ran", so the refusal is seen
// to come before any start.
TEST_F(UserMapping, AMapperThatCannotBeReachedIsRefusedUnrun) {
  const std::string ran = work_ / "ran";
  struct Case {
    const char* what;
    std::string path;
    mode_t mode;
  } cases[] = {
      {"missing", work_ / "missing", 0},
      {"not executable", work_ / "plain", 0644},
      {"not for every user", work_ / "private", 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Mode 0 marks the case whose file is not to exist at all.
    if (c.mode != 0) {
      writeFile(c.path, "#!/bin/sh\ntouch '" + ran + "'\necho qvlocal\n");
      chmod(c.path.c_str(), c.mode);
    }
    configure(c.path, "");
    string mapped, message;
    EXPECT_EQ(convoy_.userMapperProcess("alice", "east", mapped, message), -1);
    const std::string want = "2539-826 The Schedd cannot access the cluster_user_mapper installation exit " + c.path;
    EXPECT_NE(std::string(message.c_str()).find(want), std::string::npos) << message.c_str();
    EXPECT_FALSE(exists("ran"));
  }
}

// The script writes a valid name before it hangs, and the name still must not count: with the
// limit of 5 seconds passed by the 6000 milliseconds below, mapped stays empty.
TEST_F(UserMapping, AMapperPastTheTimeLimitIsKilledAndRefused) {
  InstalledClock clock;
  const std::string started = work_ / "started";
  const std::string p = script("mapper", "echo qvlocal\ntouch '" + started + "'\nexec sleep 600\n");
  configure(p, "", 100, 5);
  string mapped, message;
  // Starts at the success value, so the -1 expected below must come from the call.
  int rc = 0;
  std::thread runner([&] { rc = convoy_.userMapperProcess("alice", "east", mapped, message); });
  ASSERT_TRUE(appears(started));
  clock.advance(6000);
  runner.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(mapped.length(), 0);
  EXPECT_EQ(std::string(message.c_str()),
            "2539-830 User mapping was requested for user name alice on cluster east, but an error occurred invoking "
            "the user mapper installation exit.\n");
}

// The local account the credential cases map to.
const passwd& localUser() {
  static const passwd* p = getpwnam("nobody");
  return *p;
}

// The mapper's outcome is handed to mapUserCredential as table data, which lets each refusal be
// reached without arranging a script for it.
TEST_F(UserMapping, TheCredentialComesFromThisMachineByName) {
  ASSERT_NE(getpwnam("nobody"), nullptr);
  const int uid = static_cast<int>(localUser().pw_uid);
  struct Case {
    const char* what;
    bool mapper;
    std::string include;
    const char* submitter;
    int mapperRc;
    const char* mapped;
    // The root cases set the limit to 0, so that the limit alone would let uid 0 pass and the
    // separate refusal of uid 0 is what is tested. The case below the limit uses the account's uid
    // plus 1, which puts the account exactly one short.
    int minUid;
    const char* refusal;  // null: admitted as nobody
  } cases[] = {
      {"mapped", true, "", "alice", 0, "nobody", 100, nullptr},
      {"included by name", false, "nobody", "nobody", 0, "", 100, nullptr},
      {"the mapper refused", true, "", "alice", -1, "", 100, "the mapper's own text"},
      {"mapped to nobody known", true, "", "alice", 0, "no_such_user_qv", 100,
       "2539-829 The mapped user name no_such_user_qv for job e1.7 is not a valid user on cluster west.\n"},
      {"mapped to root", true, "", "alice", 0, "root", 0, "(uid 0) of job e1.7 may not run jobs of another cluster"},
      {"below MIN_JOB_UID", true, "", "alice", 0, "nobody", uid + 1, "uids below MIN_JOB_UID"},
      {"included root", false, "root", "root", 0, "", 0, "may not run jobs of another cluster"},
      {"not included", false, "nobody", "qvtest2", 0, "", 100, "The user qvtest2 is not included in cluster west."},
      {"no mapper and no include list", false, "", "nobody", 0, "", 100,
       "neither a user mapper (CLUSTER_USER_MAPPER) nor include_users"},
  };
  // Serves to make the configuration name a mapper that exists; its output plays no part, since
  // the outcome comes from the table.
  const std::string mapper = script("mapper", "echo unused\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.mapper ? mapper : "", c.include, c.minUid);
    ScheddJob* record = remoteJob(c.submitter);
    // Kept to compare the pointer afterwards: a refusal must leave the very same credential object
    // in place, not an equal copy.
    Credential* before = record->job->credential();
    string* refused = convoy_.mapUserCredential(*record, c.mapperRc, c.mapped, "the mapper's own text");
    if (c.refusal == nullptr) {
      EXPECT_EQ(refused, nullptr) << (refused ? refused->c_str() : "");
      Credential* cred = record->job->credential();
      ASSERT_NE(cred, nullptr);
      EXPECT_EQ(std::string(cred->userName.c_str()), "nobody");
      // The password database's numbers, not the 4242 the submitting cluster sent.
      EXPECT_EQ(cred->uid, uid);
      EXPECT_EQ(cred->gid, static_cast<int>(localUser().pw_gid));
      EXPECT_EQ(std::string(cred->homeDir.c_str()), localUser().pw_dir);
    } else {
      ASSERT_NE(refused, nullptr);
      EXPECT_NE(std::string(refused->c_str()).find(c.refusal), std::string::npos) << refused->c_str();
      EXPECT_EQ(record->job->credential(), before);
    }
    // The refusal belongs to the caller. It is null for an admitted job, and deleting null does
    // nothing.
    delete refused;
    record->rel_ref("test");
  }
}

// A limit of 0 or less makes the load fail, and exitTimeout then answers the default of 60 seconds
// and not the rejected number.
TEST_F(UserMapping, TheTimeLimitComesFromTheConfiguration) {
  struct Case {
    const char* line;
    bool loads;
    int seconds;
  } cases[] = {
      {"", true, 60},
      {"CLUSTER_EXIT_TIMEOUT = 5\n", true, 5},
      {"CLUSTER_EXIT_TIMEOUT = 0\n", false, 60},
      {"CLUSTER_EXIT_TIMEOUT = -3\n", false, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    config_.reset();
    config_ = std::make_unique<ConfigInForce>(std::string("MULTICLUSTER = false\n") + c.line);
    EXPECT_EQ(config_->loaded(), c.loads);
    EXPECT_EQ(QmConvoy::exitTimeout(), c.seconds);
  }
}

// ---- the cluster metric --------------------------------------------------------------------------

TEST_F(UserMapping, AnyStandsForEveryClusterJobsCanGoTo) {
  const std::string admin = work_ / "admin3";
  // north takes no jobs (no inbound schedds): "any" leaves it out.
  writeFile(admin,
            "west: type = cluster\n    local = true\n    inbound_hosts = w1\n    outbound_hosts = w1\n"
            "east: type = cluster\n    inbound_hosts = e1\n    outbound_hosts = e1\n"
            "north: type = cluster\n    outbound_hosts = n1\n"
            "south: type = cluster\n    inbound_hosts = s1\n");
  config_ = std::make_unique<ConfigInForce>("ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
  ASSERT_TRUE(config_->loaded());
  // The pointer comes with a reference, which is given back at the end of the test.
  QvMCluster* mc = QvConfig::this_cluster->getMCluster();
  ASSERT_NE(mc, nullptr);
  // A cluster requested by name is kept even if it takes no jobs, as north is; only "any", in
  // upper or lower case, leaves such clusters out. It covers the local cluster too, and the
  // expansion is by name and not in file order. For south, any, east the result is south, then
  // east and west from "any", and the final east is dropped as already present.
  struct Case {
    std::vector<string> requested;
    std::vector<string> want;
  } cases[] = {
      {{"east", "north"}, {"east", "north"}}, {{"any"}, {"east", "south", "west"}},
      {{"ANY"}, {"east", "south", "west"}},   {{"south", "any", "east"}, {"south", "east", "west"}},
      {{"east", "east"}, {"east"}},           {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<string> got = QmConvoy::metricCandidates(*mc, c.requested);
    std::vector<std::string> g, w;
    for (const string& x : got) g.push_back(x.c_str());
    for (const string& x : c.want) w.push_back(x.c_str());
    EXPECT_EQ(g, w);
  }
  mc->rel_ref("test");
}

TEST_F(UserMapping, TheMetricIsCheckedBeforeItRuns) {
  string message;
  configure("", "", 100, 60, "");
  EXPECT_EQ(convoy_.checkClusterMetric("e1.5", message), 3);
  EXPECT_EQ(std::string(message.c_str()),
            "qvsubmit: 2539-828 The job e1.5 requested cluster_metric decision, but the cluster is not configured for "
            "CLUSTER_METRIC.\n");
  // A path that is configured but leads to no file gives a different refusal from a keyword that
  // is not set, with the same result of 3.
  configure("", "", 100, 60, work_ / "missing");
  EXPECT_EQ(convoy_.checkClusterMetric("e1.5", message), 3);
  EXPECT_NE(std::string(message.c_str())
                .find("qvsubmit: 2539-826 The Schedd cannot access the cluster_metric "
                      "installation exit " +
                      (work_ / "missing")),
            std::string::npos)
      << message.c_str();
  configure("", "", 100, 60, script("metric", "echo west\n"));
  EXPECT_EQ(convoy_.checkClusterMetric("e1.5", message), 0);
}

// Here the status is judged before the answer, the reverse of the user mapper: no output with
// status 1 is reported as a failed exit, and only an empty answer with status 0 gets the NULL
// cluster text. The argument case expects four words: the job id, the count 2 and the two
// clusters.
TEST_F(UserMapping, TheMetricAnswersWithItsFirstLineAndExitZeroOnly) {
  const char* kFailed =
      "qvsubmit: 2539-827 The job e1.5 requested cluster_metric decision, but an error occurred invoking the "
      "cluster_metric installation exit.\n";
  const char* kNull = "qvsubmit:  The cluster_metric installation exit returned NULL cluster name.\n";
  struct Case {
    const char* what;
    std::string body;
    int rc;
    const char* cluster;
    const char* message;
  } cases[] = {
      {"a cluster", "echo west\n", 0, "west", ""},
      {"two lines", "printf 'east\\nwest\\n'\n", 0, "east", ""},
      {"the arguments",
       "[ \"$1\" = e1.5 ] && [ \"$#\" = 4 ] && [ \"$2\" = 2 ] && [ \"$3\" = 'we st' ] && [ \"$4\" = ';x' ] && echo "
       "ok\n",
       0, "ok", ""},
      {"nothing", "exit 0\n", -1, "", kNull},
      {"an empty first line", "printf '\\nwest\\n'\n", -1, "", kNull},
      {"a cluster and status 2", "echo west\nexit 2\n", -1, "", kFailed},
      {"nothing and status 1", "exit 1\n", -1, "", kFailed},
      {"killed by a signal", "echo west\nkill -KILL $$\n", -1, "", kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure("", "", 100, 60, script("metric", c.body));
    // As with the mapper, a refusal has to clear what the caller passed in.
    string cluster = "stale", message;
    EXPECT_EQ(convoy_.runClusterMetric("e1.5", {"we st", ";x"}, cluster, message), c.rc);
    EXPECT_EQ(std::string(cluster.c_str()), c.cluster);
    // Compared as a whole, so success must also leave the message empty.
    EXPECT_EQ(std::string(message.c_str()), c.message);
  }
}

TEST_F(UserMapping, AMetricPastTheTimeLimitIsKilledAndRefused) {
  InstalledClock clock;
  const std::string started = work_ / "started";
  // The limit is 7 seconds, and the clock is later moved by 8000 milliseconds. A cluster name has
  // been written by then, but it must not be returned.
  configure("", "", 100, 7, script("metric", "echo west\ntouch '" + started + "'\nexec sleep 600\n"));
  string cluster, message;
  int rc = 0;
  std::thread runner([&] { rc = convoy_.runClusterMetric("e1.5", {"west"}, cluster, message); });
  ASSERT_TRUE(appears(started));
  clock.advance(8000);
  runner.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(cluster.length(), 0);
  EXPECT_NE(std::string(message.c_str()).find("2539-827"), std::string::npos) << message.c_str();
}

// ---- admission and the spooled executables ---------------------------------------------------

// Keeps what it would send to the central manager.
class AdmittingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    // The number is read before the reference is released, because the transaction may be gone
    // after that. Nothing is sent; the result 0 tells the caller that it was queued.
    sent.push_back(tx->number());
    tx->get_ref("test");
    tx->rel_ref("test");
    return 0;
  }
  std::vector<int> sent;
};

// A job e1.<number> from east, filed in the daemon's trees, with one step per class given;
// the master task of step i runs exes[i] and names spool executable indexes[i].
class Admission : public ConvoyExits {
 protected:
  void SetUp() override {
    ConvoyExits::SetUp();
    // Set before a test creates the job queue or writes spooled executables, so that both use the
    // scratch directory.
    d_.TEST_setSpool(spool_.path().c_str());
    const std::string admin = work_ / "admin";
    writeFile(admin,
              "west: type = cluster\n    local = true\n    inbound_hosts = w1\n    outbound_hosts = w1\n"
              "    include_users = nobody\n    exclude_classes = banned\n    exclude_groups = guests\n"
              "east: type = cluster\n    inbound_hosts = e1\n    outbound_hosts = e1\n");
    config_ = std::make_unique<ConfigInForce>("ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
    ASSERT_TRUE(config_->loaded());
  }
  void TearDown() override {
    // filedJob leaves one reference on each record it returns. They are released while the daemon
    // and the configuration still exist.
    for (ScheddJob* r : records_) r->rel_ref("test");
    records_.clear();
    config_.reset();
    ConvoyExits::TearDown();
  }
  // The defaults describe a step that admission accepts. Cases fill the fields by position, so
  // {"banned"} changes only the class; inserting or reordering fields would change what the tables
  // below mean.
  struct StepSetup {
    std::string jobClass = "small";
    std::string exe = "/bin/true";
    int index = 0;
    int checkpoint = StepVars::CHECKPOINT_NO;
    std::string ckptDir = "";
    int ckptDirSrc = StepVars::NOT_SET;
  };
  ScheddJob* filedJob(int number, const std::vector<StepSetup>& steps, const char* group = "users") {
    std::vector<StepSpec> specs(steps.size(), StepSpec{0});
    QmJob* job = makeJob(number, specs, "e1");
    auto* cred = new Credential;
    // Set directly as the job's local credential, because admission starts from a job whose user
    // has already been mapped. Its group is what the group limits are checked against.
    cred->userName = "nobody";
    cred->groupName = group;
    job->setCredential(cred);
    auto* info = new ClusterInfo;
    info->submittingCluster = "east";
    job->setClusterInfo(info);
    for (size_t i = 0; i < steps.size(); i++) {
      Step* st = job->stepList().step(static_cast<int>(i));
      StepVars& v = st->stepVars();
      v.jobClass = steps[i].jobClass.c_str();
      v.checkpoint = steps[i].checkpoint;
      v.ckptExecDirSrc = steps[i].ckptDirSrc;
      // The rarely used variables are touched only when a directory is given, so the other steps
      // keep them as they were made.
      if (!steps[i].ckptDir.empty()) v.setRare().ckptExecuteDir = steps[i].ckptDir.c_str();
      auto* node = new Node;
      auto* task = new Task;
      task->kind = Task::MASTER;
      task->taskVars().executable = steps[i].exe.c_str();
      task->taskVars().spoolIndex = steps[i].index;
      node->tasks.append(task);
      st->nodes.append(node);
    }
    // The daemon's trees take the job in first, and findJob then supplies the record that
    // admission works on. Only after that is the reference from makeJob dropped.
    EXPECT_EQ(d_.insertJob(job, 0), 0);
    ScheddJob* record = d_.findJob(job->id());
    job->rel_ref("schedd_test::makeJob");
    // ASSERT macros can be used only in functions returning void, so this one records the failure
    // and returns null, which the callers check.
    EXPECT_NE(record, nullptr);
    if (record != nullptr) records_.push_back(record);
    return record;
  }
  // Whether the job queue holds the job of that key.
  bool stored(int key) {
    // A job that is found comes back with a reference taken by fetch, which must be released here.
    Job* j = d_.jobQueue()->fetch(key);
    if (j == nullptr) return false;
    j->rel_ref("JobQueue::fetch");
    return true;
  }

  ScratchDir spool_;
  std::unique_ptr<ConfigInForce> config_;
  // Declared after spool_, so the daemon is destroyed before its spool directory is removed.
  AdmittingDaemon d_;
  QmConvoy convoy_{d_};
  std::vector<ScheddJob*> records_;
};

TEST_F(Admission, AnAdmittedJobIsStoredReportedAndCounted) {
  ASSERT_EQ(d_.createJobQueue(), nullptr);
  ScheddJob* record = filedJob(11, {{}, {}});
  ASSERT_NE(record, nullptr);
  // Taken after the job has been filed. Filing does not count the steps; admission does, and adds
  // one for each of the two.
  const int before = d_.totalSteps();
  string message;
  EXPECT_EQ(convoy_.processRemoteJob(*record, message), 0) << message.c_str();
  EXPECT_TRUE(stored(11));
  EXPECT_EQ(d_.sent, std::vector<int>{7});
  EXPECT_EQ(d_.totalSteps(), before + 2);
}

TEST_F(Admission, RefusalsStoreAndReportNothing) {
  const std::string present = work_ / "prog";
  writeFile(present, "#!/bin/sh\n");
  const std::string missing = work_ / "gone/prog";
  // A missing executable matters only to a checkpointing step whose checkpoint directory is the
  // executable's own directory. With gone/prog and the directory "gone" the job is refused; with
  // "/ckpt", or without checkpointing, the same missing file is let through.
  struct Case {
    const char* what;
    std::vector<StepSetup> steps;
    const char* group;
    const char* refusal;  // null: admitted
  } cases[] = {
      {"an excluded class", {{}, {"banned"}}, "users", "The class banned is excluded from cluster west.\n"},
      {"an excluded group", {{}}, "guests", "The group guests is excluded from cluster west.\n"},
      {"a checkpointing step whose executable is not here",
       {{"small", missing, 0, StepVars::CHECKPOINT_YES, work_ / "gone", StepVars::FROM_JOB}},
       "users",
       nullptr},
      {"a checkpointing step whose executable is here",
       {{"small", present, 0, StepVars::CHECKPOINT_INTERVAL, work_.path(), StepVars::FROM_JOB}},
       "users",
       nullptr},
      {"a checkpoint directory of its own",
       {{"small", missing, 0, StepVars::CHECKPOINT_YES, "/ckpt", StepVars::FROM_JOB}},
       "users",
       nullptr},
      {"no checkpointing", {{"small", missing, 0, StepVars::CHECKPOINT_NO}}, "users", nullptr},
  };
  const std::string wantMissing = "qvsubmit: 2512-034 File " + missing + " not found.\n";
  // The text depends on the scratch path, so it is filled in after the table, into the third case.
  // The table keeps only a pointer, so the string must live until the loop has ended.
  cases[2].refusal = wantMissing.c_str();
  ASSERT_EQ(d_.createJobQueue(), nullptr);
  int number = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d_.sent.clear();
    // Each case files a job under a new number, 21 for the first, so a job stored by an earlier
    // case cannot be mistaken for this one.
    ScheddJob* record = filedJob(++number, c.steps, c.group);
    ASSERT_NE(record, nullptr);
    string message;
    const int rc = convoy_.processRemoteJob(*record, message);
    if (c.refusal == nullptr) {
      EXPECT_EQ(rc, 0) << message.c_str();
      EXPECT_TRUE(stored(number));
      EXPECT_EQ(d_.sent, std::vector<int>{7});
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(std::string(message.c_str()), c.refusal);
      EXPECT_FALSE(stored(number));
      EXPECT_TRUE(d_.sent.empty());
    }
  }
}

// Both steps are admitted, but only the first is changed: its directory equals that of its
// executable, so the directory is emptied and its source set back to NOT_SET. The second names a
// directory of its own and keeps it.
TEST_F(Admission, TheJobsOwnExecutableDirectoryIsNoCheckpointDirectoryHere) {
  ASSERT_EQ(d_.createJobQueue(), nullptr);
  const std::string present = work_ / "prog";
  writeFile(present, "#!/bin/sh\n");
  ScheddJob* record = filedJob(31, {{"small", present, 0, StepVars::CHECKPOINT_YES, work_.path(), StepVars::FROM_JOB},
                                    {"small", present, 0, StepVars::CHECKPOINT_YES, "/ckpt", StepVars::FROM_JOB}});
  ASSERT_NE(record, nullptr);
  string message;
  EXPECT_EQ(convoy_.processRemoteJob(*record, message), 0) << message.c_str();
  const StepVars& first = record->job->stepList().step(0)->stepVars();
  EXPECT_EQ(first.rare().ckptExecuteDir.length(), 0);
  EXPECT_EQ(first.ckptExecDirSrc, StepVars::NOT_SET);
  const StepVars& second = record->job->stepList().step(1)->stepVars();
  EXPECT_EQ(std::string(second.rare().ckptExecuteDir.c_str()), "/ckpt");
}

TEST_F(Admission, AJobThatCannotBeStoredIsRefused) {
  // No job queue: nothing can be stored.
  ScheddJob* record = filedJob(41, {{}});
  ASSERT_NE(record, nullptr);
  string message;
  EXPECT_EQ(convoy_.processRemoteJob(*record, message), -1);
  EXPECT_EQ(std::string(message.c_str()), "qvsubmit: 2512-373 Failure storing job e1.41 in JobQueue.\n");
  // An empty list shows the order inside admission: the central manager hears of a job only after
  // it has been stored.
  EXPECT_TRUE(d_.sent.empty());
}

// Three steps share two spool indexes, 0 twice and 1 once, so two files are expected. For index 0
// of this job the spooled file's name is job000051.ickpt.0.
TEST_F(Admission, EachSpooledExecutableIsSentOnce) {
  ScheddJob* record = filedJob(51, {{"small", "/a", 0}, {"small", "/a", 0}, {"small", "/b", 1}});
  ASSERT_NE(record, nullptr);
  writeFile(d_.spoolFile("%s/job%06d.ickpt.%d", 51, 0).c_str(), "first executable");
  writeFile(d_.spoolFile("%s/job%06d.ickpt.%d", 51, 1).c_str(), "second executable");
  UnixSocket *a, *b;
  ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
  // Held by pointer so that the sending end can be closed before the reading starts. A read past
  // the last file then ends with an error and does not wait for more.
  auto out = std::make_unique<NetStream>(a, true, QvStream::ENCODE);
  NetStream in(b, true, QvStream::DECODE);
  // Bounds both directions, so a disagreement about how many files follow ends the test instead of
  // hanging it.
  out->setTimeoutMs(5000);
  in.setTimeoutMs(5000);
  // Sending finishes before anything is read, all in one thread, so the files must stay small
  // enough for the socket's buffers.
  EXPECT_GE(convoy_.sendExecutablesFromSpool(*record->job, *out), 0);
  out.reset();  // the end of the conversation: a third file would have come before it
  in.decode();
  std::vector<std::string> got;
  // Tries one receive more than expected, so a file sent twice would show up as a third entry.
  for (int i = 0; i < 3; i++) {
    const std::string to = work_ / ("got" + std::to_string(i));
    if (NetFile::receive(in, to.c_str(), 0600) < 0) break;
    got.push_back(fileText(to));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first executable", "second executable"}));
}

// Only the file for index 0 is written. A good first transfer must not hide the failure of the
// second, and the log names the full path that was looked for, ending in job000052.ickpt.1.
TEST_F(Admission, AMissingSpooledExecutableFailsTheSend) {
  ScheddJob* record = filedJob(52, {{"small", "/a", 0}, {"small", "/b", 1}});
  ASSERT_NE(record, nullptr);
  writeFile(d_.spoolFile("%s/job%06d.ickpt.%d", 52, 0).c_str(), "first executable");
  UnixSocket *a, *b;
  ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
  NetStream out(a, true, QvStream::ENCODE);
  NetStream in(b, true, QvStream::DECODE);
  LogCapture log;
  EXPECT_LT(convoy_.sendExecutablesFromSpool(*record->job, out), 0);
  EXPECT_EQ(log.count("sendExecutablesFromSpool: Cannot find executable " +
                      std::string(d_.spoolFile("%s/job%06d.ickpt.%d", 52, 1).c_str())),
            1)
      << log.text();
}

}  // namespace
