/*
 * Checks a step's submitted variables, the limits, the machine status record and the resource
 * usage record against values written out here, mostly as literal numbers. The travelling tests
 * encode a StepVars under a route word, decode it into a second record and compare the two;
 * 0x22000000 is the dispatch form and 0x26000000 the store form. Such a record is made with new,
 * held with get_ref and given up with rel_ref under the same tag, and a decoded copy needs its own
 * rel_ref. Process limits that may succeed are applied in a forked child, so the test program
 * keeps its own.
 */
#include "qvapi/model/StepVars.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/Status.h"

namespace {

// The expected values are plain numbers rather than enumerators, so renumbering an enumerator
// fails here too: 2 is CHECKPOINT_NO, 3 is NOTIFY_NEVER and 16 is GF_ROTATE.
TEST(StepVars, FreshRecordHasTheDocumentedDefaults) {
  StepVars v;
  EXPECT_EQ(v.checkpoint, 2);
  EXPECT_EQ(v.ckptExecDirSrc, 0);
  EXPECT_EQ(v.hold, 0);
  EXPECT_EQ(v.notification, 3);
  EXPECT_EQ(v.userPriority, 50);
  EXPECT_EQ(v.flags, 16);
  EXPECT_EQ(v.imageSize, 0);
  EXPECT_EQ(v.disk, 0);
  EXPECT_EQ(v.machineOrder, 0);
  EXPECT_EQ(v.blocking, 0);
  EXPECT_EQ(v.startdate, 0);
  EXPECT_EQ(v.largePage, 0);
  EXPECT_EQ(v.gfSize, 0);
  EXPECT_EQ(v.gfShape, (Size3D{0, 0, 0}));
  EXPECT_TRUE(v.account.empty() && v.jobClass.empty() && v.shell.empty() && v.group.empty());
  EXPECT_TRUE(v.environment.empty());

  // Pairs each limit with its kind number. The rows through setRare() rely on every call after the
  // first returning the same record, or the earlier pointers would dangle. The three wall clock
  // limits share kind 12, so a kind alone does not tell which member a limit is.
  struct Limit {
    QvLimit* limit;
    int kind;
  } limits[] = {
      {&v.coreLimit, 4},
      {&v.cpuLimit, 0},
      {&v.dataLimit, 2},
      {&v.fileLimit, 1},
      {&v.rssLimit, 5},
      {&v.stackLimit, 3},
      {&v.ckptTimeLimit, 13},
      {&v.stepCpuLimit, 11},
      {&v.wallClockLimit, 12},
      {&v.wallClockLimit2, 12},
      {&v.setRare().coreLimit2, 4},
      {&v.setRare().cpuLimit2, 0},
      {&v.setRare().dataLimit2, 2},
      {&v.setRare().fileLimit2, 1},
      {&v.setRare().rssLimit2, 5},
      {&v.setRare().stackLimit2, 3},
      {&v.setRare().wallClockLimit3, 12},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.limit->name());
    EXPECT_EQ(l.limit->kind(), l.kind);
    EXPECT_EQ(l.limit->hard(), QvLimit::NOT_SET);
    EXPECT_EQ(l.limit->soft(), QvLimit::NOT_SET);
  }
  // The sequence itself is checked, not just the set: core 4, cpu 0, data 2, file size 1, rss 5,
  // stack 3. It follows neither the kind numbers nor the rare second set, which must not appear in
  // it.
  std::vector<int> order;
  for (ProcessLimit* p : v.processLimits()) order.push_back(p->kind());
  EXPECT_EQ(order, (std::vector<int>{4, 0, 2, 1, 5, 3}));
}

// Each bad code lies just outside its enumeration: checkpoint ends at 5, so 6 is refused; hold
// ends at 4, so 5 is; ckptExecDirSrc ends at 2, so 3 is. Notification takes -1 to cover the lower
// end. A refused record comes back as nullptr, which leaves only the original to release.
TEST(StepVars, DecodeRefusesCodesOutOfRange) {
  struct Case {
    int StepVars::*field;
    int bad;
  } cases[] = {
      {&StepVars::checkpoint, 6}, {&StepVars::hold, 5}, {&StepVars::notification, -1}, {&StepVars::ckptExecDirSrc, 3}};
  for (const Case& c : cases) {
    auto* v = new StepVars;
    v->get_ref("test");
    v->*c.field = c.bad;
    EXPECT_EQ(model_test::roundTrip(*v, 0x22000000), nullptr);
    v->rel_ref("test");
  }
}

