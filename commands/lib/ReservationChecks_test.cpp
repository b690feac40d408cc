// The reservation checks of qvq -s over fixture reservation lists, and the reservation query
// of the picture against a scripted central manager.
#include "commands/lib/ReservationChecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/AnalysisDriver.h"
#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

using analysis_test::AnalysisFixture;

// Every start and end in these tests is an offset from this fixed second, which makes the exact
// boundaries testable.
constexpr int64_t kNow = 1800000000;

class ReservationCheckTest : public AnalysisFixture {
 protected:
  // Replaces the present time with clock_, so that tests 2 and 3 see kNow whenever they run.
  void SetUp() override {
    AnalysisFixture::SetUp();
    Clock::install(&clock_);
  }
  void TearDown() override {
    // The clock goes first: the installed pointer refers to a member of this fixture and must not
    // outlive it.
    Clock::install(nullptr);
    AnalysisFixture::TearDown();
  }

  // A reservation "sched.N.r" owned by owner in state, from start for duration seconds, listed
  // in the analysis's reservations.
  Reservation* reservation(int number, int state, int64_t start = kNow - 60, int64_t duration = 3600,
                           const char* owner = "alice") {
    // The defaults describe a reservation that began a minute ago, has 3540 s left and belongs to
    // alice, who is also the owner of the steps made here.
    auto* r = new Reservation();
    r->get_ref("test");
    r->setId("sched", number);
    r->setOwner(owner);
    r->setReservationStatus(state);
    r->setReservationStartTime(start);
    r->setReservationDuration(duration);
    // The list comes into being with the first reservation, so a test that never calls this helper
    // runs with a null list.
    if (global_vec_qvqds_reservation == nullptr) global_vec_qvqds_reservation = new std::vector<QVQDS_RESERVATION>();
    // The entry and the caller share one object, so the returned pointer stays valid when the
    // vector grows and moves its entries.
    global_vec_qvqds_reservation->push_back(QVQDS_RESERVATION{r->id(), r});
    return r;
  }

  // A null argument leaves the field unset, which the checks treat like an empty string. The
  // default limit makes the step end at kNow + 600.
  QVQ_STEP* stepWith(const char* requested, const char* bound, int64_t wall = 600) {
    QVQ_STEP* s = step();
    s->requested_res_id = requested != nullptr ? strdup(requested) : nullptr;
    s->reservation_id = bound != nullptr ? strdup(bound) : nullptr;
    s->limits = new _qvq_limits();
    s->limits->wall_clock_hard = wall;
    return s;
  }

  // A machine of the host list held by the given reservation ids.
  QVQ_MACH_INFO* heldMachine(const char* name, std::vector<string> ids) {
    // Only the machine's own list is filled. An id counts as a reservation just when it also
    // appears in the analysis's list, which lets tests set the two at odds.
    QVQ_MACH_INFO* m = machine(name);
    m->machine->set_reservation_list(ids);
    // Repeated for every machine added, so that the host list takes in the newest one.
    hostListIsCluster();
    return m;
  }

  ManualClock clock_{kNow};
};

