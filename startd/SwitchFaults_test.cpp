#include "startd/SwitchFaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/process/Mailer.h"
#include "startd/IoErrorMail.h"

namespace {

struct SentMail {
  std::string subject, body;
  std::vector<std::string> to;
};

class RecordingMailer : public Mailer {
 public:
  explicit RecordingMailer(std::vector<SentMail>& out) : out_(out) {}
  int send() override {
    SentMail m{subject().c_str(), body().c_str(), {}};
    for (const string& r : recipients()) m.to.push_back(r.c_str());
    out_.push_back(m);
    return 0;
  }

 private:
  std::vector<SentMail>& out_;
};

// A switch whose windows clean unless listed as stuck.
class StuckWindows : public SwitchTableDriver {
 public:
  int load(const string&, const QvSwitchTable&, string&) override { return 0; }
  int clean(const string& adapter, int window, string& error) override {
    cleaned.push_back(std::string(adapter.c_str()) + ":" + std::to_string(window));
    if (stuck.count(window)) {
      error = "window busy";
      return -1;
    }
    return 0;
  }
  int unload(const string&, const QvSwitchTable&, string&) override { return 0; }
  std::set<int> stuck;
  std::vector<std::string> cleaned;
};

QvSwitchAdapter* adapter(const char* name, std::vector<int> windows) {
  auto* a = new QvSwitchAdapter(name, "qvswitch");
  a->get_ref("test");
  a->windowIds().setWindows(windows);
  return a;
}

class SwitchFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.admins = "root ";
    settings_.machine = "ex2";
    settings_.program = "Qorva_startd";
    SwitchFaults::Hooks h;
    h.newMailer = [this] { return std::unique_ptr<Mailer>(new RecordingMailer(mails_)); };
    h.runAction = [this](const string& c) { actions_.push_back(c.c_str()); };
    h.drain = [this] { drains_++; };
    h.resume = [this] { resumes_++; };
    faults_.setHooks(h);
    SwitchTableDriver::install(&driver_);
    a_ = adapter("sn0", {0, 1});
    b_ = adapter("sn1", {0});
  }
  void TearDown() override {
    SwitchTableDriver::install(nullptr);
    a_->rel_ref("test");
    b_->rel_ref("test");
  }
  void configure() { faults_.configure(settings_); }
  void fail(QvSwitchAdapter* a, std::vector<int> w) {
    a->failWindows(w);
    faults_.adapterFailure(a);
  }

  SwitchFaults::Settings settings_;
  SwitchFaults faults_;
  StuckWindows driver_;
  std::vector<SentMail> mails_;
  std::vector<std::string> actions_;
  int drains_ = 0, resumes_ = 0;
  QvSwitchAdapter* a_ = nullptr;
  QvSwitchAdapter* b_ = nullptr;
};

// What one switch table error does, by the settings: the mail always (its drain paragraphs
// only when draining), the action only when set, the drain only when asked for.
TEST_F(SwitchFaultsTest, AnErrorMailsRunsTheActionAndDrainsAsConfigured) {
  struct Case {
    const char* action;
    bool drain;
  } cases[] = {{"", false}, {"/usr/local/bin/swfix now", false}, {"", true}, {"/bin/true", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.drain ? " drain" : " no drain"));
    mails_.clear();
    actions_.clear();
    drains_ = 0;
    settings_.action = c.action;
    settings_.drain = c.drain;
    configure();
    faults_.resumed();
    faults_.handleSWTBLerror(a_);
    ASSERT_EQ(mails_.size(), 1u);
    EXPECT_EQ(mails_[0].subject, "Qorvane Problem");
    EXPECT_EQ(mails_[0].to, (std::vector<std::string>{"root"}));
    const std::string& body = mails_[0].body;
    EXPECT_EQ(body.rfind("Error unloading the switch table on \"ex2\"\n\n", 0), 0u) << body;
    EXPECT_NE(body.find("switch adapter sn0"), std::string::npos) << body;
    EXPECT_EQ(body.find("The Qorva_startd daemon on \"ex2\" is being drained.") != std::string::npos, c.drain);
    EXPECT_EQ(body.find("qvctl -h <host> resume startd") != std::string::npos, c.drain);
    EXPECT_EQ(actions_.size(), c.action[0] != '\0' ? 1u : 0u);
    if (!actions_.empty()) {
      EXPECT_EQ(actions_[0], c.action);
    }
    EXPECT_EQ(drains_, c.drain ? 1 : 0);
  }
}

