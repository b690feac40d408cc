// Fair share in the negotiator, in-process: the table merging the schedds' reports, the save
// file, and the usage report, query and order transactions on a socket pair.
#include "cm/core/testing/CmTestCluster.h"

#include <climits>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "cm/core/CmFairShare.h"
#include "cm/core/CmFairShareTx.h"
#include "lib/Vector.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvFairShareParms.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr uid_t kAdminUid = 1;  // "daemon", in the fixture's administrator list
constexpr uid_t kUserUid = 65534;

// A report of one schedd: records (name, type, cpu, stamp).
struct Rec {
  const char* name;
  int type;
  double cpu;
  int64_t stamp;
};

FairShareHashtable* reportOf(const std::vector<Rec>& recs) {
  auto* t = new FairShareHashtable("report");
  for (const Rec& r : recs) {
    auto* d = new FairShareData(r.name, r.cpu, r.stamp, r.type, -1);
    t->do_insert(d->key(), d, "test");
  }
  return t;
}

void drop(FairShareHashtable* t) {
  t->do_clear("test");
  delete t;
}

class CmFairShare : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_FAIRSHARE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_SAVE_DIR = " + dir_ + "/save\n";
  }
  std::string adminFile() const override {
    return cm_test::CmClusterTest::adminFile() + "carol: type = user\n    fair_shares = 7\n" +
           "grp: type = group\n    fair_shares = 20\n";
  }
  void SetUp() override {
    // Time stands still unless a case moves it: a second passing between two reports would
    // decay the first one's usage.
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ASSERT_EQ(mkdir((dir_ + "/save").c_str(), 0700), 0);
    wasOn_ = FairShare::isOn.load();
    perShare_ = cmFairShare::cpu_per_share.load();
    FairShare::isOn.store(1);
    cmFairShare::cpu_per_share.store(10.0);
    table().clearAll("test");
    table().TEST_forgetContributors();
    now_ = qv_time();
    TEST_setFairShareOrderSink([this](const string& schedd, int order, FairShareHashtable* t) {
      orders_.push_back({schedd.c_str(), order});
      if (t != nullptr) {
        restoredSize_ = t->size();
        drop(t);
      }
    });
  }
  void TearDown() override {
    TEST_setFairShareOrderSink(nullptr);
    table().clearAll("test");
    FairShare::isOn.store(wasOn_);
    cmFairShare::cpu_per_share.store(perShare_);
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  cmFairShareHashtable& table() { return *c_->fair_share_table(); }
  void merge(const char* schedd, const std::vector<Rec>& recs) {
    FairShareHashtable* r = reportOf(recs);
    table().receiveNewData(schedd, r, "test");
    drop(r);
  }
  cmFairShareData* entry(const char* name, int type = FairShare::USER) {
    return dynamic_cast<cmFairShareData*>(table().do_find(FairShare::formKey(name, type)));
  }
  // A file in the save directory with these lines, each shifted as the negotiator writes.
  std::string savedFile(const char* name, const std::vector<std::string>& lines) {
    std::string path = dir_ + "/save/" + name;
    FILE* f = fopen(path.c_str(), "w");
    for (const std::string& l : lines) {
      string s = l.c_str();
      s.plus(cmFairShareHashtable::kFileShift);
      fprintf(f, "%s\n", s.c_str());
    }
    fclose(f);
    return path;
  }
  FairShareHashtable* restore(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    FairShareHashtable* t = cmFairShareHashtable::restoreFromFile(f, "restored");
    fclose(f);
    return t;
  }
  // Sends a QvFairShareParms as 155 from uid; the reply code, or -999 without one.
  int order(uid_t uid, int operation, const std::string& file) {
    int rc = -999;
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::FairShareOrder);
    inbound<FairShareOrderInboundTransaction>(
        uid, machine("hostA"),
        [&](NetRecordStream& out) {
          auto* p = new QvFairShareParms();
          p->get_ref("test");
          p->operation = operation;
          p->directory = "/elsewhere";
          p->file = file.c_str();
          RouteWordScope scope(out, word);
          Element* e = p;
          ASSERT_TRUE(out.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& in) {
          if (!in.route(rc)) rc = -999;
        },
        word);
    return rc;
  }
  // The schedd on name is up (state 0) or down (7).
  void scheddState(const char* name, int state) { machine(name)->set_schedd_state(state); }

  struct Sent {
    std::string schedd;
    int order;
  };
  std::vector<Sent> orders_;
  int restoredSize_ = -1;
  int wasOn_ = 0;
  double perShare_ = 0;
  time_t now_ = 0;
  ManualClock clock_;
};