// Covers each way out of BasicReservationCheck that prints a reason, and the passing combinations
// beside them.
TEST_F(ReservationCheckTest, TheReservationAStepNamesDecidesFirst) {
  reservation(1, Reservation::ACTIVE);
  reservation(2, Reservation::SETUP);
  reservation(3, Reservation::WAITING);
  reservation(4, Reservation::ACTIVE_SHARED, kNow - 60, 3600, "bob");
  // Needed although nothing reserves it: with an empty host list each case would come back
  // undecided.
  heldMachine("a", {});
  // A null line means that nothing may be printed. The last cases show that a bound reservation
  // isn't checked against the owner: sched.4.r belongs to bob and is refused when requested, yet
  // passes when bound.
  struct {
    const char* requested;
    const char* bound;
    int result;
    const char* line;
  } const cases[] = {
      {"MAKERES", nullptr, 1,
       "The requested reservation ID of this job step is MAKERES. This reservation can not be made at the present "
       "time.\n"},
      {"sched.9.r", nullptr, 1,
       "The requested reservation ID of this job step is sched.9.r. This reservation is not known to the Central "
       "Manager at the present time.\n"},
      {"sched.4.r", nullptr, 1,
       "The requested reservation ID of this job step is sched.4.r. However, the owner of this job step (alice) is "
       "not allowed to use this reservation.\n"},
      {"sched.1.r", nullptr, 0, nullptr},
      {nullptr, "sched.9.r", 1,
       "The reservation ID of this job step is sched.9.r. This reservation is not known to the Central Manager at "
       "the present time.\n"},
      {nullptr, "sched.2.r", 1,
       "The reservation ID of this job step is sched.2.r. The job step can not start since the state of this "
       "reservation is: SETUP.\n"},
      {nullptr, "sched.3.r", 1,
       "The reservation ID of this job step is sched.3.r. The job step can not start since the state of this "
       "reservation is: WAITING.\n"},
      {nullptr, "sched.1.r", 0, nullptr},
      {nullptr, "sched.4.r", 0, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    QVQ_STEP* s = stepWith(c.requested, c.bound);
    EXPECT_EQ(BasicReservationCheck(s), c.result) << (c.requested ? c.requested : "") << (c.bound ? c.bound : "");
    // A reason is preceded by the step's banner, while a pass prints neither.
    EXPECT_EQ(take(), c.line == nullptr ? std::string() : bannerOf(s) + c.line);
  }
}

// In the whole analysis a bound reservation listed without its object leaves the step
// undecided: its status line and 178, and no later check runs.
TEST_F(ReservationCheckTest, AReservationListedWithoutItsObjectLeavesTheStepUndecided) {
  QVQ_MACH_INFO* m = heldMachine("a", {});
  // Gives the machine a class, so that the second half of this test has something to place the
  // step on; the initiators are computed after it because they depend on the configuration.
  m->config = policy("CLASS = small(2)\n");
  ComputeConfigAvailableInitiators();
  // Written out by hand, since reservation() always attaches an object.
  global_vec_qvqds_reservation = new std::vector<QVQDS_RESERVATION>{{"sched.5.r", nullptr}};
  QVQ_STEP* s = stepWith(nullptr, "sched.5.r");
  EXPECT_EQ(-1, AnalyseStep(s, static_cast<Job*>(s->step->job())));
  const std::string out = take();
  // Just the end of the output is compared, because the analysis may print other text before it.
  const std::string tail = bannerOf(s) +
                           "The status of job step is : Idle\n"
                           "The qvq command is unable to determine the reason why this job step is in this state.\n";
  // Guards the substr below: with a shorter output the unsigned difference would wrap and substr
  // would throw.
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
  // The summary belongs to the placement that follows the reservation checks, so its absence shows
  // that the analysis stopped early.
  EXPECT_EQ(std::string::npos, out.find("SUMMARY")) << out;

  // Listed with its object, the same step goes on to its placement.
  reservation(5, Reservation::ACTIVE);
  // Both entries now carry the id sched.5.r; removing the first leaves the one with its object to
  // be found.
  global_vec_qvqds_reservation->erase(global_vec_qvqds_reservation->begin());
  // The machine is now held by the step's own reservation. It ends at kNow + 3540 and the step at
  // kNow + 600, so all three machine tests pass.
  m->machine->set_reservation_list({"sched.5.r"});
  EXPECT_NE(-1, AnalyseStep(s, static_cast<Job*>(s->step->job())));
  EXPECT_NE(std::string::npos, take().find("SUMMARY"));
}

// Walks through the reasons for an undecided result one at a time, adding to the same fixture as
// it goes, so the order of the statements matters.
TEST_F(ReservationCheckTest, UndecidableReservationStates) {
  QVQ_STEP* s = stepWith(nullptr, "sched.5.r");
  EXPECT_EQ(BasicReservationCheck(s), -1);  // no machine in the host list
  heldMachine("a", {});
  global_vec_qvqds_reservation = new std::vector<QVQDS_RESERVATION>{{"sched.5.r", nullptr}};
  EXPECT_EQ(BasicReservationCheck(s), -1);  // listed without its object
  // Released and cleared together, so that neither the check nor a later clean-up meets a dangling
  // pointer.
  free(s->job->owner);
  s->job->owner = nullptr;
  // This step has its owner and is bound to nothing, so the entry without an object doesn't
  // concern it.
  EXPECT_EQ(BasicReservationCheck(stepWith(nullptr, nullptr)), 0);
  EXPECT_EQ(BasicReservationCheck(s), -1);  // no owner
  EXPECT_EQ(BasicReservationCheck(nullptr), -1);
}

// reservation() is never called here, so the global list stays null while the machine still names
// an id.
TEST_F(ReservationCheckTest, WithoutAReservationListEveryIdentifierIsUnknown) {
  heldMachine("a", {"sched.1.r"});
  // A null list gives the same answer as a list that lacks the id: explained, with the not-known
  // message.
  EXPECT_EQ(BasicReservationCheck(stepWith("sched.1.r", nullptr)), 1);
  EXPECT_NE(take().find("not known to the Central Manager"), std::string::npos);
  // The machine's sched.1.r can't be looked up, so the search skips it and all three tests pass.
  EXPECT_EQ(BasicReservationCheck2(stepWith(nullptr, nullptr)), 0);  // no machine counts as held
  EXPECT_EQ(take(), "");
}

// Sets an exclusive and a shared reservation side by side, to show that being active is not enough
// to keep other steps off a machine.
TEST_F(ReservationCheckTest, NotSharedActiveReservationOfAnotherStepHoldsTheMachine) {
  reservation(1, Reservation::ACTIVE);
  reservation(2, Reservation::ACTIVE_SHARED);
  QVQ_MACH_INFO* m = heldMachine("a", {"sched.1.r"});
  QVQ_MACH_INFO* shared = heldMachine("b", {"sched.2.r"});
  string line;
  EXPECT_EQ(MachinesReservationTest1(m->machine, stepWith(nullptr, "sched.1.r"), &line), 1);  // its own
  // An unbound step passes on the shared machine, where the same step is refused on the exclusive
  // one below.
  EXPECT_EQ(MachinesReservationTest1(shared->machine, stepWith(nullptr, nullptr), &line), 1);
  EXPECT_EQ(MachinesReservationTest1(m->machine, stepWith(nullptr, nullptr), &line), 0);
  EXPECT_EQ(line, "a : Machine has an active not shared reservation (sched.1.r). Job step has no reservation.\n");
  // Being bound to some active reservation doesn't help; it must be the one that holds this
  // machine, and the message then names both.
  EXPECT_EQ(MachinesReservationTest1(m->machine, stepWith(nullptr, "sched.2.r"), &line), 0);
  EXPECT_EQ(line,
            "a : Machine has an active not shared reservation (sched.1.r). Job step has a different reservation "
            "(sched.2.r).\n");
  EXPECT_EQ(MachinesReservationTest1(nullptr, stepWith(nullptr, nullptr), &line), -1);
  global_vec_qvqds_reservation->push_back(QVQDS_RESERVATION{"sched.7.r", nullptr});
  // sched.7.r is in the analysis's list but has no object. The machine now names nothing else, and
  // the answer must be -1 rather than the 1 of a free machine.
  m->machine->set_reservation_list({"sched.7.r"});
  EXPECT_EQ(MachinesReservationTest1(m->machine, stepWith(nullptr, nullptr), &line), -1);
}

// Takes the limit to the second on which the reservation ends and one beyond it.
TEST_F(ReservationCheckTest, OwnReservationMayNotBeOverrunUnlessTheClusterAllowsIt) {
  // Active from kNow - 60 for 3600 s: it ends at kNow + 3540.
  reservation(1, Reservation::ACTIVE);
  QVQ_MACH_INFO* m = heldMachine("a", {"sched.1.r"});
  string line;
  EXPECT_EQ(MachinesReservationTest2(m->machine, stepWith(nullptr, "sched.1.r", 3540), &line), 1);  // ends exactly
  EXPECT_EQ(MachinesReservationTest2(m->machine, stepWith(nullptr, "sched.1.r", 3541), &line), 0);
  EXPECT_EQ(line, "a : Machine has an active reservation (sched.1.r) that is incompatible with this job step.\n");
  // Steps that aren't bound to this reservation pass whatever their length, because keeping them
  // off the machine is the business of test 1.
  EXPECT_EQ(MachinesReservationTest2(m->machine, stepWith(nullptr, nullptr, 99999), &line), 1);      // not bound
  EXPECT_EQ(MachinesReservationTest2(m->machine, stepWith(nullptr, "sched.8.r", 99999), &line), 1);  // another
  // An unlimited wall clock does not wrap round to a time before the end.
  EXPECT_EQ(MachinesReservationTest2(m->machine, stepWith(nullptr, "sched.1.r", INT64_MAX), &line), 0);
  // From here an overrun is accepted: the step would end at kNow + 99999, far beyond kNow + 3540,
  // and still passes.
  qvqds_reservation_can_be_exceeded = 1;
  EXPECT_EQ(MachinesReservationTest2(m->machine, stepWith(nullptr, "sched.1.r", 99999), &line), 1);
}

TEST_F(ReservationCheckTest, AWaitingReservationMayNotBeRunInto) {
  // Starts 600 s from now, which puts the boundary between a limit of 600 s and one of 601 s.
  reservation(1, Reservation::WAITING, kNow + 600);
  QVQ_MACH_INFO* m = heldMachine("a", {"sched.1.r"});
  string line;
  EXPECT_EQ(MachinesReservationTest3(m->machine, stepWith(nullptr, nullptr, 600), &line), 1);  // starts at the end
  EXPECT_EQ(MachinesReservationTest3(m->machine, stepWith(nullptr, nullptr, 601), &line), 0);
  EXPECT_EQ(line, "a : Machine has a waiting reservation (sched.1.r) that is incompatible with this job step.\n");
  // The same list entry is invisible to the active search and found by the waiting one, so the two
  // searches can't be swapped.
  EXPECT_EQ(MachineHasActiveReservation(m->machine), nullptr);
  EXPECT_EQ(MachineHasWaitingReservation(m->machine)->reservation_id, "sched.1.r");
}

TEST_F(ReservationCheckTest, HeldMachinesAreListedWhenNoMachineIsFree) {
  reservation(1, Reservation::ACTIVE);
  reservation(2, Reservation::WAITING, kNow + 60);
  heldMachine("a", {"sched.1.r"});  // fails test 1 only
  heldMachine("b", {"sched.2.r"});  // fails test 3 only
  // Long enough to reach kNow + 600, beyond the start of sched.2.r at kNow + 60. With a limit of
  // 60 s or less, machine b would be free and the check would pass.
  QVQ_STEP* s = stepWith(nullptr, nullptr, 600);
  EXPECT_EQ(BasicReservationCheck2(s), 1);
  // Reasons come in the order of the machines. The blank line after the heading comes from
  // NewLine(), and those after each reason from the second newline in its format.
  EXPECT_EQ(take(),
            bannerOf(s) +
                "All machines in the Qorvane cluster have one or more job reservations that are incompatible "
                "with this job step.\n\n"
                "a : Machine has an active not shared reservation (sched.1.r). Job step has no reservation.\n\n"
                "b : Machine has a waiting reservation (sched.2.r) that is incompatible with this job step.\n\n");
  // Filling this list changes the heading alone; the machines examined are still those in
  // hostlist_machines.
  qvq_host_list = {"a", "b"};
  EXPECT_EQ(BasicReservationCheck2(s), 1);
  EXPECT_NE(take().find("All machines in the specified host list have one or more job reservations"),
            std::string::npos);
  // One machine free: the check passes silently.
  heldMachine("c", {});
  // Machines a and b still fail ahead of c, so this also shows that reasons already gathered are
  // thrown away once a free machine turns up.
  EXPECT_EQ(BasicReservationCheck2(s), 0);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(BasicReservationCheck2(nullptr), 0);
}

// bob may use the reservation as its owner without being on the user list, carol through the list
// alone, and alice through neither.
TEST_F(ReservationCheckTest, AllowedUsersOfAReservation) {
  Reservation* r = reservation(1, Reservation::ACTIVE_SHARED, kNow, 60, "bob");
  r->changeUsers({"carol"});
  EXPECT_EQ(IsAllowedToUseReservationID("sched.1.r", "bob"), 1);
  EXPECT_EQ(IsAllowedToUseReservationID("sched.1.r", "carol"), 1);
  EXPECT_EQ(IsAllowedToUseReservationID("sched.1.r", "alice"), 0);
  // An identifier that isn't listed gives 0 even for a user who owns another reservation.
  EXPECT_EQ(IsAllowedToUseReservationID("sched.2.r", "bob"), 0);
  EXPECT_EQ(IsAllowedToUseReservationID(nullptr, "bob"), 0);
}

// ---- the reservation query ------------------------------------------------------------------

class AnalysisReservationQuery : public AnalysisFixture {
 protected:
  void TearDown() override {
    // Undone before the base class cleans up, so that no later test inherits the scripted port or
    // the pointer to munge_.
    ApiSettings::TEST_override(nullptr);
    AnalysisFixture::TearDown();
  }
  // Directs the query to a scripted central manager on the loopback address. It must be called
  // before the query, once the daemon's port is known.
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

// Plays a whole query and then reads the list after the exchange is over, to show that the
// reservations survive the answer that brought them.
TEST_F(AnalysisReservationQuery, EveryReservationIsKeptPastTheAnswer) {
  std::vector<Reservation*> kept;
  for (int n : {3, 4}) {
    auto* r = new Reservation();
    r->get_ref("test");
    r->setId("sched", n);
    r->setOwner("alice");
    r->setReservationStatus(n == 3 ? Reservation::ACTIVE : Reservation::WAITING);
    kept.push_back(r);
  }
  // Written by the daemon's handler when the request arrives and compared after the query has
  // returned.
  int flags = 0;
  // The handler follows the order of the exchange: it reads the request, sends the count as a
  // record of its own, then sends the reservations together in a second record. Returning false
  // marks a failed exchange.
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    s.decode();
    const ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    if (auto* p = dynamic_cast<QueryParms*>(e.get())) flags = p->flags;
    // Turns the stream round from reading the request to writing the answer.
    s.encode();
    int n = static_cast<int>(kept.size());
    if (!s.route(n) || !s.endofrecord(1)) return false;
    // While this scope lives, the elements are routed under the word of a reservation query
    // answered by the negotiator to a tool.
    RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryReservations));
    for (Reservation* r : kept) {
      Element* x = r;
      if (!s.route(x)) return false;
    }
    return s.endofrecord(1) != 0;
  });
  target(cm.port());
  // Stored in the global list because Find_QVQDS_RESERVATION, used below, searches there.
  global_vec_qvqds_reservation = GetAdvanceReservationInfo();
  ASSERT_TRUE(cm.waitConnections(1));
  // The test lets go of its own reservations before looking at the result, so what is read below
  // must be held by the list itself.
  for (Reservation* r : kept) r->rel_ref("test");
  // Fatal, as the size is read through this pointer in the next line.
  ASSERT_NE(global_vec_qvqds_reservation, nullptr);
  ASSERT_EQ(global_vec_qvqds_reservation->size(), 2u);
  // The request must ask for all reservations instead of naming some.
  EXPECT_EQ(flags, QUERY_ALL);
  const QVQDS_RESERVATION* r = Find_QVQDS_RESERVATION("sched.4.r");
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->reservation, nullptr);
  EXPECT_EQ(r->reservation->state(), Reservation::WAITING);  // read after the query is gone
  EXPECT_EQ(get_rc(), 0);
}

