/*
 * Drives CmRecovery through a simulated host and checks which master of a ranked list acts as
 * central manager. A test builds a FakeHost, passes it to a CmRecovery, calls init(), then moves
 * the host's clock by hand and calls tick() or a message handler. What the object does comes back
 * through the FakeHost methods and is recorded there, so the checks read the host's fields beside
 * state(), role() and current(). State 2 is active, 1 is stand-by and 0 is a master that cannot
 * take over. The host must outlive the CmRecovery, which calls it through a pointer.
 */
#include "master/CmRecovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

struct Sent {
  std::string host;
  CmrMessage message;
  std::string name;
};

struct Mail {
  std::string subject, text;
  int lines;
};

// A master's surroundings: a settable clock, and a record of everything the fail-over does.
class FakeHost : public CmrHost {
 public:
  explicit FakeHost(std::string local) : local_(std::move(local)) {}

  int64_t now() override { return now_; }
  string localName() override { return local_.c_str(); }
  bool sameMachine(const string& a, const string& b) override { return std::string(a.c_str()) == b.c_str(); }
  // A positive result means the negotiator can run on this machine; -1 makes init() put an
  // alternate in state 0.
  int validateNegotiator() override { return validates_ ? 1 : -1; }
  void startCentralManager() override {
    starts_++;
    negotiator_ = true;
  }
  void stopCentralManager() override {
    stops_++;
    negotiator_ = false;
  }
  bool negotiatorRuns() override { return negotiator_; }
  string negotiatorPath() override { return "/opt/qv/bin/Qorva_negotiator"; }
  void sendToMaster(const string& host, CmrMessage m, const string& name) override {
    sent_.push_back({host.c_str(), m, name.c_str()});
  }
  void notifyLocalDaemons(const string& name) override { local_notes_.push_back(name.c_str()); }
  void recordCentralManager(const string& name) override { records_.push_back(name.c_str()); }
  void mail(const char* subject, const char* text, int lines) override { mails_.push_back({subject, text, lines}); }
  void errorLog(const char* text) override { errors_.push_back(text); }
  void setCmrTimerPeriod(int64_t ms) override { cmrPeriod_ = ms; }
  void setScheddHostTimerPeriod(int64_t ms) override { scheddHostPeriod_ = ms; }
  std::vector<string> clusterMachines() override { return machines_; }

  int count(CmrMessage m) const {
    return static_cast<int>(std::count_if(sent_.begin(), sent_.end(), [m](const Sent& s) { return s.message == m; }));
  }
  std::vector<std::string> hostsOf(CmrMessage m) const {
    std::vector<std::string> out;
    for (const Sent& s : sent_)
      if (s.message == m) out.push_back(s.host);
    return out;
  }

  std::string local_;
  int64_t now_ = 1000;
  bool validates_ = true;
  bool negotiator_ = false;
  int starts_ = 0, stops_ = 0;
  std::vector<Sent> sent_;
  std::vector<std::string> local_notes_, records_, errors_;
  std::vector<Mail> mails_;
  // -1 means never set, which a check can tell from 0, the period expected for a timer this master
  // has no use for.
  int64_t cmrPeriod_ = -1, scheddHostPeriod_ = -1;
  std::vector<string> machines_;
};

const std::vector<string> kThree = {"cm", "alt", "alt2"};
// Both are seconds, while the host receives timer periods in milliseconds, hence the factor 1000
// in the checks. A timeout spans two full heartbeat intervals, so one lost heartbeat does not look
// like silence.
constexpr int kHeartbeat = 4;
constexpr int kTimeout = 10;

// Ticks the timer once a second from the host's time until the master is active or limit
// seconds pass; the time of the take-over, or -1.
int64_t tickUntilActive(FakeHost& h, CmRecovery& r, int limit) {
  // The clock moves before the tick and the state is read after it, so a master that is already
  // active still uses up one second: a fresh primary returns 1001.
  for (int i = 0; i < limit; i++) {
    h.now_++;
    r.tick();
    if (r.state() == 2) return h.now_;
  }
  return -1;
}