// One adapter failing twice is listed once (one reference); while the first error stands a
// second does nothing at all; after a resume the next error is handled again.
TEST_F(SwitchFaultsTest, AnErrorIsHandledOnceUntilTheStartdIsResumed) {
  settings_.action = "/bin/true";
  settings_.drain = true;
  configure();
  int refs = a_->display_ref();
  fail(a_, {0});
  fail(a_, {1});
  EXPECT_EQ(faults_.size(), 1);
  EXPECT_EQ(a_->display_ref(), refs + 1);
  fail(b_, {0});
  EXPECT_EQ(faults_.size(), 2);
  EXPECT_EQ(mails_.size(), 1u);
  EXPECT_EQ(actions_.size(), 1u);
  EXPECT_EQ(drains_, 1);
  faults_.resumed();
  fail(b_, {0});
  EXPECT_EQ(faults_.size(), 2);
  EXPECT_EQ(mails_.size(), 2u);
  EXPECT_NE(mails_[1].body.find("switch adapter sn1"), std::string::npos);
  EXPECT_EQ(drains_, 2);
  // The list gives its references back when it goes.
  {
    SwitchFaults other;
    other.adapterFailure(a_);
    EXPECT_EQ(a_->display_ref(), refs + 2);
  }
  EXPECT_EQ(a_->display_ref(), refs + 1);
}

// Recovery: of one of two failed adapters keeps the drain, of the last lifts it; none named
// lifts it at once; with the resume setting off nothing is lifted.
TEST_F(SwitchFaultsTest, TheDrainLiftsWhenTheLastFailedAdapterRecovers) {
  configure();
  fail(a_, {0});
  fail(b_, {0});
  faults_.adapterRecovery(a_);
  EXPECT_EQ(resumes_, 0);
  EXPECT_FALSE(faults_.contains(a_));
  EXPECT_TRUE(faults_.contains(b_));
  faults_.adapterRecovery(b_);
  EXPECT_EQ(resumes_, 1);
  EXPECT_EQ(faults_.size(), 0);
  fail(a_, {0});
  faults_.adapterRecovery(nullptr);
  EXPECT_EQ(resumes_, 2) << "no adapter named: resumed at once";
  EXPECT_EQ(faults_.size(), 1);
  settings_.resumeOnRecovery = false;
  configure();
  faults_.adapterRecovery(a_);
  EXPECT_EQ(faults_.size(), 0);
  EXPECT_EQ(resumes_, 2);
}

// Each poll cleans the failed windows again: a stuck window keeps its adapter failed and the
// startd drained; once it cleans the adapter works, leaves the list and the drain lifts.
TEST_F(SwitchFaultsTest, ThePollRestoresWindowsOnceTheyClean) {
  settings_.drain = true;
  configure();
  driver_.stuck = {1};
  fail(a_, {0, 1});
  faults_.restoreWindows();
  EXPECT_EQ(driver_.cleaned, (std::vector<std::string>{"sn0:0", "sn0:1"}));
  EXPECT_TRUE(a_->isFailed());
  EXPECT_EQ(a_->windowIds().badWindows(), (std::vector<int>{1}));
  EXPECT_EQ(resumes_, 0);
  driver_.stuck.clear();
  driver_.cleaned.clear();
  faults_.restoreWindows();
  EXPECT_EQ(driver_.cleaned, (std::vector<std::string>{"sn0:1"}));
  EXPECT_FALSE(a_->isFailed());
  EXPECT_EQ(a_->totalWindows(), 2);
  EXPECT_EQ(faults_.size(), 0);
  EXPECT_EQ(resumes_, 1);
  driver_.cleaned.clear();
  faults_.restoreWindows();
  EXPECT_TRUE(driver_.cleaned.empty());
}