TEST_F(CmFairShare, SysprioReadsTheSharesOnlyWhileAShareIsWorthSomething) {
  merge("hostA", {{"alice", FairShare::USER, 95.0, now_}});
  struct Case {
    double perShare;
    int used;   // UserUsedShares
    int lines;  // the share lines of get_fair_share_values
  } cases[] = {{0.0, 0, 0}, {10.0, 9, 1}};
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.perShare);
    cmFairShare::cpu_per_share.store(k.perShare);
    cmStep* s = step(number++, STATE_IDLE);
    const std::string line = "FAIRSHARE: void cmStep::get_fair_share_values(): Step " + std::string(s->id().c_str());
    const int before = count(line);
    c_->lockQueues("test");
    c_->calculate_sysprio(s);
    c_->unlockQueues("test");
    EXPECT_EQ(s->sysprio_vars[cmStep::UserUsedShares], k.used);
    if (k.perShare == 0.0) {
      for (int v : {cmStep::UserTotalShares, cmStep::GroupTotalShares, cmStep::GroupUsedShares})
        EXPECT_EQ(s->sysprio_vars[v], 0) << v;
    }
    EXPECT_EQ(count(line) - before, k.lines) << log();
  }
}

// A query naming a user and a group without usage shows their stanzas' shares and 0 used,
// and leaves the table as it was: no entry is made for them.
TEST_F(CmFairShare, AQueryForNamesWithoutUsageShowsTheirSharesAndMakesNoEntry) {
  merge("hostA", {{"alice", FairShare::USER, 95.0, now_}});
  std::vector<string> users = {"carol"}, groups = {"grp"}, names;
  std::vector<int> types, allocated, used;
  EXPECT_EQ(table().getQueryData(users, groups, names, types, allocated, used, &cmFairShare::configuredShares), 2);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_STREQ(names[0].c_str(), "carol");
  EXPECT_EQ(types, (std::vector<int>{FairShare::USER, FairShare::GROUP}));
  EXPECT_EQ(allocated, (std::vector<int>{7, 20}));
  EXPECT_EQ(used, (std::vector<int>{0, 0}));
  EXPECT_EQ(table().size(), 1);
  EXPECT_EQ(entry("carol"), nullptr);
}

TEST_F(CmFairShare, ReportsFromScheddsAreMergedPerContribution) {
  merge("hostA", {{"alice", FairShare::USER, 95.0, now_}});
  cmFairShareData* e = entry("alice");
  ASSERT_NE(e, nullptr);
  EXPECT_DOUBLE_EQ(e->cpu(), 95.0) << "the first report is taken as received";
  EXPECT_EQ(e->timeStamp(), now_);
  EXPECT_EQ(e->scheddContributions().size(), 1);
  EXPECT_EQ(e->used_shares(), 9);

  // A newer report of the same schedd replaces its contribution.
  merge("hostA", {{"alice", FairShare::USER, 40.0, now_}});
  EXPECT_NEAR(entry("alice")->cpu(), 40.0, 0.01);
  // A second schedd adds to the entry.
  merge("hostB", {{"alice", FairShare::USER, 20.0, now_}});
  EXPECT_NEAR(entry("alice")->cpu(), 60.0, 0.01);
  EXPECT_EQ(entry("alice")->scheddContributions().size(), 2);
  // An older report changes nothing.
  merge("hostA", {{"alice", FairShare::USER, 500.0, now_ - 3600}});
  EXPECT_NEAR(entry("alice")->cpu(), 60.0, 0.01);
  EXPECT_EQ(count("Newly Received Data is Outdated"), 1);

  EXPECT_EQ(table().get_used_shares(FairShare::formKey("alice", FairShare::USER)), 6);
  EXPECT_EQ(table().get_used_shares(FairShare::formKey("nobody-here", FairShare::USER)), 0);
  EXPECT_EQ(table().contributors(), 2);
}

