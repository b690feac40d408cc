#include "qvapi/api/QueryCluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/Vector.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/element/Factory.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// The "small" stanza leaves out max_total_tasks, so a class object for it has to get 64 from
// "default". The alice substanza has a running limit of 1 beside the class's own 4, which lets a
// test tell the two levels apart.
const char* kAdmin =
    "default: type = class\n"
    "    max_total_tasks = 64\n"
    "small: type = class\n"
    "    priority = 7\n"
    "    include_users = alice bob\n"
    "    exclude_groups = guests\n"
    "    wall_clock_limit = 2:00:00,1:00:00\n"
    "    data_limit = 2mb\n"
    "    max_steps_running = 4\n"
    "    alice = { max_steps_running = 1\n"
    "              max_steps_queued = 2 }\n";

// ADMIN_FILE is missing here because its path is known only once SetUp has written the admin file.
// The order of the floating resources matters: available amounts are matched to them by position,
// licenses first.
const char* kConfig =
    "SCHEDULER_TYPE = BACKFILL\n"
    "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = -50\n"
    "FLOATING_RESOURCES = licenses(10) tokens(3)\n"
    "PREEMPT_CLASS[small] = ALL { big }\n";

// Takes over a string that qv_get_data handed out and frees it. A null pointer becomes "(null)",
// so a test can compare an absent value like any other text.
std::string takeText(char* p) {
  std::string s = p != nullptr ? p : "(null)";
  free(p);
  return s;
}

// Reads the request; records its flags and class list.
bool readRequest(NetRecordStream& s, int& flags, std::vector<std::string>& classes) {
  // Leaves the stream in decode mode, so a daemon lambda has to call encode() before it routes its
  // answer.
  s.decode();
  ElementPtr e = Element::route_decode(s);
  if (e == nullptr) return false;
  // release() gives up the smart pointer's hold, so the reference taken below keeps the parameters
  // until rel_ref. Flags and names are copied out before that.
  QueryParms* p = element_cast<QueryParms>(e).release();
  if (p == nullptr) return false;
  p->get_ref("test");
  flags = p->flags;
  // Names are appended and the vector is not cleared, so callers pass an empty one.
  for (const string& w : p->lists[QueryParms::CLASSES]) classes.push_back(w.c_str());
  p->rel_ref("test");
  return true;
}

// Closes an answer with its ending int and the end of the record. The element is deallocated
// before the result is looked at, so a failed route does not leak it.
bool endWith(NetRecordStream& s, int ending) {
  Element* end = Element::allocate_int(ending);
  int ok = s.route(end);
  end->deallocate();
  return ok && s.endofrecord(1);
}

