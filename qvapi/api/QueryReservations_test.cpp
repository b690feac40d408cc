/*
 * Tests the reservation and fair-share queries through the C interface, with a scripted central
 * manager writing each answer by hand. The callbacks must send fields in exactly the order the
 * readAnswer methods read them, so a change of format has to be made on both sides. Values the
 * callback shares with the test body are guarded by a local mutex. Data fetched with qv_get_data
 * belongs to the test, which copies and frees it through the take helpers or free.
 */
#include "qvapi/api/QueryReservations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/Vector.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// For name lists passed to the C interface, which takes char**; the literals must not be written
// to.
char* W(const char* s) { return const_cast<char*>(s); }

// Copies the text and frees the original. A null pointer becomes "(null)", so a missing value
// shows up as a failed comparison instead of a crash.
std::string takeText(char* p) {
  std::string s = p != nullptr ? p : "(null)";
  free(p);
  return s;
}

// Copies a list that ends with a null pointer, then frees the list, so l must not be used
// afterwards. A null list gives an empty vector.
std::vector<std::string> takeList(char** l) {
  std::vector<std::string> out;
  for (char** p = l; p != nullptr && *p != nullptr; p++) out.push_back(*p);
  free_strings(l);
  return out;
}

// Returns the reservation with one "test" reference for the caller to drop. Host and number make
// up the id: number 7 gives "sched1.example.7.r".
Reservation* makeReservation(int number, int state) {
  Reservation* r = new Reservation();
  r->get_ref("test");
  r->setId("sched1.example", number);
  r->setOwner("alice");
  r->setGroup("chem");
  r->setReservationStartTime(1900000000);
  // Read back as 90 through ReservationGetDuration, that is 5400 / 60.
  r->setReservationDuration(5400);
  r->setMode(Reservation::SHARED);
  r->setReservationStatus(state);
  r->addMachine("m1");
  r->addMachine("m2");
  r->bind_step("sched1.example.4.0");
  r->changeUsers({"bob"});
  return r;
}

class QueryKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  void TearDown() override { ApiSettings::TEST_override(nullptr); }
  void target(int port) {
    ApiSettings s;
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.cmHost = "127.0.0.1";
    s.cmPort = port;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }
  MungeAuthenticator munge_;
};