TEST(StepVars, GridframeShapeAndRotationTravel) {
  auto* v = new StepVars;
  v->get_ref("test");
  v->gfShape = Size3D{2, 3, 4};
  // RESTART alone is 1, while a fresh record has 16. A decode that kept the default, or merged the
  // sent bits into it, would give 16 or 17 and fail.
  v->flags = StepVars::RESTART;  // rotation off
  StepVars* back = model_test::roundTrip(*v, 0x22000000);
  // An ASSERT rather than an EXPECT, because the lines after it dereference the decoded record.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->gfShape, (Size3D{2, 3, 4}));
  EXPECT_EQ(back->flags, StepVars::RESTART);
  back->rel_ref("test");
  v->rel_ref("test");
}

// Sending a record only reads it, so two threads may send one step's variables at once (a job
// query beside a start order); the thread checker sees any store a send makes.
TEST(StepVars, TwoThreadsSendingOneRecordAtOnceStoreNothingInIt) {
  auto* v = new StepVars;
  v->get_ref("test");
  v->gfShape = Size3D{2, 3, 4};
  v->flags = StepVars::RESTART | StepVars::GF_ROTATE;
  // Both threads add to this counter, so it is atomic; the record itself is left without a lock on
  // purpose, since concurrent reading is what is being tested.
  std::atomic<int> sent{0};
  auto send = [&] {
    for (int i = 0; i < 50; i++) {
      // Stream and route word scope are made anew in each pass and belong to one thread, which
      // leaves the record as the shared object under test.
      MemoryStream out;
      RouteWordScope scope(out, 0x22000000);
      Element* e = v;
      if (out.route(e) && out.size() > 0) sent++;
    }
  };
  std::thread a(send), b(send);
  a.join();
  b.join();
  // Two threads of 50 passes give 100; a send that fails or writes no bytes is not counted and
  // shows up as a lower total.
  EXPECT_EQ(sent.load(), 100);
  EXPECT_EQ(v->gfShape, (Size3D{2, 3, 4}));
  EXPECT_EQ(v->flags, StepVars::RESTART | StepVars::GF_ROTATE);
  // A decode still stores both back.
  StepVars* back = model_test::roundTrip(*v, 0x22000000);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->gfShape, (Size3D{2, 3, 4}));
  EXPECT_EQ(back->flags, StepVars::RESTART | StepVars::GF_ROTATE);
  back->rel_ref("test");
  v->rel_ref("test");
}

// The rows sit on both edges of the range: 1 is the smallest value in force and UNLIMITED - 1 the
// largest, while 0 and the two special values put no bound on anything.
TEST(Limits, InForceOnlyWhenPositiveAndBounded) {
  struct Case {
    int64_t v;
    bool inForce;
  } cases[] = {
      {QvLimit::NOT_SET, false}, {0, false}, {1, true}, {QvLimit::UNLIMITED, false}, {QvLimit::UNLIMITED - 1, true}};
  for (const Case& c : cases) EXPECT_EQ(QvLimit::inForce(c.v), c.inForce) << c.v;
}

// Runs lim.set() in a child and reports the core limit the child ended with.
struct ChildResult {
  // What set() returned in the child: 0 when it succeeded.
  int rc;
  // Read back from the kernel after set(), so it shows the value in effect and not the one asked
  // for.
  rlim_t soft;
  rlim_t hard;
};

// The fork is needed because an unprivileged process cannot raise a hard limit again once it has
// lowered it. The child's memory is its own, so the result returns through a pipe. Only
// RLIMIT_CORE is read back, which makes the helper useful for a CORE limit alone.
ChildResult setInChild(const ProcessLimit& lim) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    string err;
    ChildResult r{lim.set("h.1.0", "test", err), 0, 0};
    rlimit rl;
    getrlimit(RLIMIT_CORE, &rl);
    r.soft = rl.rlim_cur;
    r.hard = rl.rlim_max;
    (void)!write(fds[1], &r, sizeof r);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run and be flushed a second time.
    _exit(0);
  }
  // The parent must drop its write end before reading. If the child died without writing, read
  // would then see end of file and fail the check instead of waiting forever.
  close(fds[1]);
  ChildResult r{};
  EXPECT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
  close(fds[0]);
  int status = 0;
  // Reaps the child, so repeated calls leave no zombies behind.
  waitpid(pid, &status, 0);
  return r;
}