class QueryClusterTest : public ::testing::Test {
 protected:
  // The admin file comes first because its path goes into the main file. The set is installed only
  // after a load without errors, and the reference taken here lasts until TearDown.
  void SetUp() override {
    std::string admin = files_.write("admin", kAdmin);
    std::string cfg = files_.write("Qorva_config", std::string(kConfig) + "ADMIN_FILE = " + admin + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
    ConfigSet::install(set_);
  }
  // The set is uninstalled before the fixture gives up its reference, so it is no longer the
  // configuration in force when it may go away.
  void TearDown() override {
    ApiSettings::TEST_override(nullptr);
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
  }
  // Needs the daemon's port, so it is called after the ScriptedDaemon exists and before the query
  // is sent. The settings point at the fixture's munge_, which outlives the override because
  // TearDown removes it first.
  void target(int cmPort) {
    ApiSettings s;
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.cmHost = "127.0.0.1";
    s.cmPort = cmPort;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  MungeAuthenticator munge_;
};

TEST_F(QueryClusterTest, TheClusterRecordTravelsWithItsFloatingResources) {
  // The negotiator's view: 4 licenses handed out, and one amount (tokens) not reported.
  set_->cluster().set_floating_available({6});
  int flags = 0;
  std::vector<std::string> classes;
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    if (!readRequest(s, flags, classes)) return false;
    s.encode();
    // The scope lasts until the lambda returns, so here the ending int is routed under the same
    // negotiator-to-tool word as the record.
    RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryClusters));
    Element* e = &set_->cluster();
    return s.route(e) && endWith(s, 0);
  });
  target(cm.port());

  QV_ELEMENT q = qv_query(QV_QUERY_CLUSTER);
  ASSERT_NE(nullptr, q);
  // QUERY_ALL is the one flag this query knows, so QUERY_HOST is refused. The next call shows that
  // a refused request leaves the query usable.
  EXPECT_EQ(-1, qv_set_request(q, QUERY_HOST, nullptr, 0));
  ASSERT_EQ(0, qv_set_request(q, QUERY_ALL, nullptr, 0));
  int count = -1, err = -1;
  QV_ELEMENT cluster = qv_get_objs(q, QUERY_CM, nullptr, &count, &err);
  ASSERT_TRUE(cm.waitConnections(1));
  EXPECT_TRUE(cm.authFailures().empty());
  ASSERT_EQ(0, err);
  ASSERT_EQ(1, count);
  ASSERT_NE(nullptr, cluster);
  // flags is written by the daemon's lambda, so it is read only after waitConnections(1) has
  // succeeded.
  EXPECT_EQ(QUERY_ALL, flags);
  EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginNegotiator, tx::QueryClusters), 0}), cm.words());

  char* text = nullptr;
  ASSERT_EQ(0, qv_get_data(cluster, QvDataSpec::ClusterGetSchedulerType, &text));
  EXPECT_EQ("BACKFILL", takeText(text));
  int threshold = 0;
  ASSERT_EQ(0, qv_get_data(cluster, QvDataSpec::ClusterGetSysprioThreshold, &threshold));
  EXPECT_EQ(-50, threshold);

  struct Row {
    std::string name;
    uint64_t total, available;
  };
  std::vector<Row> rows;
  QV_ELEMENT r = nullptr;
  ASSERT_EQ(0, qv_get_data(cluster, QvDataSpec::ClusterGetFirstResource, &r));
  // The walk ends with a null handle and a return code of 0, so the loop tests r and not the code.
  while (r != nullptr) {
    Row row;
    ASSERT_EQ(0, qv_get_data(r, QvDataSpec::ResourceGetName, &text));
    row.name = takeText(text);
    ASSERT_EQ(0, qv_get_data(r, QvDataSpec::ResourceGetInitialValue, &row.total));
    ASSERT_EQ(0, qv_get_data(r, QvDataSpec::ResourceGetAvailValue, &row.available));
    // A class specification on a resource handle has to fail with -1 rather than read a field of
    // the wrong type.
    EXPECT_EQ(-1, qv_get_data(r, QvDataSpec::ClassGetName, &text));
    rows.push_back(row);
    ASSERT_EQ(0, qv_get_data(cluster, QvDataSpec::ClusterGetNextResource, &r));
  }
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("licenses", rows[0].name);
  EXPECT_EQ(10u, rows[0].total);
  EXPECT_EQ(6u, rows[0].available);
  // The available list {6} has no entry for tokens, the second resource, so its full total of 3
  // counts as available.
  EXPECT_EQ("tokens", rows[1].name);
  EXPECT_EQ(3u, rows[1].total);
  EXPECT_EQ(3u, rows[1].available);

  // A resource handle dies with the answer.
  ASSERT_EQ(0, qv_get_data(cluster, QvDataSpec::ClusterGetFirstResource, &r));
  ASSERT_EQ(0, qv_free_objs(q));
  EXPECT_EQ(-1, qv_get_data(r, QvDataSpec::ResourceGetName, &text));
  EXPECT_EQ(0, qv_deallocate(q));
}