// Usage stamped at different moments is decayed to one before it is added or taken away. Half
// life one hour, 10 s a share: alice's usage is 1000 s from each of two schedds.
TEST_F(CmFairShare, ContributionsStampedApartAddUpAtOneMoment) {
  const int interval = FairShare::fair_share_interval.load();
  FairShare::fair_share_interval.store(1);
  const string key = FairShare::formKey("alice", FairShare::USER);
  // One half-life after both reported, hostA reports its 1000 s decayed to 500 (no new use):
  // hostB's has decayed to 500 as well.
  merge("hostA", {{"alice", FairShare::USER, 1000.0, now_}});
  merge("hostB", {{"alice", FairShare::USER, 1000.0, now_}});
  clock_.advance(3600 * 1000LL);
  merge("hostA", {{"alice", FairShare::USER, 500.0, now_ + 3600}});
  EXPECT_NEAR(entry("alice")->cpu(), 1000.0, 0.01);
  EXPECT_EQ(table().get_used_shares(key), 100);
  // A restarted negotiator gets every schedd's table again, each stamped when its schedd last
  // decayed it: hostC's is an hour old (500 s by now), hostD's fresh; 1500 s in either order.
  for (bool oldFirst : {true, false}) {
    SCOPED_TRACE(oldFirst);
    table().clearAll("test");
    const std::pair<const char*, int64_t> reports[] = {{"hostC", now_}, {"hostD", now_ + 3600}};
    for (int i : oldFirst ? std::vector<int>{0, 1} : std::vector<int>{1, 0})
      merge(reports[i].first, {{"alice", FairShare::USER, 1000.0, reports[i].second}});
    EXPECT_NEAR(entry("alice")->cpu(), 1500.0, 0.01);
    EXPECT_EQ(table().get_used_shares(key), 150);
  }
  FairShare::fair_share_interval.store(interval);
}

// A report is outdated only against the stamp of the same schedd's last report: the decay of
// the whole table (a reconfiguration) does not make a report built before it, and delivered
// after it, older than what it replaces.
TEST_F(CmFairShare, AReportDeliveredAfterTheTablesDecayIsTaken) {
  merge("hostA", {{"alice", FairShare::USER, 100.0, now_}});
  clock_.advance(10 * 1000);
  table().update_ALL("test");
  merge("hostA", {{"alice", FairShare::USER, 150.0, now_ + 5}});
  EXPECT_NEAR(entry("alice")->cpu(), 150.0, 0.1) << log();
  EXPECT_EQ(count("Newly Received Data is Outdated"), 0);
  merge("hostA", {{"alice", FairShare::USER, 10.0, now_ + 4}});
  EXPECT_NEAR(entry("alice")->cpu(), 150.0, 0.1);
  EXPECT_EQ(count("Newly Received Data is Outdated"), 1);
}

// A usage too large for the shares' count reads as the most shares there are, not as a
// wrapped negative count that would give the heaviest user the best priority.
TEST_F(CmFairShare, AHeavyUsersSharesDoNotWrap) {
  merge("hostA", {{"alice", FairShare::USER, 1e12, now_}, {"bob", FairShare::USER, 95.0, now_}});
  EXPECT_EQ(table().get_used_shares(FairShare::formKey("alice", FairShare::USER)), INT_MAX);
  EXPECT_EQ(table().get_used_shares(FairShare::formKey("bob", FairShare::USER)), 9);
}