TEST(Limits, ProcessLimitSetsTheChildsLimits) {
  rlimit before;
  getrlimit(RLIMIT_CORE, &before);
  ProcessLimit lim(QvLimit::CORE);

  ChildResult unchanged = setInChild(lim);
  EXPECT_EQ(unchanged.rc, 0);
  EXPECT_EQ(unchanged.hard, before.rlim_max) << "a limit not set keeps the inherited one";

  // The inherited hard limit has to be at least 8192 for this part when the test runs without
  // privileges. With no soft value set, the soft limit is expected to follow the hard one to 8192.
  lim.setHard(8192);
  lim.setSoft(QvLimit::NOT_SET);
  ChildResult hardOnly = setInChild(lim);
  EXPECT_EQ(hardOnly.rc, 0);
  EXPECT_EQ(hardOnly.hard, 8192u);
  EXPECT_EQ(hardOnly.soft, 8192u);

  // 1 << 20 is 1048576. setrlimit refuses a soft value above the hard one, so set() has to cut it
  // to 8192 for the call to succeed.
  lim.setSoft(1 << 20);  // above the hard value: bounded by it
  ChildResult bounded = setInChild(lim);
  EXPECT_EQ(bounded.rc, 0);
  EXPECT_EQ(bounded.soft, 8192u);

  // A wall clock limit has no setrlimit resource, so set() must answer -1 and name the limit in
  // the error text. It runs without a fork because a refused call changes no limit.
  ProcessLimit notProcess(QvLimit::WALL_CLOCK);
  notProcess.setHard(10);
  string err;
  EXPECT_EQ(notProcess.set("h.1.0", "test", err), -1);
  EXPECT_NE(err.find("wall_clock_limit"), -1);
}

TEST(Status, FreshRecordAndCodes) {
  Status s;
  EXPECT_EQ(s.state(), 1);
  EXPECT_EQ(s.previousState(), 1);
  EXPECT_TRUE(s.messages().empty());
  EXPECT_EQ(s.statusFile(), nullptr);
  EXPECT_EQ(s.taskRusage().usage().utime_usec, 0);

  // The active column is the opposite of isTerminated(). It is no simple range: 18, 19 and 20 are
  // active although they follow the terminated codes, and NONE, REMOVE_SENT and VACATE_SENT
  // already count as terminated. Code 6 has no name of its own and reads as UNKNOWN, like 17.
  struct Row {
    int code;
    const char* name;
    bool active;
  } rows[] = {{0, "NONE", false},        {1, "PENDING", true},
              {2, "READY", true},        {3, "STARTING", true},
              {4, "RUNNING", true},      {5, "SUSPENDED", true},
              {8, "REMOVE_SENT", false}, {10, "VACATE_SENT", false},
              {11, "COMPLETED", false},  {12, "REJECTED", false},
              {13, "REMOVED", false},    {14, "VACATED", false},
              {15, "VACATED", false},    {16, "REMOVED_BY_SYSTEM", false},
              {17, "UNKNOWN", false},    {18, "PREEMPTED", true},
              {19, "PREEMPTING", true},  {20, "RESUMING", true},
              {6, "UNKNOWN", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(Status::stateName(r.code), r.name);
    // One Status passes through all rows, so the setter must accept a move from a terminated code
    // back to an active one, such as 17 to 18.
    s.state(r.code);
    EXPECT_EQ(s.isTerminated(), !r.active);
  }
}

TEST(Rusage, UpdateRefusesInvalidDataAndAccumulates) {
  Rusage r;
  struct rusage bad {};
  // Microseconds run from 0 to 999999, so this is the first invalid value.
  bad.ru_utime.tv_usec = 1000000;
  EXPECT_EQ(r.update_rusage(bad), Rusage::kInvalidData);
  struct rusage ok {};
  ok.ru_utime.tv_sec = 2;
  ok.ru_utime.tv_usec = 5;
  ok.ru_maxrss = 300;
  ok.ru_minflt = 7;
  EXPECT_EQ(r.update_rusage(ok), 0);
  Rusage other;
  // A smaller peak than the 300 already in r: accumulating must keep 300, where adding would give
  // 400.
  ok.ru_maxrss = 100;
  other.update_rusage(ok);
  r.accumulate(other);
  // Each record holds 2 s and 5 us, which is 2000005 us, so the sum is 4000010. Page faults add up
  // likewise, 7 + 7 = 14.
  EXPECT_EQ(r.usage().utime_usec, 2 * 2000005);
  EXPECT_EQ(r.usage().minflt, 14);
  EXPECT_EQ(r.usage().maxrss, 300) << "the peak is a maximum";
}

}  // namespace