TEST_F(QueryKindsTest, ReservationsComeBackWithTheirData) {
  // The test holds these references until the end, because the callback sends the very same
  // objects.
  std::vector<Reservation*> kept = {makeReservation(7, Reservation::ACTIVE_SHARED),
                                    makeReservation(8, Reservation::WAITING)};
  Mutex mu;
  int flags = 0;
  std::vector<std::string> ids;
  ScriptedDaemon d([&](int, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    QueryParms* p = element_cast<QueryParms>(e).release();
    if (p == nullptr) return false;
    p->get_ref("test");
    {
      MutexLock g(mu);
      flags = p->flags;
      // The words are copied out under the lock, so the request itself can be released at once.
      for (const string& w : p->lists[QueryParms::RESERVATIONS]) ids.push_back(w.c_str());
    }
    p->rel_ref("test");
    s.encode();
    int n = static_cast<int>(kept.size());
    // The count ends its own record; the reservations then share a single record, closed only
    // after the loop. readAnswer skips to the next record at the same two points.
    if (!s.route(n) || !s.endofrecord(1)) return false;
    RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryReservations));
    for (Reservation* r : kept) {
      Element* x = r;
      if (!s.route(x)) return false;
    }
    return s.endofrecord(1) != 0;
  });
  target(d.port());
  QV_ELEMENT q = qv_query(QV_QUERY_RESERVATIONS);
  ASSERT_NE(q, nullptr);
  char* list[] = {W("sched1.example.7.r"), W("sched1.example.8.r"), nullptr};
  ASSERT_EQ(qv_set_request(q, QUERY_RESERVATION_ID, list, 0), 0);
  // A refused selection must leave the accepted one in place: the daemon is later found to have
  // received QUERY_RESERVATION_ID with both ids.
  EXPECT_EQ(qv_set_request(q, QUERY_JOBID, list, 0), -1);  // not a reservation selection
  int count = 0, err = 0;
  QV_ELEMENT r = qv_get_objs(q, QUERY_CM, nullptr, &count, &err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(err, 0);
  {
    MutexLock g(mu);
    EXPECT_EQ(flags, QUERY_RESERVATION_ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"sched1.example.7.r", "sched1.example.8.r"}));
  }
  char* text = nullptr;
  char** names = nullptr;
  int v = -1;
  time_t t = 0;
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetId, &text), 0);
  EXPECT_EQ(takeText(text), "sched1.example.7.r");
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetDuration, &v), 0);
  EXPECT_EQ(v, 90);
  // The start time is written through a time_t pointer, while duration and status use int; the
  // variable has to match the data id.
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetStartTime, &t), 0);
  EXPECT_EQ(t, 1900000000);
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetStatus, &v), 0);
  EXPECT_EQ(v, Reservation::ACTIVE_SHARED);
  // The mode set was SHARED alone, so the shared flag reads 1 and the remove-on-idle flag 0.
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetModeShared, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetModeRemoveOnIdle, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetMachines, &names), 0);
  EXPECT_EQ(takeList(names), (std::vector<std::string>{"m1", "m2"}));
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetJobs, &names), 0);
  EXPECT_EQ(takeList(names), (std::vector<std::string>{"sched1.example.4.0"}));
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetUsers, &names), 0);
  // Only the user added by changeUsers is listed; the owner alice is not part of it.
  EXPECT_EQ(takeList(names), (std::vector<std::string>{"bob"}));
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetOwner, &text), 0);
  EXPECT_EQ(takeText(text), "alice");
  ASSERT_EQ(qv_get_data(r, QvDataSpec::ReservationGetGroup, &text), 0);
  EXPECT_EQ(takeText(text), "chem");
  // Ids of other objects are not a reservation's.
  EXPECT_EQ(qv_get_data(r, QvDataSpec::JobGetName, &text), -1);
  EXPECT_EQ(qv_get_data(r, QvDataSpec::FairShareTotalShares, &v), -1);
  QV_ELEMENT second = qv_next_obj(q);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(qv_get_data(second, QvDataSpec::ReservationGetStatus, &v), 0);
  EXPECT_EQ(v, Reservation::WAITING);
  EXPECT_EQ(qv_next_obj(q), nullptr);
  EXPECT_EQ(qv_deallocate(q), 0);
  for (Reservation* x : kept) x->rel_ref("test");
}

