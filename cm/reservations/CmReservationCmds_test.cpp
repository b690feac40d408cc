// MakeReservation (123) in-process: a schedd's requests as a table of request -> answer and
// what was made, the peers that may send it, the scheduler it needs and unreadable requests.
#include "cm/core/testing/CmTestCluster.h"

#include <pwd.h>

#include <limits>
#include <mutex>

#include "cm/reservations/CmReservationCmds.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvRemoveReservationParms.h"
#include "qvapi/transaction/Destinations.h"

namespace {

// Runs the reservation transactions in-process against a small cluster and checks the answer, what
// the negotiator then holds and which orders it gave out. Requests go in through inbound() as if
// from hostA under a chosen uid. hostA comes up but reports no startd, so hostB and hostC are the
// two nodes a request can get. Orders to the schedd end in a sink that fills sent_ instead.
class CmMakeReservation : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION"; }
  // The cases lean on these values: a setup time of 300 puts setupTime() 300 seconds before the
  // start, and the minimum advance of 10 lies between the 9 minutes that are refused and the 15
  // that are accepted.
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 300\nRESERVATION_MIN_ADVANCE_TIME = 10\n"
           "RESERVATION_REMOVAL_DELAY = 600\n" +
           moreConfig();
  }
  // Lines a derived fixture adds to the configuration above. Overriding extraConfig() instead
  // drops everything set there, the scheduler type included.
  virtual std::string moreConfig() const { return ""; }
  // The limits behind the expected answers: alice may hold 2, erin none, and short at most 300
  // seconds per reservation, half of what request() asks for. carol has no stanza on purpose, so
  // only her group can give her a limit.
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n"
           "alice: type = user\n  max_reservations = 2\n"
           "erin: type = user\n  max_reservations = 0\n"
           "staff: type = group\n  max_reservations = 5\n"
           "short: type = user\n  max_reservations = 2\n  max_reservation_duration = 300\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    // Each order is kept as "number id", for instance the ChangeReservation number followed by
    // "hostA.1.r". The text is copied, so sent_ holds no reservation alive.
    TEST_setReservationOrderSink([this](int number, Reservation* r) {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(std::to_string(number) + " " + r->id().c_str());
    });
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 2);
    reportIdleStartd("hostC", 2);
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to go before the cluster is taken down and the
    // fixture ends.
    TEST_setReservationOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // A by-node request of alice/staff for one node, number n, 15 minutes ahead, 10 minutes long.
  static QvMakeReservationParms* request(int n) {
    auto* p = new QvMakeReservationParms();
    p->get_ref(nullptr);  // the case's, given back with rel_ref
    p->number = n;
    p->scheddHost = "hostA";
    p->owner = "alice";
    p->ownerGroup = "staff";
    p->startTime = qv_time() + 15 * 60;
    p->duration = 600;
    p->dataType = QvMakeReservationParms::BY_NODE;
    p->nodeCount = 1;
    return p;
  }
  // Sends p as uid from hostA; the answer, or 99 when none came.
  int send(QvMakeReservationParms* p, uid_t uid = 0) {
    int answer = 99;
    inbound<MakeReservationInboundTransaction>(
        uid, machine("hostA"),
        [&](NetRecordStream& out) {
          Element* e = p;
          ASSERT_TRUE(out.route(e));
        },
        [&](NetRecordStream& in) {
          // Read into v first and copied only on success: a failed read then leaves 99, which
          // cannot be mistaken for the 0 of RESERVATION_OK.
          int v = 0;
          if (in.route(v)) answer = v;
        });
    return answer;
  }
  // Returns a borrowed pointer, or null for an unknown id. The reference the lookup took is given
  // back at once, so callers must not release it and may use it only while the path lists the
  // reservation.
  cmReservation* find(const char* id) {
    string key = id;
    cmReservation* r = c_->global_reservation_path.find(&key);
    if (r != nullptr) r->rel_ref("test");  // the path keeps it
    return r;
  }
  // Returns a copy made under the lock, so the caller can look through it while the sink may still
  // add to it.
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }

  std::mutex mu_;
  std::vector<std::string> sent_;
};