TEST(StepVars, GlobusSettingsTravelInOrder) {
  auto* v = new StepVars;
  v->get_ref("test");
  // Nothing has been set yet, so rare() answers from the shared defaults; setRare() on the next
  // line makes this step's own record.
  EXPECT_TRUE(v->rare().globusSettings.empty());
  v->setRare().globusSettings = {string("GLOBUS_NOTIFY_USER=YES"), string("GLOBUS_LOG=/var/log/g.log")};
  StepVars* back = model_test::roundTrip(*v, 0x22000000);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->rare().globusSettings.size(), 2u);
  EXPECT_EQ(back->rare().globusSettings[0], string("GLOBUS_NOTIFY_USER=YES"));
  EXPECT_EQ(back->rare().globusSettings[1], string("GLOBUS_LOG=/var/log/g.log"));
  back->rel_ref("test");
  v->rel_ref("test");
}

// The members held out of line (the shared texts, the limits made on first write) in each
// state a step's variables may leave them: the bytes sent and stored are those of the inline
// members they replaced, a fresh-looking member travels as a fresh record's and is held by
// nothing after the decode, and a set one comes back as set.
TEST(StepVars, OutOfLineMembersTravelAsInlineOnesInEveryState) {
  // SET_EMPTY writes only the empty value, while RESET writes a real value first and then the
  // empty one. Both must end up looking like UNSET on the wire.
  enum State { UNSET, SET, SET_EMPTY, RESET };
  // The std::function members hide the member's type, so texts and the differently typed limit
  // slots fit in one table.
  struct Member {
    const char* name;
    std::function<void(StepVars&, bool)> write;  // true: a value; false: the empty one
    std::function<bool(const StepVars&)> holds;  // whether anything is held
    std::function<bool(const StepVars&)> isSet;  // whether it reads as the written value
  };
  const auto text = [](const char* name, SharedText StepVars::*m) {
    return Member{name, [m](StepVars& v, bool set) { v.*m = set ? "/a/text/longer/than/twenty/characters" : ""; },
                  [m](const StepVars& v) { return !(v.*m).empty(); },
                  [m](const StepVars& v) { return v.*m == "/a/text/longer/than/twenty/characters"; }};
  };
  // Takes auto because each limit kind gives its slot a different type. Hard 600 and soft 300
  // differ so that a swap of the two would be noticed.
  const auto limit = [](const char* name, auto StepVars::*m) {
    return Member{name,
                  [m](StepVars& v, bool set) {
                    (v.*m).setHard(set ? 600 : QvLimit::NOT_SET);
                    (v.*m).setSoft(set ? 300 : QvLimit::NOT_SET);
                  },
                  [m](const StepVars& v) { return (v.*m).holdsLimit(); },
                  [m](const StepVars& v) { return (v.*m).hard() == 600 && (v.*m).soft() == 300; }};
  };
  const Member members[] = {
      text("account", &StepVars::account),
      text("ckptDir", &StepVars::ckptDir),
      text("ckptFile", &StepVars::ckptFile),
      text("jobClass", &StepVars::jobClass),
      text("comment", &StepVars::comment),
      text("errorFile", &StepVars::errorFile),
      text("initialDir", &StepVars::initialDir),
      text("shell", &StepVars::shell),
      text("group", &StepVars::group),
      text("inputFile", &StepVars::inputFile),
      text("notifyUser", &StepVars::notifyUser),
      text("outputFile", &StepVars::outputFile),
      text("tracker", &StepVars::tracker),
      text("rset", &StepVars::rset),
      limit("coreLimit", &StepVars::coreLimit),
      limit("cpuLimit", &StepVars::cpuLimit),
      limit("dataLimit", &StepVars::dataLimit),
      limit("fileLimit", &StepVars::fileLimit),
      limit("rssLimit", &StepVars::rssLimit),
      limit("stackLimit", &StepVars::stackLimit),
      limit("ckptTimeLimit", &StepVars::ckptTimeLimit),
      limit("stepCpuLimit", &StepVars::stepCpuLimit),
      limit("wallClockLimit", &StepVars::wallClockLimit),
      limit("wallClockLimit2", &StepVars::wallClockLimit2),
  };
  const unsigned kStore = 0x26000000, kDispatch = 0x22000000;
  for (unsigned word : {kStore, kDispatch}) {
    auto* fresh = new StepVars;
    fresh->get_ref("test");
    // The baseline is taken anew for each route word, as bytes are only comparable within one
    // form.
    const std::string freshBytes = model_test::encodedBytes(*fresh, word);
    ASSERT_FALSE(freshBytes.empty());
    for (const Member& m : members) {
      for (State state : {UNSET, SET, SET_EMPTY, RESET}) {
        SCOPED_TRACE(std::string(m.name) + " state " + std::to_string(state) + " word " + std::to_string(word));
        auto* v = new StepVars;
        v->get_ref("test");
        if (state == SET || state == RESET) m.write(*v, true);
        if (state == SET_EMPTY || state == RESET) m.write(*v, false);
        // Before the trip, holding is checked only for UNSET and SET. What a member still holds
        // after an empty write is left open; the decoded copy is where it must hold nothing.
        if (state == UNSET || state == SET) {
          EXPECT_EQ(m.holds(*v), state == SET);
        }
        const std::string bytes = model_test::encodedBytes(*v, word);
        ASSERT_FALSE(bytes.empty());
        if (state == SET) {
          // Different bytes prove that this route word carries the member at all.
          EXPECT_NE(bytes, freshBytes);
        } else {
          EXPECT_EQ(bytes, freshBytes);
        }
        StepVars* back = model_test::roundTrip(*v, word);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(m.isSet(*back), state == SET);
        EXPECT_EQ(m.holds(*back), state == SET) << "a fresh-looking member is given up after the decode";
        // Encoding the decoded copy must reproduce the same bytes, so a record can be passed on
        // repeatedly without drifting.
        EXPECT_EQ(model_test::encodedBytes(*back, word), bytes);
        back->rel_ref("test");
        v->rel_ref("test");
      }
    }
    // A decode leaves a record that sets nothing holding no limit at all.
    StepVars* back = model_test::roundTrip(*fresh, word);
    ASSERT_NE(back, nullptr);
    for (const Member& m : members) EXPECT_FALSE(m.holds(*back)) << m.name;
    back->rel_ref("test");
    fresh->rel_ref("test");
  }
}