// The fair-share answer: a table, a refusal, or an empty table (nothing to report).
TEST_F(QueryKindsTest, FairShareGivesTheTableOrTheRefusal) {
  Mutex mu;
  // Tells the callback what to answer: a table of that many entries, or a negative refusal code.
  // The test changes it between queries, so one daemon serves all cases.
  int entries = 2;
  ScriptedDaemon d([&](int, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    QueryParms* p = element_cast<QueryParms>(e).release();
    if (p == nullptr) return false;
    p->get_ref("test");
    // Taking and dropping a reference disposes of the request, whose content is not checked here.
    p->rel_ref("test");
    int n;
    {
      MutexLock g(mu);
      // Copied so that the lock is not held while the answer is written.
      n = entries;
    }
    s.encode();
    RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryFairShare));
    if (!s.route(n)) return false;
    // A refusal carries no table, just the code and the ending integer.
    if (n >= 0) {
      int now = 1800000000, total = 100, interval = 24;
      Vector<string> names;
      Vector<int> types, alloc, used;
      // For n = 2 this gives alice with type 0, 10 allocated and 3 used shares, and chem with type
      // 1, 20 allocated and 4 used. All four lists get the same length, without which readAnswer
      // refuses the table.
      for (int i = 0; i < n; i++) {
        names.insert(string(i == 0 ? "alice" : "chem"));
        types.insert(i);
        alloc.insert(10 * (i + 1));
        used.insert(i + 3);
      }
      if (!s.route(now) || !s.route(total) || !s.route(interval) || !s.route(names) || !s.route(types) ||
          !s.route(alloc) || !s.route(used))
        return false;
    }
    // Closes every answer. readAnswer looks at its type, not its value, and the element is freed
    // whether or not routing worked.
    Element* end = Element::allocate_int(0);
    int ok = s.route(end);
    end->deallocate();
    return ok && s.endofrecord(1);
  });
  target(d.port());
  QV_ELEMENT q = qv_query(QV_QUERY_FAIRSHARE);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(qv_set_request(q, QUERY_ALL, nullptr, 0), 0);
  int count = 0, err = 0;
  QV_ELEMENT f = qv_get_objs(q, QUERY_CM, nullptr, &count, &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(count, 1);
  int v = 0;
  time_t t = 0;
  char** names = nullptr;
  int* ints = nullptr;
  ASSERT_EQ(qv_get_data(f, QvDataSpec::FairShareCurrentTime, &t), 0);
  EXPECT_EQ(t, 1800000000);
  ASSERT_EQ(qv_get_data(f, QvDataSpec::FairShareInterval, &v), 0);
  EXPECT_EQ(v, 24);
  ASSERT_EQ(qv_get_data(f, QvDataSpec::FairShareNumberOfEntries, &v), 0);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(qv_get_data(f, QvDataSpec::FairShareEntryNames, &names), 0);
  EXPECT_EQ(takeList(names), (std::vector<std::string>{"alice", "chem"}));
  ASSERT_EQ(qv_get_data(f, QvDataSpec::FairShareEntryTypes, &ints), 0);
  // Integer lists come without an end marker, so their length is taken from the number of entries,
  // 2 here.
  EXPECT_EQ(ints[0], 0);
  EXPECT_EQ(ints[1], 1);
  free(ints);
  ASSERT_EQ(qv_get_data(f, QvDataSpec::FairShareAllocatedShares, &ints), 0);
  EXPECT_EQ(ints[1], 20);
  free(ints);
  ASSERT_EQ(qv_get_data(f, QvDataSpec::FairShareUsedShares, &ints), 0);
  EXPECT_EQ(ints[0], 3);
  free(ints);

  struct {
    int entries;
    // A refusal code arrives in err unchanged, because readAnswer returns the negative entry
    // number itself.
    int err;
  } cases[] = {{-40, QvQueryFairShare::kNotEnabled}, {-41, QvQueryFairShare::kNoPermission}, {0, 0}};
  // The request set above is sent again each time; getObjs needs no new qv_set_request.
  for (auto& c : cases) {
    {
      MutexLock g(mu);
      entries = c.entries;
    }
    if (c.entries == 0) {
      // An empty table still answers one object; only a refusal is no object.
      EXPECT_NE(qv_get_objs(q, QUERY_CM, nullptr, &count, &err), nullptr);
      EXPECT_EQ(count, 1);
      EXPECT_EQ(err, c.err);
      continue;
    }
    EXPECT_EQ(qv_get_objs(q, QUERY_CM, nullptr, &count, &err), nullptr);
    EXPECT_EQ(err, c.err);
    // count still holds 1 from the first query when the first refusal arrives, so the 0 must have
    // been written by this call.
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(qv_deallocate(q), 0);
}

TEST_F(QueryKindsTest, NoReservationsIsNothingToReport) {
  ScriptedDaemon d([&](int, NetRecordStream& s) {
    s.decode();
    if (Element::route_decode(s) == nullptr) return false;  // the request, read and dropped
    s.encode();
    // Nothing follows the count: readAnswer skips a second record only when the count is above 0.
    int n = 0;
    return s.route(n) && s.endofrecord(1);
  });
  target(d.port());
  QV_ELEMENT q = qv_query(QV_QUERY_RESERVATIONS);
  ASSERT_EQ(qv_set_request(q, QUERY_ALL, nullptr, 0), 0);
  int count = -1, err = 0;
  EXPECT_EQ(qv_get_objs(q, QUERY_CM, nullptr, &count, &err), nullptr);
  EXPECT_EQ(err, QUERY_NOTHING);
  EXPECT_EQ(count, 0);
  qv_deallocate(q);
}

}  // namespace