TEST_F(CmFairShare, CheckScheddsSortsContributorsAndSkipsRetiredOnes) {
  merge("hostB", {{"alice", FairShare::USER, 1.0, now_}});
  merge("retired", {{"bob", FairShare::USER, 1.0, now_}});  // no machine of the configuration
  std::vector<cmMachine*> up;
  std::vector<string> down;
  EXPECT_EQ(table().checkSchedds(up, down), 1) << "a new machine record's schedd is down";
  EXPECT_TRUE(up.empty());
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(std::string(down[0].c_str()), "hostB");
  EXPECT_EQ(count("Can't find cmMachine for retired"), 1);

  scheddState("hostB", 0);
  EXPECT_EQ(table().checkSchedds(up, down), 0);
  ASSERT_EQ(up.size(), 1u);
  for (cmMachine* m : up) m->rel_ref("cmFairShareHashtable::checkSchedds");
}

TEST_F(CmFairShare, UpdateAllDecaysEntriesAndContributions) {
  merge("hostA", {{"alice", FairShare::USER, 100.0, now_ - 7 * 24 * 3600}});
  table().update_ALL("test");
  cmFairShareData* e = entry("alice");
  EXPECT_LT(e->cpu(), 100.0);
  EXPECT_GE(e->timeStamp(), now_);
  FairShareData* contribution = e->scheddContributions().do_find("hostA");
  ASSERT_NE(contribution, nullptr);
  EXPECT_NEAR(contribution->cpu(), e->cpu(), 1e-6);
}

// ---- the save file -------------------------------------------------------------------------

TEST_F(CmFairShare, SaveThenRestoreGivesBackTheEntriesWithTheSaveStamp) {
  {
    std::string path = dir_ + "/save/empty";
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_EQ(table().saveToFile(f), 0);
    fclose(f);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << "an empty table is one line";
  }
  merge("hostA", {{"alice", FairShare::USER, 12.5, now_}, {"staff", FairShare::GROUP, 3.25, now_}});
  std::string path = dir_ + "/save/full";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_EQ(table().saveToFile(f), 0);
  fclose(f);
  // The file's stamp must lie in the past to be restored.
  const std::string copy = savedFile("later", {std::to_string(now_ - 5)});
  {
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    std::ofstream out(copy, std::ios::app);
    std::string line;
    while (std::getline(in, line)) out << line << "\n";
  }
  FairShareHashtable* t = restore(copy);
  ASSERT_NE(t, nullptr) << log();
  EXPECT_EQ(t->size(), 2);
  FairShareData* a = t->do_find(FairShare::formKey("alice", FairShare::USER));
  ASSERT_NE(a, nullptr);
  EXPECT_NEAR(a->cpu(), 12.5, 0.01);
  EXPECT_EQ(a->timeStamp(), now_ - 5) << "restored entries carry the save stamp";
  drop(t);
}

TEST_F(CmFairShare, ARestoreRefusesTheWholeFileForAnyBadLine) {
  const std::string past = std::to_string(now_ - 60);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int entries;  // -1: refused
  } cases[] = {
      {"stamp-only", {past}, 0},
      {"twelve-and-a-half", {past, "carol 0 12.5"}, 1},
      {"stamp-zero", {"0", "carol 0 1"}, -1},
      {"stamp-future", {std::to_string(now_ + 3600), "carol 0 1"}, -1},
      {"type-two", {past, "carol 0 1", "dave 2 1"}, -1},
      {"negative-cpu", {past, "carol 0 -1"}, -1},
      {"infinite-cpu", {past, "carol 0 inf"}, -1},
      {"control-character", {past, std::string("ca\x01rol 0 1")}, -1},
      {"no-blank", {past, "carol"}, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FairShareHashtable* t = restore(savedFile(k.name, k.lines));
    if (k.entries < 0) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size(), k.entries);
    if (k.entries == 1) {
      EXPECT_DOUBLE_EQ(t->do_find(FairShare::formKey("carol", FairShare::USER))->cpu(), 12.5);
    }
    drop(t);
  }
  EXPECT_EQ(log().find("ca\x01rol"), std::string::npos) << "lines are not logged raw";
}