// The serving central manager, the negotiator interval and the submit-only machines travel
// with the record; a record whose sender routed no interval has the built-in one (it must not
// read as an interval of 0, which would mean cycles on demand only).
TEST_F(QueryClusterTest, TheRecordCarriesTheServingCentralManagerAndTheInterval) {
  // One submit-only machine beside an ordinary one shows that the list is filtered and does not
  // simply name every machine.
  std::string admin = files_.write("admin2",
                                   "n1: type = machine\n"
                                   "sub: type = machine\n    submit_only = true\n");
  // The interval is written as 0 on purpose: a 0 that was sent must stay distinct from an interval
  // that was not sent, which reads as 60.
  std::string cfg = files_.write("Qorva_config2",
                                 "NEGOTIATOR_INTERVAL = 0\nCENTRAL_MANAGER_LIST = cm1 cm2\n"
                                 "ADMIN_FILE = " +
                                     admin + "\n");
  ConfigSet* other = new ConfigSet();
  other->get_ref("test");
  ASSERT_EQ(0, other->load(cfg.c_str()));
  // The active manager is the second of the list, so the test would notice if the first entry were
  // reported instead.
  other->cluster().set_active_central_manager("cm2");
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    int flags = 0;
    std::vector<std::string> classes;
    if (!readRequest(s, flags, classes)) return false;
    s.encode();
    {
      RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryClusters));
      // The fixture's cluster goes second. It has no interval, active manager or submit-only
      // machine set, so its record shows the defaults, and also that nothing carries over from the
      // first record.
      for (QvCluster* c : {&other->cluster(), &set_->cluster()}) {
        Element* e = c;
        if (!s.route(e)) return false;
      }
    }
    return endWith(s, 0);
  });
  target(cm.port());
  QvQueryCluster q;
  ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 0, 0));
  int count = -1, err = 0;
  auto* first = dynamic_cast<ClusterQueryInfo*>(q.getObjs(QUERY_CM, nullptr, &count, &err));
  ASSERT_NE(nullptr, first);
  auto* second = dynamic_cast<ClusterQueryInfo*>(q.nextObj());
  ASSERT_NE(nullptr, second);
  struct Want {
    ClusterQueryInfo* info;
    int interval;
    std::string active;
    std::vector<std::string> submitOnly;
  } wants[] = {{first, 0, "cm2", {"sub"}}, {second, 60, "", {}}};
  for (const Want& w : wants) {
    const QvCluster* c = w.info->cluster();
    EXPECT_EQ(w.interval, c->negotiator_interval());
    EXPECT_EQ(w.active, c->active_central_manager().c_str());
    std::vector<std::string> submitOnly;
    for (const string& n : c->submit_only_machines()) submitOnly.push_back(n.c_str());
    EXPECT_EQ(w.submitOnly, submitOnly);
  }
  EXPECT_EQ("cm1", std::string(first->cluster()->central_manager_list()[0].c_str()));
  q.freeObjs();
  other->rel_ref("test");

  // A decoded record before any value arrived, and values of the wrong form.
  Context* fresh = Factory::allocate(QV_QvCluster);
  ASSERT_NE(nullptr, fresh);
  fresh->get_ref("test");
  auto* decoded = dynamic_cast<QvCluster*>(fresh);
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ(60, decoded->negotiator_interval());
  EXPECT_EQ("", std::string(decoded->active_central_manager().c_str()));
  Element* text = Element::allocate_string("cm9");
  Element* number = Element::allocate_int(5);
  // Variable 17014 is the interval and takes an int; 17015 is the active central manager and takes
  // a string. The swapped forms are refused with -1, and the right ones are still accepted
  // afterwards.
  EXPECT_EQ(-1, decoded->do_insert(17014, text));
  EXPECT_EQ(-1, decoded->do_insert(17015, number));
  EXPECT_EQ(0, decoded->do_insert(17014, number));
  EXPECT_EQ(0, decoded->do_insert(17015, text));
  EXPECT_EQ(5, decoded->negotiator_interval());
  EXPECT_EQ("cm9", std::string(decoded->active_central_manager().c_str()));
  // do_insert leaves both elements with the caller, whether it accepted or refused them, so they
  // are deallocated here.
  text->deallocate();
  number->deallocate();
  fresh->rel_ref("test");
}

// Tells an empty answer from a broken one. An ending with no record before it is a complete answer
// with nothing in it, QUERY_NOTHING. A record without its ending is QUERY_BAD_ANSWER, and the
// record already sent is not handed out: the result is null and the count 0.
TEST_F(QueryClusterTest, ClusterAnswersWithoutARecordOrCutShort) {
  struct Case {
    const char* what;
    bool sendRecord;
    bool sendEnding;
    int err;
  };
  for (const Case& c : {Case{"ending alone: nothing to report", false, true, QUERY_NOTHING},
                        Case{"record without the ending", true, false, QUERY_BAD_ANSWER}}) {
    ScriptedDaemon cm([&](int, NetRecordStream& s) {
      int flags = 0;
      std::vector<std::string> classes;
      if (!readRequest(s, flags, classes)) return false;
      s.encode();
      if (c.sendRecord) {
        RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryClusters));
        Element* e = &set_->cluster();
        if (!s.route(e)) return false;
      }
      // The second form closes the record just as endWith does, so the ending int is the only
      // thing the reader misses.
      return c.sendEnding ? endWith(s, 0) : s.endofrecord(1) != 0;
    });
    target(cm.port());
    QvQueryCluster q;
    ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 0, 0));
    // Neither starting value is one that a case expects, so a pass shows that getObjs wrote both
    // count and err.
    int count = -1, err = 0;
    EXPECT_EQ(nullptr, q.getObjs(QUERY_CM, nullptr, &count, &err)) << c.what;
    EXPECT_EQ(c.err, err) << c.what;
    EXPECT_EQ(0, count) << c.what;
  }
}