TEST(StepVars, ReadingALimitMakesNothingAndWritingOneMakesOnlyIt) {
  StepVars v;
  // Reading through a const reference picks the const forms of the slot; a non-const access may
  // make the limit.
  const StepVars& c = v;
  EXPECT_EQ(c.cpuLimit.hard(), QvLimit::NOT_SET);
  EXPECT_EQ(c.cpuLimit.kind(), QvLimit::CPU);
  EXPECT_STREQ(c.wallClockLimit.name(), QvLimit(QvLimit::WALL_CLOCK).name());
  const QvLimit& view = c.stackLimit;
  EXPECT_EQ(view.kind(), QvLimit::STACK);
  const QvLimit* address = &c.rssLimit;
  EXPECT_EQ(address->kind(), QvLimit::RSS);
  v.dataLimit.setHard(QvLimit::NOT_SET);  // setting "not set" makes nothing
  EXPECT_FALSE(v.cpuLimit.holdsLimit() || v.stackLimit.holdsLimit() || v.rssLimit.holdsLimit() ||
               v.dataLimit.holdsLimit() || v.wallClockLimit.holdsLimit());
  v.cpuLimit.setSoft(30);
  EXPECT_TRUE(v.cpuLimit.holdsLimit());
  EXPECT_EQ(v.cpuLimit.soft(), 30);
  EXPECT_EQ(v.cpuLimit.hard(), QvLimit::NOT_SET);
  // Has to be checked before the reference below is taken, because taking it makes this limit.
  EXPECT_FALSE(v.fileLimit.holdsLimit());
  // A reference to write through makes the limit, and what is written stays.
  QvLimit& l = v.fileLimit;
  l.setHard(1024);
  EXPECT_EQ(v.fileLimit.hard(), 1024);
}