TEST(CmRecoveryInit, RolesStatesAndTimersFollowThePlaceInTheList) {
  // self is the place in kThree, but ex1, which is not in the list, also gets 0; role and state
  // tell it from the primary. An alternate that does not validate keeps its place 1 but loses its
  // role, and its timers are set to 0.
  struct Case {
    const char* local;
    bool validates;
    int state, role, self;
    int64_t cmrPeriod, scheddHostPeriod;
  } cases[] = {
      {"cm", true, 2, CmRecovery::kPrimary, 0, kHeartbeat * 1000, 5000},
      {"alt", true, 1, CmRecovery::kAlternate, 1, kTimeout * 1000, 0},
      {"alt", false, 0, 0, 1, 0, 0},
      {"ex1", true, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    FakeHost h(c.local);
    // Set before init(), which is where the negotiator is validated.
    h.validates_ = c.validates;
    CmRecovery r(&h);
    r.init(kThree, kHeartbeat, kTimeout);
    EXPECT_EQ(r.state(), c.state);
    EXPECT_EQ(r.role(), c.role);
    EXPECT_EQ(r.self(), c.self);
    EXPECT_EQ(std::string(r.currentCM().c_str()), "cm");
    EXPECT_EQ(h.cmrPeriod_, c.cmrPeriod);
    EXPECT_EQ(h.scheddHostPeriod_, c.scheddHostPeriod);
    ASSERT_EQ(r.entries().size(), 3u);
    for (const CmrEntry& e : r.entries()) {
      EXPECT_EQ(e.alive, 1);
      // init() counts as a heartbeat from each entry. Without that a fresh alternate could find
      // the primary silent at its first check.
      EXPECT_EQ(e.lastHeartbeat, 1000);
    }
    EXPECT_TRUE(h.records_.empty()) << "the record is only written when a new central manager is learnt";
  }
}

TEST(CmRecoveryInit, AnAlternateWhoseNegotiatorDoesNotValidateMailsAndNeverTakesOver) {
  FakeHost h("alt");
  h.validates_ = false;
  CmRecovery r(&h);
  r.init(kThree, kHeartbeat, kTimeout);
  ASSERT_EQ(h.mails_.size(), 1u);
  EXPECT_EQ(h.mails_[0].subject, "Qorvane Problem\n");
  EXPECT_EQ(h.mails_[0].text, "Machine is unable to serve as an alternate central manager");
  EXPECT_EQ(h.mails_[0].lines, 5);
  ASSERT_EQ(h.errors_.size(), 1u);
  EXPECT_EQ(h.errors_[0], "alt is unable to serve as alternate Central Manager");
  EXPECT_EQ(tickUntilActive(h, r, 10 * kTimeout), -1);
  EXPECT_EQ(r.state(), 0);
  EXPECT_EQ(h.starts_, 0);
}

TEST(CmRecoveryTakeOver, TheFirstAlternateTakesOverBetweenOneAndTwoTimeoutsAfterTheLastHeartbeat) {
  // The primary heartbeats every kHeartbeat seconds until this many seconds after the start.
  for (int heard : {0, 1, 3, 7, 10, 14, 19, 25, 40}) {
    SCOPED_TRACE(heard);
    FakeHost h("alt");
    CmRecovery r(&h);
    r.init(kThree, kHeartbeat, kTimeout);
    const int64_t start = h.now_;
    int64_t at = -1, last = start;
    for (int i = 0; i < 100 && at < 0; i++) {
      h.now_++;
      // Heartbeats fall on the seconds that leave the same remainder as heard, so the last one
      // lands exactly on heard: 10 gives seconds 2, 6 and 10, and 7 gives 3 and 7. For 0 none is
      // sent, and init() is the last sign of life.
      if (h.now_ - start <= heard && (h.now_ - start) % kHeartbeat == heard % kHeartbeat) {
        r.cmHeartbeat("cm");
        last = h.now_;
      }
      r.tick();
      if (r.state() == 2) at = h.now_;
    }
    ASSERT_GT(at, 0);
    // An alternate's timer has a period of kTimeout. A check that finds the heartbeat less than 10
    // seconds old passes, and the next one comes 10 seconds later, so silence is noticed between
    // 10 and 20 seconds after the last heartbeat.
    EXPECT_GE(at - last, kTimeout);
    EXPECT_LE(at - last, 2 * kTimeout);
  }
}

TEST(CmRecoveryTakeOver, TakingOverStartsTheNegotiatorRecordsItselfHeartbeatsAndMails) {
  FakeHost h("alt");
  CmRecovery r(&h);
  r.init(kThree, kHeartbeat, kTimeout);
  ASSERT_GT(tickUntilActive(h, r, 3 * kTimeout), 0);
  EXPECT_EQ(h.starts_, 1);
  EXPECT_EQ(h.records_, std::vector<std::string>{"alt"});
  EXPECT_EQ(std::string(r.currentCM().c_str()), "alt");
  EXPECT_EQ(r.current(), 1);
  // Once on taking over and once by the same tick, now in the active state: only the
  // lower-ranked candidate is told.
  EXPECT_EQ(h.hostsOf(CmrMessage::kHeartbeat), (std::vector<std::string>{"alt2", "alt2"}));
  ASSERT_EQ(h.mails_.size(), 1u);
  EXPECT_EQ(h.mails_[0].subject, "Qorvane Problem\n");
  EXPECT_EQ(h.mails_[0].text, "Central manager recovery took place");
  EXPECT_EQ(h.mails_[0].lines, 20);
  EXPECT_EQ(h.cmrPeriod_, kHeartbeat * 1000);
  EXPECT_EQ(h.scheddHostPeriod_, 5000);
  ASSERT_EQ(h.errors_.size(), 1u);
  EXPECT_EQ(h.errors_[0], "Alternate Central Manager alt will become an active Central Manager.");
}

TEST(CmRecoveryTakeOver, WithPrimaryAndFirstAlternateSilentTheSecondTakesOverAtTheSecondFailedCheck) {
  FakeHost h("alt2");
  CmRecovery r(&h);
  r.init(kThree, kHeartbeat, kTimeout);
  int failedChecks = 0;
  int lastCurrent = r.current();
  for (int i = 0; i < 5 * kTimeout && r.state() != 2; i++) {
    h.now_++;
    r.tick();
    // The first failure moves current from 0 to 1. The second moves it to 2 and activates this
    // master in the same tick, which the condition counts once, and the loop then ends.
    if (r.current() != lastCurrent || r.state() == 2) failedChecks++;
    lastCurrent = r.current();
  }
  EXPECT_EQ(r.state(), 2);
  EXPECT_EQ(failedChecks, 2);
  EXPECT_EQ(r.current(), 2);
  EXPECT_TRUE(h.hostsOf(CmrMessage::kHeartbeat).empty()) << "the last candidate has nobody to heartbeat";
}

TEST(CmRecoveryTakeOver, AnAlternateHeartbeatedByTheFirstAlternateStaysInStandBy) {
  FakeHost h("alt2");
  CmRecovery r(&h);
  r.init(kThree, kHeartbeat, kTimeout);
  for (int i = 0; i < 6 * kTimeout; i++) {
    h.now_++;
    // The sender is alt while the watched candidate is still cm. When cm is found silent, the last
    // heartbeat of alt is at most a few seconds old, so later checks on alt pass and current stays
    // 1.
    if (i % kHeartbeat == 0) r.cmHeartbeat("alt");
    r.tick();
  }
  EXPECT_EQ(r.state(), 1);
  EXPECT_EQ(r.current(), 1);
  EXPECT_EQ(h.starts_, 0);
}

TEST(CmRecoveryTimer, TheActiveOneHeartbeatsOncePerInterval) {
  FakeHost h("cm");
  CmRecovery r(&h);
  r.init(kThree, kHeartbeat, kTimeout);
  // Twelve ticks run from 1001 to 1012, with rounds at 1001, 1005 and 1009; the next would be due
  // at 1013.
  for (int i = 0; i < 3 * kHeartbeat; i++) {
    h.now_++;
    r.tick();
  }
  // At the first tick, then every kHeartbeat seconds: 3 rounds to both alternates.
  EXPECT_EQ(h.hostsOf(CmrMessage::kHeartbeat), (std::vector<std::string>{"alt", "alt2", "alt", "alt2", "alt", "alt2"}));
}

// A master in the given state of the three-candidate list, taking over when asked.
std::unique_ptr<CmRecovery> masterOf(FakeHost& h, bool active) {
  auto r = std::make_unique<CmRecovery>(&h);
  r->init(kThree, kHeartbeat, kTimeout);
  if (active) {
    EXPECT_GT(tickUntilActive(h, *r, 5 * kTimeout), 0);
  }
  // Drops what init() and the take-over recorded, so a test sees its own effects alone. The clock,
  // starts_, stops_, negotiator_ and the timer periods are kept, so an active alternate comes back
  // with starts_ at 1 and a running negotiator. The primary is active from init() and needs no
  // ticks.
  h.sent_.clear();
  h.records_.clear();
  h.mails_.clear();
  h.local_notes_.clear();
  h.errors_.clear();
  return r;
}

TEST(CmRecoveryNotify, WhatEachMasterDoesWithANewName) {
  struct Case {
    const char* local;
    bool active;
    const char* name;
    const char* currentAfter;
    bool recorded;
    int stateAfter;
    int retiringToCm;
  } cases[] = {
      {"cm", false, "alt", "cm", false, 2, 0},    // the primary never changes
      {"alt", false, "alt2", "cm", false, 1, 0},  // ranked after: nothing
      {"alt", false, "alt", "cm", false, 1, 0},   // its own name: nothing
      {"alt", true, "alt2", "alt", false, 2, 0},  // ranked after, active: nothing
      {"alt", true, "cm", "cm", true, 1, 1},      // higher-ranked: steps back
      {"alt", false, "cm", "cm", true, 1, 0},     // stand-by follows it
      {"ex1", false, "alt", "alt", true, 0, 0},   // no candidate: records what it is told
      {"ex1", false, "other", "other", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + (c.active ? " active, " : ", ") + c.name);
    FakeHost h(c.local);
    auto r = masterOf(h, c.active);
    // The outcome depends on rank: a name placed before this master is followed, one at or after
    // its own place is ignored, and a master outside the list has no rank and accepts even a name
    // that is no candidate.
    r->cmNotify(c.name);
    EXPECT_EQ(std::string(r->currentCM().c_str()), c.currentAfter);
    EXPECT_EQ(!h.records_.empty(), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(h.records_.back(), c.currentAfter);
      EXPECT_EQ(h.local_notes_, std::vector<std::string>{c.currentAfter});
    } else {
      EXPECT_TRUE(h.local_notes_.empty());
    }
    EXPECT_EQ(r->state(), c.stateAfter);
    EXPECT_EQ(h.count(CmrMessage::kRetiring), c.retiringToCm);
  }
}

TEST(CmRecoveryNotify, SteppingBackRetiresTowardsTheHigherOneStopsTheNegotiatorAndMails) {
  FakeHost h("alt");
  auto r = masterOf(h, true);
  ASSERT_TRUE(h.negotiator_);
  r->cmNotify("cm");
  EXPECT_EQ(h.hostsOf(CmrMessage::kRetiring), std::vector<std::string>{"cm"});
  EXPECT_EQ(h.stops_, 1);
  EXPECT_FALSE(h.negotiator_);
  EXPECT_EQ(r->current(), 0);
  EXPECT_EQ(h.cmrPeriod_, kTimeout * 1000);
  EXPECT_EQ(h.scheddHostPeriod_, 0);
  ASSERT_EQ(h.mails_.size(), 1u);
  EXPECT_EQ(h.mails_[0].subject, "Qorvane Information\n");
  EXPECT_EQ(h.mails_[0].text, "Alternate central manager returned to stand-by state");
  EXPECT_EQ(h.mails_[0].lines, 20);
}

TEST(CmRecoveryNotify, AStandByMovesBackToAHigherCandidateThanTheOneItWatches) {
  FakeHost h("alt2");
  auto r = masterOf(h, false);
  // One failed check: it now watches alt.
  h.now_ += kTimeout;
  // Exactly kTimeout after init() already counts as silent: last heard at 1000, checked at 1010.
  // Calling checkOnCm() directly avoids depending on when the timer would fire.
  r->checkOnCm(h.now_);
  ASSERT_EQ(r->current(), 1);
  r->cmNotify("cm");
  EXPECT_EQ(r->current(), 0);
  EXPECT_EQ(r->state(), 1);
  const std::vector<CmrEntry> e = r->entries();
  EXPECT_EQ(e[0].alive, 1);
  // The notification also revives the entry with a new time; otherwise the next check would find
  // the old heartbeat of cm and move on to alt again.
  EXPECT_EQ(e[0].lastHeartbeat, h.now_);
}

TEST(CmRecoveryHeartbeat, AStrangerIsIgnoredAndASilentCandidateHeardAgainIsANotification) {
  FakeHost h("alt");
  auto r = masterOf(h, true);
  const std::vector<CmrEntry> before = r->entries();
  h.now_ += 3;
  r->cmHeartbeat("intruder");
  EXPECT_EQ(r->state(), 2);
  EXPECT_TRUE(h.records_.empty());
  const std::vector<CmrEntry> after = r->entries();
  for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(after[i].lastHeartbeat, before[i].lastHeartbeat);

  // The primary, found silent before the take-over, is heard again: the alternate steps back.
  ASSERT_EQ(r->entries()[0].alive, 0);
  r->cmHeartbeat("cm");
  EXPECT_EQ(r->state(), 1);
  EXPECT_EQ(h.hostsOf(CmrMessage::kRetiring), std::vector<std::string>{"cm"});
  EXPECT_EQ(h.records_, std::vector<std::string>{"cm"});

  // Heard while alive: no notification again.
  h.records_.clear();
  r->cmHeartbeat("cm");
  EXPECT_TRUE(h.records_.empty());
}

TEST(CmRecoveryRetiring, TheNegotiatorIsRecycledOnlyWhenActiveLongerThanTheHeartbeatInterval) {
  // after is the number of seconds added to the clock before the message, and restarts is the
  // expected count of both stops and starts. The limit is strict, so at exactly kHeartbeat nothing
  // happens.
  struct Case {
    const char* local;
    bool active;
    int after;
    int restarts;
  } cases[] = {
      {"cm", true, kHeartbeat + 1, 1}, {"cm", true, kHeartbeat, 0}, {"cm", true, 0, 0},
      {"alt", false, 100, 0},          {"ex1", false, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " " + std::to_string(c.after));
    FakeHost h(c.local);
    // The primary is kept out of the ticking branch: one tick would add a second to its active
    // time and turn the kHeartbeat row into kHeartbeat + 1, which restarts.
    auto r = masterOf(h, c.active && std::string(c.local) != "cm");
    h.starts_ = h.stops_ = 0;
    h.now_ += c.after;
    r->cmRetiring("alt");
    EXPECT_EQ(h.stops_, c.restarts);
    EXPECT_EQ(h.starts_, c.restarts);
  }
}

TEST(CmRecoveryTimeout, WhatALocalDaemonsTimeoutLeadsTo) {
  struct Case {
    const char* local;
    bool active;
    bool negotiator;
    const char* name;
    int localNotes, requests, mails;
  } cases[] = {
      {"ex1", false, false, "alt", 1, 0, 0},  // a name not current: the daemons learn the current
      {"alt", true, true, "alt", 0, 0, 1},    // active with a negotiator: mail
      {"alt", true, false, "alt", 0, 3, 0},   // active without: every candidate is asked
      {"alt", false, false, "cm", 0, 3, 0},   // not active: every candidate is asked
      {"ex1", false, false, "cm", 0, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " " + c.name);
    FakeHost h(c.local);
    auto r = masterOf(h, c.active);
    // Overrides the flag the take-over left set, so the third row can be an active master whose
    // negotiator is gone.
    h.negotiator_ = c.negotiator;
    r->cmTimeout(c.name);
    EXPECT_EQ(static_cast<int>(h.local_notes_.size()), c.localNotes);
    EXPECT_EQ(h.count(CmrMessage::kRequest), c.requests);
    if (c.requests > 0) {
      // The requests include the asking master itself when it is a candidate, as alt is in two
      // rows.
      EXPECT_EQ(h.hostsOf(CmrMessage::kRequest), (std::vector<std::string>{"cm", "alt", "alt2"}));
    }
    ASSERT_EQ(static_cast<int>(h.mails_.size()), c.mails);
    if (c.mails) {
      EXPECT_EQ(h.mails_[0].text, "A local Qorvane daemon was unable to connect to the central manager on alt.\n");
      EXPECT_EQ(h.mails_[0].lines, 0);
    }
  }
}

TEST(CmRecoveryRequest, OnlyTheActiveOneAnswersWithItsName) {
  for (bool active : {true, false}) {
    FakeHost h("alt");
    auto r = masterOf(h, active);
    r->cmRequest("ex1");
    if (active) {
      ASSERT_EQ(h.sent_.size(), 1u);
      EXPECT_EQ(h.sent_[0].host, "ex1");
      EXPECT_EQ(h.sent_[0].message, CmrMessage::kNotify);
      EXPECT_EQ(h.sent_[0].name, "alt");
    } else {
      EXPECT_TRUE(h.sent_.empty());
    }
  }
}

TEST(CmRecoveryNotifications, TheLowerCandidatesTheLocalDaemonsThenEveryOtherMachineLearnTheName) {
  FakeHost h("alt");
  h.machines_ = {"cm", "alt", "alt2", "ex1", "ex2"};
  auto r = masterOf(h, true);
  r->sendCmNotifications();
  // cm ranks above the sender and alt is the sender, so neither is told. alt2 is in both the
  // candidate list and the machine list but gets one message.
  EXPECT_EQ(h.hostsOf(CmrMessage::kNotify), (std::vector<std::string>{"alt2", "ex1", "ex2"}));
  for (const Sent& s : h.sent_) EXPECT_EQ(s.name, "alt");
  EXPECT_EQ(h.local_notes_, std::vector<std::string>{"alt"});
}

TEST(CmRecoveryReconfiguration, AnActiveAlternateStepsBackFirstAPrimaryDoesNot) {
  FakeHost h("alt");
  auto r = masterOf(h, true);
  r->stepBackForReconfiguration();
  EXPECT_EQ(r->state(), 1);
  EXPECT_EQ(h.hostsOf(CmrMessage::kRetiring), std::vector<std::string>{"cm"});
  EXPECT_EQ(h.stops_, 1);

  FakeHost p("cm");
  auto q = masterOf(p, false);
  q->stepBackForReconfiguration();
  EXPECT_EQ(q->state(), 2);
  EXPECT_TRUE(p.sent_.empty());
}

TEST(ScheddHostTimer, PeriodsDoubleFromFiveSecondsToTenMinutes) {
  std::vector<int64_t> got;
  int64_t p = 5000;
  for (int i = 0; i < 9; i++) {
    got.push_back(p / 1000);
    // 320 doubles to 640 and is cut to 600, and 600 stays there, so the last two entries are
    // equal.
    p = nextScheddHostPeriod(p);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 600, 600}));
}

}  // namespace
