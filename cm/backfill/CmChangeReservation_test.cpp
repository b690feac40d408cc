// ChangeReservation (124) from a command, in-process on a ManualClock: a table of change
// requests -> answer and the reservation afterwards (a refusal changes nothing), the
// requester's rights from the connection's identity, the job-step wait, unreadable requests
// and the scheduler it needs.
#include <pwd.h>

#include <atomic>
#include <climits>
#include <limits>
#include <mutex>
#include <thread>

#include "cm/reservations/CmReservationCmds.h"
#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvChangeReservationParms.h"
#include "qvapi/transaction/Destinations.h"

namespace {

// Looks the account up in the host's user database, where getpwnam gives null for a name it does
// not know. The fallback then stands in, so the tests still have a uid to send on a host without
// that account.
uid_t uidOf(const char* name, uid_t fallback) {
  const struct passwd* pw = getpwnam(name);
  return pw != nullptr ? pw->pw_uid : fallback;
}

// One change of a request: its kind and, by kind, an int, a text or a blank-separated list.
struct Change {
  // Selects which of the other three fields carries the data. The unused ones keep their defaults,
  // because change() hands all four to addChange whatever the kind: {RESERVATION_ADD_HOSTS, 0, "",
  // "hostC"} fills only the list.
  int kind;
  int value = 0;
  const char* text = "";
  const char* list = "";
};

// Runs the negotiator with hostA as the requesting machine and hostB, hostC and hostD as the nodes
// that reservations take. make() creates a reservation through the real MakeReservation
// transaction, change() sends the request under test, and picture() and sent() show what it did to
// the reservation and which orders went out.
class CmChangeReservation : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION"; }
  std::string extraConfig() const override {
    // The setup time is in seconds and the advance time in minutes. A start 9 * 60 s ahead is
    // therefore within the advance time, and the setup of a reservation begins 300 s before its
    // start.
    return "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 300\nRESERVATION_MIN_ADVANCE_TIME = 10\n"
           "RESERVATION_REMOVAL_DELAY = 600\n";
  }
  std::string adminFile() const override {
    // The limits drive the ownership cases. A reservation from make() lasts 600 s, so short, held
    // to 300 s, is refused for the length, and erin, held to 0 reservations, for the number.
    // carol, daemon and nogroup have no stanza here.
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n"
           "hostD: type = machine\n  class = No_Class(2)\n"
           "nobody: type = user\n  max_reservations = 50\n"
           "erin: type = user\n  max_reservations = 0\n"
           "short: type = user\n  max_reservations = 2\n  max_reservation_duration = 300\n"
           "staff: type = group\n  max_reservations = 50\n"
           "others: type = group\n  max_reservations = 50\n";
  }
  void SetUp() override {
    // Installed before the cluster starts, so that the negotiator's first readings already come
    // from the manual clock and agree with the times the tests compute.
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    // The sink records each order as its transaction number, a blank and the reservation id. Both
    // it and sent() take mu_, so a test may read the list while another thread adds to it.
    TEST_setReservationOrderSink([this](int number, Reservation* r) {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(std::to_string(number) + " " + r->id().c_str());
    });
    // hostA is up as the sender of requests but does not count as a node to reserve: with the
    // three startds reported below, a request for 3 nodes fits and one for 4 gets
    // RESERVATION_NOT_ENOUGH_NODES.
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 2);
    reportIdleStartd("hostC", 2);
    reportIdleStartd("hostD", 2);
  }
  void TearDown() override {
    // The sink captures this fixture, so it goes before anything is torn down. The clock goes
    // last, since the cluster runs on it until its own TearDown is over.
    TEST_setReservationOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }

  // Makes reservation n of nobody/staff on the hosts, `ahead` seconds ahead for 10 minutes,
  // each in a window of its own (n hours later), through MakeReservation.
  cmReservation* make(int n, std::vector<string> hosts, int64_t ahead = 15 * 60) {
    auto* p = new QvMakeReservationParms();
    p->get_ref(nullptr);
    p->number = n;
    p->scheddHost = "hostA";
    p->owner = "nobody";
    p->ownerGroup = "staff";
    // With the default ahead, reservation 1 starts 900 + 3600 = 4500 s from now and ends at 5100,
    // and reservation 2 starts at 8100 with its setup at 7800. The windows never meet, so several
    // reservations can hold the same host until a test moves one of them.
    p->startTime = qv_time() + ahead + static_cast<int64_t>(n) * 3600;
    p->duration = 600;
    p->dataType = QvMakeReservationParms::BY_HOSTLIST;
    p->hosts = hosts;
    // 99 means that no answer came. It stays when the reply cannot be read, so a lost reply fails
    // the comparison below instead of passing for a code.
    int answer = 99;
    inbound<MakeReservationInboundTransaction>(
        0, machine("hostA"),
        [&](NetRecordStream& out) {
          Element* e = p;
          ASSERT_TRUE(out.route(e));
        },
        [&](NetRecordStream& in) {
          int v = 0;
          if (in.route(v)) answer = v;
        });
    // Gives back the reference taken after the allocation, and only once inbound() is done with
    // the record that its sending callback captured.
    p->rel_ref(nullptr);
    EXPECT_EQ(answer, RESERVATION_OK) << log();
    // The id is built from the sending host and the number, as in hostA.1.r. When the request
    // failed the result can be null, so callers check it before use.
    return find(("hostA." + std::to_string(n) + ".r").c_str());
  }
  // The returned pointer is borrowed: the reference that came with the lookup is given back at
  // once, and callers must not release it again.
  cmReservation* find(const char* id) {
    string key = id;
    cmReservation* r = c_->global_reservation_path.find(&key);
    if (r != nullptr) r->rel_ref("test");  // the path keeps it
    return r;
  }
  // Sends the changes of reservation id as uid; the answer, or 99 when none came.
  int change(uid_t uid, const std::string& id, const std::vector<Change>& changes) {
    // The request lives on the stack, unlike the one in make(). It takes a reference for itself
    // and keeps it, so releases by other code that are paired with their own references do not
    // bring the count to zero.
    QvChangeReservationParms q;
    q.get_ref(nullptr);
    q.reservationId = id.c_str();
    for (const Change& k : changes) q.addChange(k.kind, k.value, k.text, k.list);
    int answer = 99;
    // The uid given here is the identity of the connection. The request itself names no requester,
    // so this argument alone decides whether a case speaks as owner, administrator or stranger.
    inbound<ChangeReservationInboundTransaction>(
        uid, machine("hostA"),
        [&](NetRecordStream& out) {
          Element* e = &q;
          ASSERT_TRUE(out.route(e));
        },
        [&](NetRecordStream& in) {
          int v = 0;
          if (in.route(v)) answer = v;
        });
    return answer;
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  // What a refusal must leave as it was.
  static std::string picture(cmReservation* r) {
    // Joins the compared values into one string, so that a single comparison covers them and a
    // failure prints both sides. Only what is joined here is protected by the refusal checks: a
    // further field that a request can change has to be added.
    std::string s = std::to_string(r->state()) + "|" + std::to_string(r->startTime()) + "|" +
                    std::to_string(r->setupTime()) + "|" + std::to_string(r->duration()) + "|" +
                    std::to_string(r->mode()) + "|" + r->owner().c_str() + "|" + r->group().c_str() + "|" +
                    std::to_string(r->updateCount()) + "|" + std::to_string(r->resnodespath.count()) + "|";
    // Host names and machine records are kept apart: resnodespath counts the records,
    // reservedNodes lists the names. Both go in, since a change could touch one without the other.
    for (const string& n : r->reservedNodes()) s += std::string(n.c_str()) + ",";
    s += "|";
    for (const string& u : r->users()) s += std::string(u.c_str()) + ",";
    return s;
  }
  // Turns the product's strings into std::string, so that lists compare with plain literals and
  // print readably when they differ. The order is kept and therefore matters in the comparisons.
  static std::vector<std::string> names(const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.push_back(s.c_str());
    return out;
  }

  ManualClock clock_;
  const uid_t admin_ = uidOf("daemon", 1);      // in the administrator list
  const uid_t owner_ = uidOf("nobody", 65534);  // owns every reservation made here
  const uid_t stranger_ = 0;                    // root: neither owner nor administrator
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(CmChangeReservation, RequestsAreAnsweredByTheirRulesAndARefusalChangesNothing) {
  // Read once, because the table holds absolute start times built from it. They stay right as long
  // as this test does not advance the clock.
  const int64_t now = qv_time();
  struct Case {
    const char* what;
    std::vector<string> hosts;                   // the reservation's machines
    std::function<void(cmReservation*)> before;  // its state before the request
    int requester;                               // 0 owner, 1 administrator, 2 stranger
    std::vector<Change> changes;
    int answer;
    std::function<void(cmReservation*)> after;  // checks for an accepted request
  };
  // Puts a reservation into a state directly, without going through its setup. The qualified call
  // takes the base class's setter rather than one of cmReservation, and the write lock is held
  // around it.
  auto state = [](int s) {
    return [s](cmReservation* r) {
      r->writeLock("test");
      r->Reservation::setReservationStatus(s);
      r->unlock("test");
    };
  };
  // Moves the start to `ahead` seconds from now (setup begin 300 s before it).
  auto startsIn = [now](int64_t ahead) {
    // The setup time has to move along with the start, or the reservation would carry a setup that
    // no longer lies 300 s before it. For 9 * 60 the start is at 540 s and the setup at 240 s,
    // still ahead.
    return [now, ahead](cmReservation* r) {
      r->writeLock("test");
      r->setReservationStartTime(now + ahead);
      r->setReservationSetupTime(now + ahead - 300);
      r->unlock("test");
    };
  };
  // A null before leaves the reservation as make() built it, 600 s long and more than an hour
  // ahead; a null after adds nothing to the checks shared by accepted requests. The state cases
  // show that the limits differ by kind: an ACTIVE reservation may still grow longer and a SETUP
  // one may gain hosts, while a new start or node count is refused once it is ACTIVE. A CANCEL one
  // is refused even for an administrator.
  Case cases[] = {
      {"start of an ACTIVE one",
       {"hostB"},
       state(Reservation::ACTIVE),
       0,
       {{RESERVATION_ADD_START_TIME, 600}},
       RESERVATION_WRONG_STATE,
       nullptr},
      {"longer ACTIVE one",
       {"hostB"},
       state(Reservation::ACTIVE),
       0,
       {{RESERVATION_ADD_DURATION, 300}},
       RESERVATION_OK,
       [](cmReservation* r) { EXPECT_EQ(r->duration(), 900); }},
      {"hosts added to a SETUP one",
       {"hostB"},
       state(Reservation::SETUP),
       0,
       {{RESERVATION_ADD_HOSTS, 0, "", "hostC"}},
       RESERVATION_OK,
       [](cmReservation* r) {
         // The added host goes behind those already held. Names and machine count are both
         // checked, because a name alone does not prove that the machine was attached.
         EXPECT_EQ(names(r->reservedNodes()), (std::vector<std::string>{"hostB", "hostC"}));
         EXPECT_EQ(r->resnodespath.count(), 2);
       }},
      {"new node count of an ACTIVE one",
       {"hostB"},
       state(Reservation::ACTIVE),
       0,
       {{RESERVATION_BY_NODE, 2}},
       RESERVATION_WRONG_STATE,
       nullptr},
      {"two nodes fewer of an ACTIVE one",
       {"hostB", "hostC", "hostD"},
       state(Reservation::ACTIVE),
       0,
       {{RESERVATION_ADD_NUM_NODE, -2}},
       RESERVATION_WRONG_STATE,
       nullptr},
      {"a CANCEL one",
       {"hostB"},
       state(Reservation::CANCEL),
       1,
       {{RESERVATION_USERLIST, 0, "", "x"}},
       RESERVATION_WRONG_STATE,
       nullptr},
      {"shared mode of an ACTIVE_SHARED one",
       {"hostB"},
       state(Reservation::ACTIVE_SHARED),
       0,
       {{RESERVATION_MODE_SHARED, 0}},
       RESERVATION_WRONG_STATE,
       nullptr},
      {"zero nodes more, alone",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_ADD_NUM_NODE, 0}},
       RESERVATION_OK,
       [](cmReservation* r) { EXPECT_EQ(names(r->reservedNodes()), (std::vector<std::string>{"hostB"})); }},
      {"zero nodes more within the advance time",
       {"hostB"},
       startsIn(9 * 60),
       0,
       {{RESERVATION_ADD_NUM_NODE, 0}},
       RESERVATION_TOO_CLOSE,
       nullptr},
      {"as many nodes fewer as it has",
       {"hostB", "hostC", "hostD"},
       nullptr,
       0,
       {{RESERVATION_ADD_NUM_NODE, -3}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"one node fewer",
       {"hostB", "hostC", "hostD"},
       nullptr,
       0,
       {{RESERVATION_ADD_NUM_NODE, -1}},
       RESERVATION_OK,
       [](cmReservation* r) {
         // Taking one node from three drops the last, hostD, and keeps the order of the others.
         // Taking all three is refused in the case before, as a reservation may not be left
         // without nodes.
         EXPECT_EQ(names(r->reservedNodes()), (std::vector<std::string>{"hostB", "hostC"}));
         EXPECT_EQ(r->resnodespath.count(), 2);
       }},
      {"one node more",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_ADD_NUM_NODE, 1}},
       RESERVATION_OK,
       [](cmReservation* r) { EXPECT_EQ(r->resnodespath.count(), 2); }},
      {"three nodes more of three",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_ADD_NUM_NODE, 3}},
       RESERVATION_NOT_ENOUGH_NODES,
       nullptr},
      {"hosts deleted",
       {"hostB", "hostC", "hostD"},
       nullptr,
       0,
       {{RESERVATION_DEL_HOSTS, 0, "", "hostB hostD"}},
       RESERVATION_OK,
       [](cmReservation* r) {
         // One blank-separated list removes several hosts at once, and they need not be
         // neighbours: hostB and hostD go, hostC between them stays.
         EXPECT_EQ(names(r->reservedNodes()), (std::vector<std::string>{"hostC"}));
         EXPECT_EQ(r->resnodespath.count(), 1);
       }},
      {"hosts deleted with a start change",
       {"hostB", "hostC", "hostD"},
       nullptr,
       0,
       {{RESERVATION_ADD_START_TIME, 600}, {RESERVATION_DEL_HOSTS, 0, "", "hostB"}},
       RESERVATION_OK,
       [](cmReservation* r) {
         // Both changes travel in one request. The start moves by 600 s and hostB is dropped, yet
         // the two remaining hosts must be held for the new window, which the count of 2 confirms.
         EXPECT_EQ(names(r->reservedNodes()), (std::vector<std::string>{"hostC", "hostD"}));
         EXPECT_EQ(r->resnodespath.count(), 2);
       }},
      {"a host deleted that is not reserved",
       {"hostB", "hostC"},
       nullptr,
       0,
       {{RESERVATION_DEL_HOSTS, 0, "", "hostD"}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"every reserved host deleted",
       {"hostB", "hostC"},
       nullptr,
       0,
       {{RESERVATION_DEL_HOSTS, 0, "", "hostB hostC"}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"a reserved host added",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_ADD_HOSTS, 0, "", "hostB"}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"an unknown host added",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_ADD_HOSTS, 0, "", "nosuch"}},
       RESERVATION_HOST_UNKNOWN,
       nullptr},
      {"a new host list",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_BY_HOSTLIST, 0, "", "hostC hostD"}},
       RESERVATION_OK,
       [](cmReservation* r) {
         // The new list replaces the old one: hostB, which it does not name, is gone, whereas
         // RESERVATION_ADD_HOSTS would have kept it.
         EXPECT_EQ(names(r->reservedNodes()), (std::vector<std::string>{"hostC", "hostD"}));
         EXPECT_EQ(r->resnodespath.count(), 2);
       }},
      {"an empty host list",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_BY_HOSTLIST, 0, "", ""}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"a new node count",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_BY_NODE, 3}},
       RESERVATION_OK,
       [](cmReservation* r) { EXPECT_EQ(r->resnodespath.count(), 3); }},
      {"more nodes than there are",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_BY_NODE, 4}},
       RESERVATION_NOT_ENOUGH_NODES,
       nullptr},
      {"a node count of 0",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_BY_NODE, 0}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"the group by its owner",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_GROUP, 0, "others"}},
       RESERVATION_OK,
       [](cmReservation* r) { EXPECT_STREQ(r->group().c_str(), "others"); }},
      {"the owner by its owner",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_OWNER, 0, "short"}},
       RESERVATION_NO_PERMISSION,
       nullptr},
      {"owner and group by an administrator",
       {"hostB"},
       nullptr,
       1,
       {{RESERVATION_OWNER, 0, "daemon"}, {RESERVATION_GROUP, 0, "others"}},
       RESERVATION_OK,
       [](cmReservation* r) {
         // daemon has no stanza in adminFile(), but the group others allows 50 reservations and
         // the pair is accepted. carol with nogroup, where neither has a stanza, gets
         // RESERVATION_NO_PERMISSION further down. A user's own limit still counts: erin's 0
         // refuses although the group staff allows 50.
         EXPECT_STREQ(r->owner().c_str(), "daemon");
         EXPECT_STREQ(r->group().c_str(), "others");
       }},
      {"the current owner named by its owner",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_OWNER, 0, "nobody"}},
       RESERVATION_OK,
       [](cmReservation* r) { EXPECT_STREQ(r->owner().c_str(), "nobody"); }},
      {"an owner at the limit",
       {"hostB"},
       nullptr,
       1,
       {{RESERVATION_OWNER, 0, "erin"}},
       RESERVATION_USER_LIMIT_EXCEEDED,
       nullptr},
      {"an owner who may not hold it that long",
       {"hostB"},
       nullptr,
       1,
       {{RESERVATION_OWNER, 0, "short"}},
       RESERVATION_TOO_LONG,
       nullptr},
      {"a combination without limits",
       {"hostB"},
       nullptr,
       1,
       {{RESERVATION_OWNER, 0, "carol"}, {RESERVATION_GROUP, 0, "nogroup"}},
       RESERVATION_NO_PERMISSION,
       nullptr},
      {"an empty new group",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_GROUP, 0, ""}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"a stranger", {"hostB"}, nullptr, 2, {{RESERVATION_USERLIST, 0, "", "x"}}, RESERVATION_NO_PERMISSION, nullptr},
      {"the start closer by an administrator",
       {"hostB"},
       nullptr,
       1,
       {{RESERVATION_START_TIME, static_cast<int>(now + 6 * 60)}},
       RESERVATION_OK,
       [now](cmReservation* r) {
         // 360 s is within the ten minutes of advance time, which binds the owner in the next case
         // but not an administrator. The setup then begins at 360 - 300 = 60 s, still ahead. With
         // a start at 240 s it would begin 60 s in the past, and that is refused for the
         // administrator too.
         EXPECT_EQ(r->startTime(), now + 6 * 60);
         EXPECT_EQ(r->setupTime(), now + 60);
         EXPECT_EQ(r->resnodespath.count(), 1);
       }},
      {"the start closer by the owner",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_START_TIME, static_cast<int>(now + 6 * 60)}},
       RESERVATION_TOO_CLOSE,
       nullptr},
      {"a setup begin in the past, administrator",
       {"hostB"},
       nullptr,
       1,
       {{RESERVATION_START_TIME, static_cast<int>(now + 4 * 60)}},
       RESERVATION_TOO_CLOSE,
       nullptr},
      {"users within the advance time",
       {"hostB"},
       startsIn(9 * 60),
       0,
       {{RESERVATION_USERLIST, 0, "", "ann bob"}},
       RESERVATION_OK,
       [](cmReservation* r) {
         // Changing the users needs no machines and no new window, so it is accepted at 540 s
         // ahead, where even a node change of zero gets RESERVATION_TOO_CLOSE.
         EXPECT_EQ(names(r->users()), (std::vector<std::string>{"ann", "bob"}));
       }},
      {"users added and deleted",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_USERLIST, 0, "", "ann bob"}},
       RESERVATION_OK,
       nullptr},
      {"an empty user list",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_USERLIST, 0, "", ""}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"a duration of 0",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_DURATION, 0}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
      {"both modes on",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_MODE_SHARED, 1}, {RESERVATION_MODE_REMOVE_ON_IDLE, 1}},
       RESERVATION_OK,
       [](cmReservation* r) { EXPECT_EQ(r->mode(), Reservation::SHARED | Reservation::REMOVE_ON_IDLE); }},
      {"no change at all", {"hostB"}, nullptr, 0, {}, RESERVATION_OK, nullptr},
      {"a job command file",
       {"hostB"},
       nullptr,
       0,
       {{RESERVATION_BY_JCF, 0, "job.cmd"}},
       RESERVATION_REQUEST_DATA_NOT_VALID,
       nullptr},
  };
  // Numbers both the reservation and its hour, so each case works on a fresh id and window. It has
  // to advance in step with the cases.
  int n = 1;
  for (const Case& k : cases) {
    cmReservation* r = make(n, k.hosts);
    ASSERT_NE(r, nullptr) << k.what;
    if (k.before) k.before(r);
    // Taken after before() has run, so the state set up by the case is part of what a refusal must
    // preserve.
    const std::string was = picture(r);
    const int updates = r->updateCount();
    // Orders of earlier cases stay in the list, so only its growth during this request is
    // compared.
    const size_t orders = sent().size();
    const uid_t uid = k.requester == 0 ? owner_ : k.requester == 1 ? admin_ : stranger_;
    EXPECT_EQ(change(uid, r->id().c_str(), k.changes), k.answer) << k.what;
    if (k.answer == RESERVATION_OK) {
      // Every accepted request counts as exactly one update and sends exactly one order, however
      // many changes it holds. This includes the request without changes and the one for zero
      // nodes more.
      EXPECT_EQ(r->updateCount(), updates + 1) << k.what;
      ASSERT_EQ(sent().size(), orders + 1) << k.what;
      EXPECT_EQ(sent().back(), std::to_string(tx::ChangeReservation) + " " + r->id().c_str()) << k.what;
      if (k.after) k.after(r);
    } else {
      EXPECT_EQ(picture(r), was) << k.what;
      // A refusal must also stay silent: an order sent for it would announce a change that was not
      // made.
      EXPECT_EQ(sent().size(), orders) << k.what;
    }
    // Out of the next case's way: its machines are free again.
    c_->reservationSetupQueue.dequeue(r);
    // The case may have left the reservation in any of several states, so it is taken off both
    // queues before it is cancelled. Otherwise windows could meet: the case that moves a start to
    // 360 s ahead and a later one at 540 s both hold hostB for 600 s.
    c_->reservationEndQueue.dequeue(r);
    r->setReservationStatus(Reservation::CANCEL);
    r->removeAllMachines();
    n++;
  }
}