TEST_F(AnalysisReservationQuery, AFailedAnswerIsReportedAndTheAnalysisGoesOn) {
  // The handler gives up without sending anything, so the query finds no answer to read.
  ScriptedDaemon cm([&](int, NetRecordStream&) { return false; });
  target(cm.port());
  // Appears as the host name in the expected message; the connection itself goes to the address
  // set by target().
  qvq_active_cm = "cm.example.org";
  // Starts from a known value, so that the 1 checked at the end can only come from this query.
  set_rc(0);
  // The result is a null list and the function returns normally. The checks cope with that by
  // treating every identifier as unknown.
  EXPECT_EQ(GetAdvanceReservationInfo(), nullptr);
  EXPECT_EQ(take(),
            "qvq: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host "
            "cm.example.org.\n");
  EXPECT_EQ(get_rc(), 1);
  // The return code is shared by the whole process and would otherwise carry this failure into
  // later tests.
  set_rc(0);
}

TEST_F(AnalysisReservationQuery, AnEmptyAnswerLeavesTheListNull) {
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    s.decode();
    if (Element::route_decode(s) == nullptr) return false;  // the request, read and dropped
    s.encode();
    // A count of 0 ends the first record, and the second record, which would hold the
    // reservations, is closed empty.
    int n = 0;
    return s.route(n) && s.endofrecord(1) && s.endofrecord(1);
  });
  target(cm.port());
  set_rc(0);
  // No reservations also means null, not an empty vector. The silent output and the return code 0
  // are what tell this from a failed query.
  EXPECT_EQ(GetAdvanceReservationInfo(), nullptr);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(get_rc(), 0);
}

}  // namespace