// The review at a reconfiguration: adapters working again leave (their bad windows
// forgotten); with failed ones left the error is handled again without a mail.
TEST_F(SwitchFaultsTest, TheReviewDropsWorkingAdaptersAndHandlesTheRest) {
  settings_.action = "/bin/true";
  configure();
  fail(a_, {0});
  fail(b_, {0});
  faults_.resumed();
  b_->windowIds().setBadWindows({});  // the switch reports it fine; the adapter still says failed
  faults_.reviewWindows();
  EXPECT_EQ(faults_.size(), 2) << "still failed by its own test";
  EXPECT_EQ(mails_.size(), 1u) << "the review does not mail";
  EXPECT_EQ(actions_.size(), 2u);
  EXPECT_EQ(resumes_, 0);
  b_->resetBadWindows();
  a_->resetBadWindows();
  faults_.reviewWindows();
  EXPECT_EQ(faults_.size(), 0);
  EXPECT_EQ(resumes_, 1);
}

// The action runs without a shell: blanks split the words and a shell character is a plain
// character of an argument.
TEST(SwitchFaultsAction, RunsTheCommandWithoutAShell) {
  char tmpl[] = "/tmp/qv_swaction.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_EQ(SwitchFaults::runAction(string(("/usr/bin/touch " + dir + "/a;touch " + dir + "/b").c_str())), 0);
  struct stat st;
  EXPECT_EQ(stat((dir + "/a;touch").c_str(), &st), 0);
  EXPECT_NE(stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(stat((dir + "/b").c_str(), &st), 0) << "the second word is touch's own argument";
  EXPECT_EQ(SwitchFaults::runAction("/bin/false"), 1);
  EXPECT_EQ(SwitchFaults::runAction(string((dir + "/missing").c_str())), -1);
  EXPECT_EQ(SwitchFaults::runAction(""), -1);
  std::string rm = "rm -rf " + dir;
  EXPECT_EQ(system(rm.c_str()), 0);
}

// The I/O error mail quotes the last lines of the log between its framing lines (20 for the
// setting 0), or says the log could not be read; the starter's log carries its pid.
TEST(IoErrorMail, QuotesTheLastLinesOfTheLog) {
  EXPECT_EQ(std::string(ioErrorLog("/l/StartLog", "/l/StarterLog", -1).c_str()), "/l/StartLog");
  EXPECT_EQ(std::string(ioErrorLog("/l/StartLog", "/l/StarterLog", 412).c_str()), "/l/StarterLog.412");
  char tmpl[] = "/tmp/qv_iomail.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(tmpl);
    for (int i = 1; i <= 30; i++) f << "line " << i << "\n";
  }
  std::string base = strrchr(tmpl, '/') + 1;
  struct Case {
    int setting, quoted;
  } cases[] = {{0, 20}, {3, 3}, {-1, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    std::vector<SentMail> sent;
    RecordingMailer m(sent);
    composeIoErrorMail(m, tmpl, c.setting, "ex1", "Qorva_startd");
    std::string body = m.body().c_str();
    std::ostringstream want;
    want << base << " Error attempting to write a status file on \"ex1\"\n"
         << "The Qorva_startd daemon on \"ex1\" is being drained.\n\n"
         << "*** The last " << c.quoted << " lines of the \"" << base << "\" logfile follow: ***\n\n";
    for (int i = 30 - c.quoted + 1; i <= 30; i++) want << "line " << i << "\n";
    want << "\n *** End of the last " << c.quoted << " lines of the \"" << base << "\" logfile ***\n\n";
    EXPECT_EQ(body, want.str());
  }
  unlink(tmpl);
  std::vector<SentMail> sent;
  RecordingMailer m(sent);
  composeIoErrorMail(m, tmpl, 0, "ex1", "Qorva_startd");
  EXPECT_NE(std::string(m.body().c_str()).find(std::string("Can't open ") + tmpl + ", unable to append lines from "),
            std::string::npos);
}

}  // namespace