// A save its restore would refuse (a name outside characters 33 to 126) fails, names the
// entry, and leaves no file and the table as it was.
TEST_F(CmFairShare, ASaveItsRestoreWouldRefuseFails) {
  merge("hostA", {{"alice", FairShare::USER, 12.5, now_ - 10}, {"jos\xc3\xa9", FairShare::USER, 40.0, now_ - 10}});
  scheddState("hostA", 0);
  const std::string file = dir_ + "/save/fs.named";
  EXPECT_EQ(order(kAdminUid, QvFairShareParms::SAVE, file), kFsCantWrite) << log();
  struct stat st {};
  EXPECT_NE(lstat(file.c_str(), &st), 0) << "the file is deleted";
  EXPECT_EQ(count("USER_jos\xc3\xa9 cannot be saved"), 1) << log();
  EXPECT_EQ(table().size(), 2);
}

// ---- the transactions ----------------------------------------------------------------------

TEST_F(CmFairShare, AUsageReportIsAnsweredAndMergedOnlyWhenItMayBe) {
  struct Case {
    const char* what;
    bool on;
    uid_t uid;
    int ack;
    bool merged;
    bool damaged = false;  // a second record follows alice's, with a type no table knows
  } cases[] = {
      {"on", true, geteuid(), FairShare::fair_share_interval.load(), true},
      {"off", false, geteuid(), 0, false},
      {"not a daemon", true, kUserUid, -1, false},
      {"undecodable after the first record", true, geteuid(), -1, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    table().clearAll("test");
    FairShare::isOn.store(k.on ? 1 : 0);
    int ack = -999;
    inbound<SendFairShareDataInboundTransaction>(
        k.uid, machine("hostB"),
        [&](NetRecordStream& out) {
          string name = "schedd table";
          ASSERT_TRUE(out.route(name));
          if (k.damaged) {
            int version = FairShareHashtable::kFastPathVersion, count = 2;
            string alice = "alice", bob = "bob";
            int user = FairShare::USER, bad = 2;
            double cpu = 30.0;
            int64_t stamp = now_;
            ASSERT_TRUE(out.route(version) && out.route(count));
            ASSERT_TRUE(out.route(alice) && out.route(user) && out.route(cpu) && out.route(stamp));
            ASSERT_TRUE(out.route(bob) && out.route(bad) && out.route(cpu) && out.route(stamp));
            return;
          }
          FairShareHashtable* r = reportOf({{"alice", FairShare::USER, 30.0, now_}});
          ASSERT_TRUE(r->routeFastPath(out, "test"));
          drop(r);
        },
        [&](NetRecordStream& in) { EXPECT_TRUE(recv_ack(in, ack)); });
    EXPECT_EQ(ack, k.ack);
    EXPECT_EQ(entry("alice") != nullptr, k.merged);
    EXPECT_EQ(entry("bob"), nullptr);
  }
}

TEST_F(CmFairShare, TheQueryAnswersAdministratorsOnly) {
  merge("hostA", {{"alice", FairShare::USER, 30.0, now_}});
  struct Case {
    uid_t uid;
    int entries;
  } cases[] = {{kUserUid, kFsNoPermission}, {kAdminUid, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.uid);
    int entries = -999, ending = -1;
    std::vector<std::string> names;
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::QueryFairShare);
    inbound<QueryFairShareInboundTransaction>(
        k.uid, machine("hostA"),
        [&](NetRecordStream& out) {
          auto* q = new QueryParms();
          q->get_ref("test");
          q->flags = 1;
          RouteWordScope scope(out, word);
          Element* e = q;
          ASSERT_TRUE(out.route(e));
          q->rel_ref("test");
        },
        [&](NetRecordStream& in) {
          ASSERT_TRUE(in.route(entries));
          if (entries >= 0) {
            int time = 0, total = 0, interval = 0;
            Vector<string> n;
            Vector<int> types, allocated, used;
            ASSERT_TRUE(in.route(time) && in.route(total) && in.route(interval) && in.route(n) && in.route(types) &&
                        in.route(allocated) && in.route(used));
            for (int i = 0; i < n.size(); i++) names.push_back(n[i].c_str());
            EXPECT_EQ(used.size(), n.size());
            if (used.size() > 0) {
              EXPECT_EQ(used[0], 3);
            }
          }
          const ElementPtr end = Element::route_decode(in);
          ASSERT_NE(end, nullptr);
          ASSERT_EQ(end->type(), QV_INTEGER);
          end->to_int(ending);
        },
        word);
    EXPECT_EQ(entries, k.entries) << log();
    EXPECT_EQ(ending, k.uid == kAdminUid ? 1 : 0);
    if (k.entries == 1) {
      EXPECT_EQ(names, std::vector<std::string>{"alice"});
    }
  }
}