TEST_F(QueryClusterTest, EveryRecordOfTheAnswerIsKeptAndCounted) {
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    int flags = 0;
    std::vector<std::string> classes;
    if (!readRequest(s, flags, classes)) return false;
    s.encode();
    {
      RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryClusters));
      // The same cluster is sent twice, so equal records must not be merged: each becomes an
      // object of its own and the count is 2.
      for (int i = 0; i < 2; i++) {
        Element* e = &set_->cluster();
        if (!s.route(e)) return false;
      }
    }
    return endWith(s, 0);
  });
  target(cm.port());
  QvQueryCluster q;
  ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 0, 0));
  int count = -1, err = 0;
  Element* first = q.getObjs(QUERY_CM, nullptr, &count, &err);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0, err);
  EXPECT_EQ(2, count);
  EXPECT_NE(nullptr, dynamic_cast<ClusterQueryInfo*>(first));
  EXPECT_NE(nullptr, dynamic_cast<ClusterQueryInfo*>(q.nextObj()));
}

// The negotiator's four vectors; the class settings come from the local stanza.
TEST_F(QueryClusterTest, ClassesJoinTheSlotCountsWithTheirStanzas) {
  int flags = 0;
  std::vector<std::string> classes;
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    if (!readRequest(s, flags, classes)) return false;
    s.encode();
    // The vectors are matched by index and go out as names, maximum slots, free slots,
    // constraints. "small" gets 2, 1 and 3, where 3 is 1 + 2: MAX_STARTERS holds both its free and
    // its maximum slots. "other" gets 8, 0 and 4: its free slots are held by MAXJOBS.
    Vector<string> names;
    names[0] = "small";
    names[1] = "other";
    Vector<int> maxSlots, freeSlots, constraints;
    maxSlots[0] = 2, maxSlots[1] = 8;
    freeSlots[0] = 1, freeSlots[1] = 0;
    constraints[0] = 3, constraints[1] = 4;
    // This answer ends with 1 instead of 0, and the query still has to report err 0 with both
    // classes.
    return s.route(names) && s.route(maxSlots) && s.route(freeSlots) && s.route(constraints) && endWith(s, 1);
  });
  target(cm.port());

  QV_ELEMENT q = qv_query(QV_QUERY_CLASSES);
  // The list ends with a null pointer, which is how the request finds its length.
  char* wanted[] = {const_cast<char*>("small"), const_cast<char*>("other"), nullptr};
  ASSERT_EQ(0, qv_set_request(q, QUERY_CLASS, wanted, 0));
  int count = -1, err = -1;
  QV_ELEMENT small = qv_get_objs(q, QUERY_CM, nullptr, &count, &err);
  ASSERT_EQ(0, err);
  ASSERT_EQ(2, count);
  EXPECT_EQ(QUERY_CLASS, flags);
  EXPECT_EQ((std::vector<std::string>{"small", "other"}), classes);
  QV_ELEMENT other = qv_next_obj(q);
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(nullptr, qv_next_obj(q));

  struct IntCase {
    QV_ELEMENT obj;
    int spec, expected;
  };
  for (const IntCase& c :
       {IntCase{small, QvDataSpec::ClassGetPriority, 7}, IntCase{small, QvDataSpec::ClassGetMaximumSlots, 2},
        IntCase{small, QvDataSpec::ClassGetFreeSlots, 1}, IntCase{small, QvDataSpec::ClassGetConstraints, 3},
        IntCase{small, QvDataSpec::ClassGetMaxJobs, 4}, IntCase{small, QvDataSpec::ClassGetMaxTotalTasks, 64},
        IntCase{other, QvDataSpec::ClassGetMaximumSlots, 8}, IntCase{other, QvDataSpec::ClassGetConstraints, 4},
        // No stanza: the "default" stanza's settings.
        IntCase{other, QvDataSpec::ClassGetMaxTotalTasks, 64}, IntCase{other, QvDataSpec::ClassGetMaxJobs, -1}}) {
    // Starts at -99 because -1 is a real answer here, meaning no limit.
    int v = -99;
    ASSERT_EQ(0, qv_get_data(c.obj, c.spec, &v)) << c.spec;
    EXPECT_EQ(c.expected, v) << c.spec;
  }
  struct LimitCase {
    int spec;
    int64_t expected;
  };
  // The wall clock limit "2:00:00,1:00:00" is hard then soft, 7200 and 3600 seconds. "2mb" is 2 *
  // 1024 * 1024 = 2097152 bytes. The stanza has no CPU limit, so that one reads -1.
  for (const LimitCase& c : {LimitCase{QvDataSpec::ClassGetWallClockLimitHard, 7200},
                             LimitCase{QvDataSpec::ClassGetWallClockLimitSoft, 3600},
                             LimitCase{QvDataSpec::ClassGetDataLimitHard, 2 * 1024 * 1024},
                             LimitCase{QvDataSpec::ClassGetCpuLimitHard, -1}}) {
    int64_t v = 0;
    ASSERT_EQ(0, qv_get_data(small, c.spec, &v)) << c.spec;
    EXPECT_EQ(c.expected, v) << c.spec;
  }
  char* text = nullptr;
  // The rule comes from PREEMPT_CLASS[small] in the main file, not from the class stanza. "other"
  // has no such line and gives a null string.
  ASSERT_EQ(0, qv_get_data(small, QvDataSpec::ClassGetPreemptClass, &text));
  EXPECT_EQ("ALL { big }", takeText(text));
  ASSERT_EQ(0, qv_get_data(other, QvDataSpec::ClassGetPreemptClass, &text));
  EXPECT_EQ("(null)", takeText(text));
  char** users = nullptr;
  // The caller owns this null-terminated array and gives it back through free_strings.
  ASSERT_EQ(0, qv_get_data(small, QvDataSpec::ClassGetIncludeUserList, &users));
  ASSERT_NE(nullptr, users);
  EXPECT_EQ("alice", std::string(users[0]));
  EXPECT_EQ("bob", std::string(users[1]));
  EXPECT_EQ(nullptr, users[2]);
  free_strings(users);

  // The user entries: alice's own, and the stanza's "default" entry.
  std::vector<std::string> names;
  QV_ELEMENT u = nullptr;
  ASSERT_EQ(0, qv_get_data(small, QvDataSpec::ClassGetFirstUser, &u));
  for (; u != nullptr; qv_get_data(small, QvDataSpec::ClassGetNextUser, &u)) {
    ASSERT_EQ(0, qv_get_data(u, QvDataSpec::ClassUserGetName, &text));
    names.push_back(takeText(text));
    if (names.back() == "alice") {
      int v = 0;
      ASSERT_EQ(0, qv_get_data(u, QvDataSpec::ClassUserGetMaxJobs, &v));
      EXPECT_EQ(1, v);
      ASSERT_EQ(0, qv_get_data(u, QvDataSpec::ClassUserGetMaxQueued, &v));
      EXPECT_EQ(2, v);
    }
  }
  // Only alice's presence is required, so the test does not depend on the order or number of user
  // entries.
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "alice"));
  EXPECT_EQ(-1, qv_get_data(small, QvDataSpec::ResourceGetName, &text));
  qv_deallocate(q);
}

// Two names meet vectors of one entry each, while the rest of the answer is well formed, so the
// lengths alone cause the refusal. The whole answer is rejected; "small" is not returned by
// itself, although it has a value in each vector.
TEST_F(QueryClusterTest, ClassVectorsThatDisagreeAreRefused) {
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    int flags = 0;
    std::vector<std::string> classes;
    if (!readRequest(s, flags, classes)) return false;
    s.encode();
    Vector<string> names;
    names[0] = "small";
    names[1] = "other";
    Vector<int> one;
    one[0] = 1;
    return s.route(names) && s.route(one) && s.route(one) && s.route(one) && endWith(s, 0);
  });
  target(cm.port());
  QvQueryClasses q;
  ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 0, 0));
  int count = -1, err = 0;
  EXPECT_EQ(nullptr, q.getObjs(QUERY_CM, nullptr, &count, &err));
  EXPECT_EQ(QUERY_BAD_ANSWER, err);
}

}  // namespace