// Each case changes one default request and names the expected answer; a null shape sends it as it
// is. An accepted request must leave a waiting reservation on one node and an order to the schedd,
// a refused one nothing at all.
TEST_F(CmMakeReservation, RequestsAreAnsweredByTheirChecks) {
  struct Case {
    const char* what;
    std::function<void(QvMakeReservationParms*)> shape;
    int answer;
  } cases[] = {
      {"15 minutes ahead", nullptr, RESERVATION_OK},
      {"9 minutes ahead", [](QvMakeReservationParms* p) { p->startTime = qv_time() + 9 * 60; }, RESERVATION_TOO_CLOSE},
      {"in the past", [](QvMakeReservationParms* p) { p->startTime = qv_time() - 60; }, RESERVATION_TOO_CLOSE},
      {"mode 3", [](QvMakeReservationParms* p) { p->mode = 3; }, RESERVATION_OK},
      {"mode 4", [](QvMakeReservationParms* p) { p->mode = 4; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"mode -1", [](QvMakeReservationParms* p) { p->mode = -1; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no duration", [](QvMakeReservationParms* p) { p->duration = 0; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"four centuries ahead",
       [](QvMakeReservationParms* p) { p->startTime = qv_time() + int64_t{400} * 366 * 24 * 3600; }, RESERVATION_OK},
      {"an end past the last second there is",
       [](QvMakeReservationParms* p) { p->startTime = std::numeric_limits<int64_t>::max() - 60; },
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no owner", [](QvMakeReservationParms* p) { p->owner = ""; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no group", [](QvMakeReservationParms* p) { p->ownerGroup = ""; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no nodes", [](QvMakeReservationParms* p) { p->nodeCount = 0; }, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"empty host list", [](QvMakeReservationParms* p) { p->dataType = QvMakeReservationParms::BY_HOSTLIST; },
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"three nodes of two", [](QvMakeReservationParms* p) { p->nodeCount = 3; }, RESERVATION_NOT_ENOUGH_NODES},
      {"unknown host",
       [](QvMakeReservationParms* p) {
         // One known host does not rescue the list: a single unknown name refuses the whole
         // request.
         p->dataType = QvMakeReservationParms::BY_HOSTLIST;
         p->hosts = {"hostB", "nosuch"};
       },
       RESERVATION_HOST_UNKNOWN},
      {"user without a limit, group with one", [](QvMakeReservationParms* p) { p->owner = "carol"; }, RESERVATION_OK},
      {"neither user nor group with a limit",
       [](QvMakeReservationParms* p) {
         // Both names have to change. With the group left at staff, carol would be accepted
         // through its limit, as the case before shows.
         p->owner = "carol";
         p->ownerGroup = "nogroup";
       },
       RESERVATION_NO_PERMISSION},
      {"user limit 0", [](QvMakeReservationParms* p) { p->owner = "erin"; }, RESERVATION_USER_LIMIT_EXCEEDED},
      {"longer than the user may", [](QvMakeReservationParms* p) { p->owner = "short"; }, RESERVATION_TOO_LONG},
  };
  // The number becomes part of the id, so the fourth case makes hostA.4.r. It must rise with every
  // case, since a known id is answered RESERVATION_OK without anything being made.
  int n = 1;
  for (const Case& k : cases) {
    QvMakeReservationParms* p = request(n);
    if (k.shape) k.shape(p);
    const std::string id = "hostA." + std::to_string(n) + ".r";
    // Compared with the count just before the request, not with zero, because reservations of
    // earlier accepted cases may still be listed.
    const int before = c_->global_reservation_path.count();
    EXPECT_EQ(send(p), k.answer) << k.what;
    p->rel_ref(nullptr);
    if (k.answer == RESERVATION_OK) {
      cmReservation* r = find(id.c_str());
      ASSERT_NE(r, nullptr) << k.what;
      EXPECT_EQ(r->state(), Reservation::WAITING);
      EXPECT_EQ(r->resnodespath.count(), 1) << k.what;
      EXPECT_EQ(r->reservedNodes().size(), 1u) << k.what;
      EXPECT_EQ(r->duration(), 600);
      EXPECT_EQ(r->setupTime(), r->startTime() - 300);
      // Orders of earlier cases stay in sent_, so only the last entry belongs to this request.
      EXPECT_EQ(sent().back(), std::to_string(tx::ChangeReservation) + " " + id) << k.what;
      // Out of the way of the next case: its machines are free again and it is counted out.
      c_->reservationSetupQueue.dequeue(r);
      // Three of alice's requests in the table are accepted (15 minutes ahead, mode 3, four
      // centuries ahead) while her limit is 2. Without the cancel the third would be answered
      // RESERVATION_USER_LIMIT_EXCEEDED.
      r->setReservationStatus(Reservation::CANCEL);
      r->removeAllMachines();
    } else {
      EXPECT_EQ(find(id.c_str()), nullptr) << k.what;
      EXPECT_EQ(c_->global_reservation_path.count(), before) << k.what;
    }
    n++;
  }
}

// alice may hold 2 and her group staff 5, so the refusal of the third request shows that the
// user's own limit decides.
TEST_F(CmMakeReservation, TheUsersLimitCountsTheReservationsItHolds) {
  for (int n = 1; n <= 3; n++) {
    QvMakeReservationParms* p = request(n);
    p->dataType = QvMakeReservationParms::BY_HOSTLIST;
    p->hosts = {n == 2 ? "hostC" : "hostB"};
    p->startTime += n * 3600;  // windows apart, so machines are free
    EXPECT_EQ(send(p), n <= 2 ? RESERVATION_OK : RESERVATION_USER_LIMIT_EXCEEDED) << n;
    p->rel_ref(nullptr);
  }
  EXPECT_EQ(c_->global_reservation_path.count(), 2);
  // Counted out, the user may make one again.
  cmReservation* first = find("hostA.1.r");
  ASSERT_NE(first, nullptr);
  c_->reservationSetupQueue.dequeue(first);
  // The status alone takes it out of the user's count. Its machines are not given back here, which
  // does no harm: request 4 starts three hours after this window.
  first->setReservationStatus(Reservation::CANCEL);
  QvMakeReservationParms* p = request(4);
  p->startTime += 4 * 3600;
  EXPECT_EQ(send(p), RESERVATION_OK);
  p->rel_ref(nullptr);
}

TEST_F(CmMakeReservation, AWindowTakenByAnotherReservationIsNotOfferedAgain) {
  QvMakeReservationParms* p = request(1);
  p->dataType = QvMakeReservationParms::BY_HOSTLIST;
  // "all" in a host list stands for the machines that can be reserved, here hostB and hostC, hence
  // the two nodes below.
  p->hosts = {"all"};
  EXPECT_EQ(send(p), RESERVATION_OK);
  p->rel_ref(nullptr);
  cmReservation* all = find("hostA.1.r");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->resnodespath.count(), 2);
  // The same window again: every machine overlaps the first reservation.
  QvMakeReservationParms* again = request(2);
  again->dataType = QvMakeReservationParms::BY_HOSTLIST;
  again->hosts = {"hostB"};
  EXPECT_EQ(send(again), RESERVATION_NOT_ENOUGH_NODES);
  again->rel_ref(nullptr);
  // A window that only touches the first one's end is free.
  QvMakeReservationParms* after = request(3);
  // The 300 makes up for the setup time. If the first reservation ends at second 1500, this one
  // starts at 1800 and its setup begins at 1500, exactly at that end. It is also alice's second
  // reservation, which her limit still allows.
  after->startTime = all->endTime() + 300;
  EXPECT_EQ(send(after), RESERVATION_OK);
  after->rel_ref(nullptr);
}

TEST_F(CmMakeReservation, ASecondRequestWithAKnownIdIsAnsweredZeroAndMakesNothing) {
  QvMakeReservationParms* p = request(1);
  EXPECT_EQ(send(p), RESERVATION_OK);
  // The answer is the same as for the first request, so only the path count, the single order and
  // the log line show that nothing new was made.
  EXPECT_EQ(send(p), RESERVATION_OK);
  p->rel_ref(nullptr);
  EXPECT_EQ(c_->global_reservation_path.count(), 1);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(count("RES: MakeReservationCmd: reservation hostA.1.r is already created."), 1) << log();
}

TEST_F(CmMakeReservation, OnlyAScheddOfTheClusterMayAsk) {
  QvMakeReservationParms* p = request(1);
  // Same machine and same request as in the accepted cases; only the uid differs, so the refusal
  // comes from who is asking.
  EXPECT_EQ(send(p, 4242), RESERVATION_NO_PERMISSION);
  p->rel_ref(nullptr);
  EXPECT_EQ(c_->global_reservation_path.count(), 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(CmMakeReservation, AnUnreadableRequestIsAnsweredCommFailed) {
  struct Case {
    const char* what;
    std::function<void(NetRecordStream&)> body;
  } cases[] = {
      {"an int instead of the record",
       [](NetRecordStream& out) {
         Element* e = Element::allocate_int(7);
         ASSERT_TRUE(out.route(e));
         // Routing does not take the element over; the sender still has to free it.
         e->deallocate();
       }},
      {"a record cut short",
       [](NetRecordStream& out) {
         int type = 63;  // the record's type word, and nothing after it
         ASSERT_TRUE(out.route(type));
       }},
  };
  for (const Case& k : cases) {
    int answer = 99;
    // Uid and machine are those of the accepted requests, so the answer can only come from the
    // body. send() is no use here, as it always writes a whole request.
    inbound<MakeReservationInboundTransaction>(0, machine("hostA"), k.body, [&](NetRecordStream& in) {
      int v = 0;
      if (in.route(v)) answer = v;
    });
    EXPECT_EQ(answer, RESERVATION_COMM_FAILED) << k.what;
  }
  EXPECT_EQ(c_->global_reservation_path.count(), 0);
  // The negotiator goes on: a good request is served after them.
  QvMakeReservationParms* p = request(1);
  EXPECT_EQ(send(p), RESERVATION_OK);
  p->rel_ref(nullptr);
}

// 127: the count, then the reservations chosen by the id list, "all", or the user, group and
// host lists.
TEST_F(CmMakeReservation, AQueryAnswersTheCountAndTheChosenReservations) {
  for (int n = 1; n <= 2; n++) {
    QvMakeReservationParms* p = request(n);
    p->startTime += n * 3600;
    if (n == 2) p->owner = "carol";
    ASSERT_EQ(send(p), RESERVATION_OK);
    p->rel_ref(nullptr);
  }
  // flags tells which choices apply and list which of the query's lists gets the names. In "ids
  // before all" both are asked for and only hostA.1.r comes back: the id list wins.
  struct Case {
    const char* what;
    int flags;
    int list;
    std::vector<string> names;
    std::vector<std::string> ids;
  } cases[] = {
      {"all", QueryParms::QUERY_ALL, QueryParms::USERS, {}, {"hostA.1.r", "hostA.2.r"}},
      {"ids, one unknown", 0x800, QueryParms::RESERVATIONS, {"hostA.2.r", "nosuch.1.r"}, {"hostA.2.r"}},
      {"ids before all", 0x800 | QueryParms::QUERY_ALL, QueryParms::RESERVATIONS, {"hostA.1.r"}, {"hostA.1.r"}},
      {"a user", QueryParms::QUERY_USER, QueryParms::USERS, {"carol"}, {"hostA.2.r"}},
      {"a group", QueryParms::QUERY_GROUP, QueryParms::GROUPS, {"staff"}, {"hostA.1.r", "hostA.2.r"}},
      {"an unknown host", 0x40, QueryParms::HOSTS, {"nosuch"}, {}},
  };
  for (const Case& k : cases) {
    QueryParms q;
    // q lives on the stack, so this reference is not given back: the end of the scope ends q, not
    // its reference count.
    q.get_ref(nullptr);
    q.flags = k.flags;
    q.lists[k.list] = k.names;
    // Starts at -1 because 0 is a real answer, the one expected for the unknown host.
    int count = -1;
    std::vector<std::string> got;
    inbound<QueryReservationsInboundTransaction>(
        0, machine("hostA"),
        [&](NetRecordStream& out) {
          Element* e = &q;
          ASSERT_TRUE(out.route(e));
        },
        [&](NetRecordStream& in) {
          ASSERT_TRUE(in.route(count));
          // The count is a record of its own; the reservations begin after its end.
          in.skiprecord();
          for (int i = 0; i < count; i++) {
            // e owns the decoded element for one pass only, which is why the id is copied into
            // got.
            const ElementPtr e = Element::route_decode(in);
            ASSERT_NE(e, nullptr);
            auto* r = dynamic_cast<Reservation*>(e.get());
            ASSERT_NE(r, nullptr);
            got.push_back(r->id().c_str());
          }
        });
    EXPECT_EQ(count, static_cast<int>(k.ids.size())) << k.what;
    // Compares the order as well as the ids.
    EXPECT_EQ(got, k.ids) << k.what;
  }
}

// 127 with a record that cannot be read: a count of 0 and nothing listed, and the next query
// is served as usual.
TEST_F(CmMakeReservation, AnUnreadableQueryListsNothing) {
  QvMakeReservationParms* p = request(1);
  ASSERT_EQ(send(p), RESERVATION_OK);
  p->rel_ref(nullptr);
  // Tells three outcomes apart: a count that was read, -2 when reading it failed, and -1 when the
  // reading step never ran.
  auto query = [&](const std::function<void(NetRecordStream&)>& body) {
    int count = -1;
    inbound<QueryReservationsInboundTransaction>(0, machine("hostA"), body, [&](NetRecordStream& in) {
      if (!in.route(count)) count = -2;
    });
    return count;
  };
  struct Case {
    const char* what;
    std::function<void(NetRecordStream&)> body;
  } cases[] = {
      {"an int instead of the record",
       [](NetRecordStream& out) {
         Element* e = Element::allocate_int(7);
         ASSERT_TRUE(out.route(e));
         e->deallocate();
       }},
      {"a record cut short",
       [](NetRecordStream& out) {
         int type = QV_QueryParms;  // the record's type word, and nothing after it
         ASSERT_TRUE(out.route(type));
       }},
  };
  for (const Case& k : cases) EXPECT_EQ(query(k.body), 0) << k.what << log();
  QueryParms q;
  q.get_ref(nullptr);
  q.flags = QueryParms::QUERY_ALL;
  // The good query finds the one reservation, so the zeros above did not come from an empty path.
  EXPECT_EQ(query([&](NetRecordStream& out) {
              Element* e = &q;
              ASSERT_TRUE(out.route(e));
            }),
            1);
  EXPECT_EQ(c_->global_reservation_path.count(), 1);
}

// 125 from a command: answered 0 first; the owner or an administrator (from the connection's
// identity) cancels, anyone else changes nothing; an unusable record is answered -5.
TEST_F(CmMakeReservation, ARemoveCancelsOnlyWhatTheRequesterMayRemove) {
  // Rights follow the uid of the connection, so real accounts are needed; the numbers stand in on
  // a system without these names.
  const uid_t daemonUid = getpwnam("daemon") != nullptr ? getpwnam("daemon")->pw_uid : 1;
  const uid_t nobodyUid = getpwnam("nobody") != nullptr ? getpwnam("nobody")->pw_uid : 65534;
  for (int n = 1; n <= 3; n++) {
    QvMakeReservationParms* p = request(n);
    p->startTime += n * 3600;
    // Makes the third reservation belong to the account behind nobodyUid. It also leaves alice
    // with two, just within her limit.
    if (n == 3) p->owner = "nobody";
    ASSERT_EQ(send(p), RESERVATION_OK);
    p->rel_ref(nullptr);
  }
  // Sends one remove request as uid, choosing by ids, by users or both, and returns the answer, or
  // 99 when none came.
  auto remove = [&](uid_t uid, const std::vector<string>& ids, const std::vector<string>& users) {
    QvRemoveReservationParms q;
    q.get_ref(nullptr);
    q.ids = ids;
    q.users = users;
    int answer = 99;
    inbound<RemoveReservationInboundTransaction>(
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
  };
  // The counter is static and may hold more than this case's reservations, so the end of the test
  // checks the difference.
  const int total = cmReservation::cur_total_reservations.load();
  // Neither owner nor administrator: answered 0, nothing changes.
  EXPECT_EQ(remove(0, {"hostA.2.r"}, {}), 0);
  EXPECT_EQ(find("hostA.2.r")->state(), Reservation::WAITING);
  EXPECT_EQ(count("has no permission to remove reservation hostA.2.r"), 1) << log();
  // The owner, chosen by the user list.
  EXPECT_EQ(remove(nobodyUid, {}, {"nobody"}), 0);
  EXPECT_EQ(find("hostA.3.r")->state(), Reservation::CANCEL);
  EXPECT_EQ(find("hostA.1.r")->state(), Reservation::WAITING);
  // An administrator, by id: off the setup queue, on the remove queue, machines given back.
  cmReservation* one = find("hostA.1.r");
  // The cancel must raise the count exactly once. ReservationSyncInboundTransaction compares these
  // counts and sends a reservation back only when the schedd's is lower.
  const int updates = one->updateCount();
  // An unknown id in the list is logged and passed over; it does not keep hostA.1.r from being
  // cancelled.
  EXPECT_EQ(remove(daemonUid, {"hostA.1.r", "nosuch.9.r"}, {}), 0);
  EXPECT_EQ(one->state(), Reservation::CANCEL);
  EXPECT_EQ(one->updateCount(), updates + 1);
  EXPECT_EQ(one->resnodespath.count(), 0);
  EXPECT_EQ(count("RES: RemoveReservationCmd: Reservation nosuch.9.r does not exist."), 1);
  bool queued = false;
  c_->reservationRemoveQueue.scan([&](cmReservation* r) { queued = queued || r == one; });
  EXPECT_TRUE(queued);
  // "all": the one left is cancelled, the ended ones are passed over.
  EXPECT_EQ(remove(daemonUid, {"all"}, {}), 0);
  EXPECT_EQ(find("hostA.2.r")->state(), Reservation::CANCEL);
  EXPECT_EQ(count("Reservation hostA.1.r is in the CANCEL state. Remove request is ignored."), 1) << log();
  // Three reservations, three down: the second pass over the ended ones by "all" must not count
  // them out again.
  EXPECT_EQ(cmReservation::cur_total_reservations.load(), total - 3);
  // Still listed until the schedd confirms the removal.
  EXPECT_EQ(c_->global_reservation_path.count(), 3);

  // An unusable record gets an answer rather than silence.
  int answer = 99;
  inbound<RemoveReservationInboundTransaction>(
      daemonUid, machine("hostA"),
      [](NetRecordStream& out) {
        Element* e = Element::allocate_int(7);
        ASSERT_TRUE(out.route(e));
        e->deallocate();
      },
      [&](NetRecordStream& in) {
        int v = 0;
        if (in.route(v)) answer = v;
      });
  EXPECT_EQ(answer, RESERVATION_COMM_FAILED);
  // The cancelled reservations may still be waiting in this queue, so it is stopped before the
  // fixture is taken down.
  c_->reservationRemoveQueue.stop();
}

// The same cluster without a SCHEDULER_TYPE line: extraConfig() is replaced as a whole, and
// moreConfig() is no longer asked.
class CmMakeReservationDefaultScheduler : public CmMakeReservation {
 protected:
  std::string extraConfig() const override { return "RESERVATION_SETUP_TIME = 300\n"; }
};

TEST_F(CmMakeReservationDefaultScheduler, EveryRequestIsAnsweredWrongSchedulerBeforeItIsRead) {
  // Nothing is sent: the answer comes before any request is read.
  int answer = 99;
  // With no body to read, getting this answer rather than 99 proves that the scheduler is checked
  // first.
  inbound<MakeReservationInboundTransaction>(0, machine("hostA"), nullptr, [&](NetRecordStream& in) {
    int v = 0;
    if (in.route(v)) answer = v;
  });
  EXPECT_EQ(answer, RESERVATION_WRONG_SCHEDULER);
  EXPECT_EQ(count("Advance Reservation does not support the QV_DEFAULT scheduler."), 1) << log();
}

}  // namespace