TEST_F(CmChangeReservation, ListsAreReplacedExtendedOrThinnedByTheirKind) {
  // One reservation serves the whole table, so the rows build on each other and their order
  // matters: each expects the lists that the row before it left.
  cmReservation* r = make(1, {"hostB"});
  ASSERT_NE(r, nullptr);
  struct Case {
    Change change;
    std::vector<std::string> users;
    std::vector<std::string> groups;
  } cases[] = {
      {{RESERVATION_USERLIST, 0, "", "ann bob"}, {"ann", "bob"}, {}},
      {{RESERVATION_ADD_USERS, 0, "", "bob carol"}, {"ann", "bob", "carol"}, {}},
      {{RESERVATION_DEL_USERS, 0, "", "ann carol"}, {"bob"}, {}},
      {{RESERVATION_GROUPLIST, 0, "", "g1"}, {"bob"}, {"g1"}},
      {{RESERVATION_ADD_GROUPS, 0, "", "g2"}, {"bob"}, {"g1", "g2"}},
      {{RESERVATION_DEL_GROUPS, 0, "", "g1"}, {"bob"}, {"g2"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(change(owner_, "hostA.1.r", {k.change}), RESERVATION_OK) << k.change.kind;
    // Both lists are checked after each change, so a group change that disturbed the users would
    // show, and the other way round. Adding "bob carol" to ann and bob gives ann, bob, carol: a
    // name already present is not repeated.
    EXPECT_EQ(names(r->users()), k.users) << k.change.kind;
    EXPECT_EQ(names(r->groups()), k.groups) << k.change.kind;
  }
}

TEST_F(CmChangeReservation, AStartChangeMovesItOnTheSetupQueueAndKeepsItsMachines) {
  cmReservation* r = make(1, {"hostB", "hostC"});
  ASSERT_NE(r, nullptr);
  const int64_t start = r->startTime();
  ASSERT_EQ(change(owner_, "hostA.1.r", {{RESERVATION_ADD_START_TIME, 1800}}), RESERVATION_OK);
  EXPECT_EQ(r->startTime(), start + 1800);
  // The setup follows the start, keeping its distance of 300 s.
  EXPECT_EQ(r->setupTime(), start + 1800 - 300);
  EXPECT_EQ(names(r->reservedNodes()), (std::vector<std::string>{"hostB", "hostC"}));
  EXPECT_EQ(r->resnodespath.count(), 2);
  int queued = 0;
  // Counts how often the reservation stands on the queue. A move has to leave it there once: 0
  // would mean that its setup never comes up, 2 that the old entry was left behind.
  c_->reservationSetupQueue.scan([&](cmReservation* q) { queued += q == r; });
  EXPECT_EQ(queued, 1);
  // A window that meets another reservation's machines is refused and leaves it.
  cmReservation* other = make(2, {"hostB"});
  // Counted from the clock's present time, the first reservation now runs from 6300 to 6900 s and
  // this one from 8100, with its setup at 7800, so hostB can serve both.
  ASSERT_NE(other, nullptr);
  const int64_t otherStart = other->startTime();
  // Moved to 8100 s, the first reservation would need hostB while the other one holds it. hostC is
  // free but does not suffice for two nodes, so the old start and both machines have to remain.
  EXPECT_EQ(change(owner_, "hostA.1.r", {{RESERVATION_START_TIME, static_cast<int>(otherStart)}}),
            RESERVATION_NOT_ENOUGH_NODES);
  EXPECT_EQ(r->startTime(), start + 1800);
  EXPECT_EQ(r->resnodespath.count(), 2);
}

TEST_F(CmChangeReservation, ADeletedHostWithoutAMachineRecordLosesOnlyItsName) {
  cmReservation* r = make(1, {"hostB", "hostC"});
  ASSERT_NE(r, nullptr);
  r->writeLock("test");
  // The base class's method enters the name only and attaches no machine record, which gives a
  // reserved host that the negotiator does not know.
  r->Reservation::addMachine("ghost");
  r->unlock("test");
  ASSERT_EQ(change(owner_, "hostA.1.r", {{RESERVATION_DEL_HOSTS, 0, "", "ghost"}}), RESERVATION_OK);
  EXPECT_EQ(names(r->reservedNodes()), (std::vector<std::string>{"hostB", "hostC"}));
  // The count was 2 before the request as well, since ghost never had a record to detach.
  EXPECT_EQ(r->resnodespath.count(), 2);
  EXPECT_EQ(count("ghost has no cmMachine object in the CM."), 1) << log();
}

TEST_F(CmChangeReservation, AnUnknownReservationAndUnreadableRequestsChangeNothing) {
  cmReservation* r = make(1, {"hostB"});
  ASSERT_NE(r, nullptr);
  const std::string was = picture(r);
  // Number 9 was never made, so the lookup fails before the change is applied to anything.
  EXPECT_EQ(change(owner_, "hostA.9.r", {{RESERVATION_ADD_DURATION, 60}}), RESERVATION_NOT_EXIST);
  struct Case {
    const char* what;
    std::function<void(NetRecordStream&)> body;
  } cases[] = {
      {"an int instead of the record",
       [](NetRecordStream& out) {
         // A well-formed element, but of another type than the request: decoding succeeds and the
         // handler has to notice the wrong kind.
         Element* e = Element::allocate_int(7);
         ASSERT_TRUE(out.route(e));
         e->deallocate();
       }},
      {"a record cut short",
       [](NetRecordStream& out) {
         // Sends a single int and ends there, so the reader runs out of data while the record is
         // still incomplete.
         int type = 63;
         ASSERT_TRUE(out.route(type));
       }},
  };
  for (const Case& k : cases) {
    int answer = 99;
    inbound<ChangeReservationInboundTransaction>(owner_, machine("hostA"), k.body, [&](NetRecordStream& in) {
      int v = 0;
      if (in.route(v)) answer = v;
    });
    // Even an unreadable request gets an answer. The requester sees a code instead of 99, the sign
    // of a reply that never came.
    EXPECT_EQ(answer, RESERVATION_COMM_FAILED) << k.what;
  }
  EXPECT_EQ(picture(r), was);
  // The negotiator goes on: a good request is served after them.
  EXPECT_EQ(change(owner_, "hostA.1.r", {{RESERVATION_ADD_DURATION, 60}}), RESERVATION_OK);
  // 600 s from make() plus the 60 s of this request. The refused requests before it added nothing.
  EXPECT_EQ(r->duration(), 660);
}

// A reservation made near the end of time: a shift of its start past the integers' end is
// refused as out of range, and changes nothing (the sum overflowed).
TEST_F(CmChangeReservation, AShiftPastTheEndOfTimeIsRefusedAndChangesNothing) {
  // make() adds the present time and 3600 s for number 1, so the start lies 3600 s before the
  // largest 64-bit value. The 600 s of duration still fit behind it, but INT_MAX, 2147483647 s,
  // does not.
  const int64_t ahead = std::numeric_limits<int64_t>::max() - qv_time() - 2 * 3600;
  cmReservation* r = make(1, {"hostB"}, ahead);
  ASSERT_NE(r, nullptr);
  const std::string was = picture(r);
  EXPECT_EQ(change(owner_, "hostA.1.r", {{RESERVATION_ADD_START_TIME, INT_MAX}}), RESERVATION_REQUEST_DATA_NOT_VALID);
  EXPECT_EQ(picture(r), was);
}

TEST_F(CmChangeReservation, AJobStepIsAwaitedThenJudged) {
  // Far ahead: the ticker below may run the clock on by more than the handler's ten seconds
  // (other threads' waits count too), and must not carry the reservation into its setup.
  cmReservation* r = make(1, {"hostB"}, 100 * 24 * 3600);
  ASSERT_NE(r, nullptr);
  cmStep* running = step(7, STATE_RUNNING, {machine("hostB")});
  cmStep* idle = step(8, STATE_IDLE);
  cmStep* others = step(9, STATE_IDLE);
  // Change keeps only a pointer to its text, so the ids are copied into strings that outlive the
  // requests made from them.
  const std::string runningId = running->id().c_str();
  const std::string idleId = idle->id().c_str();
  const std::string othersId = others->id().c_str();
  struct Case {
    std::string stepId;
    uid_t uid;
    int answer;
  } cases[] = {
      {runningId, admin_, RESERVATION_JOBSTEP_NOT_IDLE},
      {othersId, owner_, RESERVATION_NO_PERMISSION},  // alice's step, asked by nobody
  };
  std::string was = picture(r);
  for (const Case& k : cases) {
    EXPECT_EQ(change(k.uid, "hostA.1.r", {{RESERVATION_BY_JOBSTEP, 0, k.stepId.c_str()}}), k.answer) << k.stepId;
    // Count 0 is the first look, so a step that is already there is judged without any waiting
    // round and the clock need not move.
    EXPECT_EQ(count("Step " + k.stepId + " is found at count 0."), 1) << log();
  }
  EXPECT_EQ(picture(r), was);
  // Found and idle, by an administrator: placed for the window, where the reservation's own
  // machine comes first.
  const int updates = r->updateCount();
  EXPECT_EQ(change(admin_, "hostA.1.r", {{RESERVATION_BY_JOBSTEP, 0, idleId.c_str()}}), RESERVATION_OK) << log();
  EXPECT_EQ(count("Step " + idleId + " is found at count 0."), 1) << log();
  EXPECT_EQ(r->reservedNodes(), std::vector<string>{"hostB"});
  EXPECT_EQ(r->updateCount(), updates + 1);
  // Taken again, because the accepted request raised the update count and the earlier picture no
  // longer fits.
  was = picture(r);

  // A step that never comes: ten rounds of one second on the clock, then "not found".
  const int64_t before = clock_.monotonicMs();
  // Shared with the ticker thread, hence atomic.
  std::atomic<bool> done{false};
  const int base = clock_.waiters();
  // Other threads wait on the clock too and come and go, so the count is only a hint: the
  // clock moves a second whenever the handler may be sleeping, or after a short real pause.
  std::thread ticker([&] {
    while (!done.load()) {
      clock_.awaitWaiters(base + 1, 50);
      // One round of the handler's wait. change() blocks until the answer arrives, so the clock
      // has to be moved from another thread or the wait would never end.
      clock_.advance(1000);
    }
  });
  const int answer = change(admin_, "hostA.1.r", {{RESERVATION_BY_JOBSTEP, 0, "hostA.99.0"}});
  // Set before the join, or the ticker would loop for ever. No ASSERT may stand between starting
  // and joining the thread: it would return from the test with the thread still joinable, and its
  // destructor would end the program.
  done.store(true);
  ticker.join();
  EXPECT_EQ(answer, RESERVATION_JOBSTEP_NOT_FOUND);
  // A lower bound only, since the ticker may move the clock further than the ten rounds need.
  EXPECT_GE(clock_.monotonicMs() - before, 10 * 1000);
  EXPECT_EQ(picture(r), was);
}

// The same fixture without SCHEDULER_TYPE, so the negotiator runs its default scheduler and must
// turn the request away.
class CmChangeReservationDefaultScheduler : public CmChangeReservation {
 protected:
  std::string extraConfig() const override { return "RESERVATION_SETUP_TIME = 300\n"; }
  void SetUp() override {
    Clock::install(&clock_);
    // Calls the cluster's SetUp directly and skips the parent's: no machines are reported and no
    // order sink is installed, as no request gets far enough to need them. TearDown matches and
    // has no sink to remove.
    cm_test::CmClusterTest::SetUp();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
};

TEST_F(CmChangeReservationDefaultScheduler, EveryRequestIsAnsweredWrongSchedulerBeforeItIsRead) {
  int answer = 99;
  // No body is sent. An answer can come only if the handler checks the scheduler before it tries
  // to read the request, otherwise the result would be a communication failure or nothing.
  inbound<ChangeReservationInboundTransaction>(0, machine("hostA"), nullptr, [&](NetRecordStream& in) {
    int v = 0;
    if (in.route(v)) answer = v;
  });
  EXPECT_EQ(answer, RESERVATION_WRONG_SCHEDULER);
  EXPECT_EQ(count("RES: ChangeReservationCmd: RESERVATION_WRONG_SCHEDULER: Advance Reservation does not support "
                  "the QV_DEFAULT scheduler."),
            1)
      << log();
}

}  // namespace