TEST_F(CmFairShare, OrdersAreRefusedUnlessEveryCheckPasses) {
  merge("hostB", {{"alice", FairShare::USER, 30.0, now_}});
  EXPECT_EQ(order(kUserUid, QvFairShareParms::RESET, ""), kFsNoPermission);
  EXPECT_EQ(order(kAdminUid, QvFairShareParms::RESET, ""), kFsScheddDown) << "hostB's schedd is down";
  EXPECT_NE(entry("alice"), nullptr) << "a refused reset leaves the table";
  // A save names a file outside the negotiator's save directory.
  EXPECT_EQ(order(kAdminUid, QvFairShareParms::SAVE, "/tmp/elsewhere/fs"), kFsCantWrite);
  EXPECT_EQ(order(kAdminUid, QvFairShareParms::SAVE, ""), kFsCantWrite);
  table().TEST_forgetContributors();
  EXPECT_EQ(order(kAdminUid, QvFairShareParms::RESET, ""), kFsScheddDown) << "no schedd known is no success";
  EXPECT_EQ(count("No Schedd machine is known to the CM right now."), 1);
  FairShare::isOn.store(0);
  EXPECT_EQ(order(kAdminUid, QvFairShareParms::RESET, ""), kFsNotEnabled);
}

TEST_F(CmFairShare, SaveThenRestoreThroughTheOrders) {
  merge("hostA", {{"alice", FairShare::USER, 30.0, now_ - 10}});
  merge("hostB", {{"bob", FairShare::USER, 5.0, now_ - 10}});
  scheddState("hostA", 0);
  scheddState("hostB", 0);
  const std::string file = dir_ + "/save/fair_share_queue.1";
  ASSERT_EQ(order(kAdminUid, QvFairShareParms::SAVE, file), kFsDone) << log();
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(order(kAdminUid, QvFairShareParms::SAVE, file), kFsCantWrite) << "a save never overwrites";

  // The save stamp is now; a restore needs a stamp in the past, so the test backdates it.
  std::ifstream in(file);
  std::string first, rest, line;
  std::getline(in, first);
  while (std::getline(in, line)) rest += line + "\n";
  in.close();
  const std::string old = savedFile("fair_share_queue.0", {std::to_string(now_ - 5)});
  std::ofstream(old, std::ios::app) << rest;
  ASSERT_EQ(order(kAdminUid, QvFairShareParms::RESET, old), kFsDone) << log();
  EXPECT_EQ(table().size(), 0) << "cleared until the first schedd takes the restored table";
  ASSERT_EQ(orders_.size(), 2u);
  EXPECT_EQ(orders_[0].order, FairShareOrderOutboundTransaction::RESTORE);
  EXPECT_EQ(orders_[1].order, FairShareOrderOutboundTransaction::RESET);
  EXPECT_NE(orders_[0].schedd, orders_[1].schedd);
  EXPECT_EQ(restoredSize_, 2);

  // A symlink planted in the save directory is not followed.
  const std::string link = dir_ + "/save/link";
  ASSERT_EQ(symlink(old.c_str(), link.c_str()), 0);
  EXPECT_EQ(order(kAdminUid, QvFairShareParms::RESET, link), kFsCantRead);
}

}  // namespace
