/*
 * Runs Status against an in-memory record store and over the wire encoding. The first tests make a
 * chosen record fail to save or load, then compare the returned code and what the Status still
 * holds in memory. The next packs message lists to text and unpacks them again. The last encodes
 * one status with and without a dispatch usage record, comparing sizes, bytes and decoded values.
 * The store is attached by plain pointer and outlives the Status objects using it, so one Status
 * can write records that another restores.
 */
#include "qvapi/model/Status.h"

#include <gtest/gtest.h>

#include <map>

#include "qvapi/base/RouteWord.h"
#include "qvapi/model/ModelTestUtil.h"

namespace {

// An in-memory store that can be told to fail a record.
class FakeStore : public StatusRecordStore {
 public:
  // Records are kept by number in one map per value type, so a test can erase or overwrite an
  // entry between a save and a restore.
  std::map<int, int> ints;
  std::map<int, int64_t> int64s;
  std::map<int, string> texts;
  std::map<int, rusage64> usages;
  // The default -1 matches no record number, so nothing fails until a test picks a record.
  int failSave = -1;  // this record is not written
  int failLoad = -1;  // this record cannot be read (5)

  int storeInt(int r, int v) override { return put(ints, r, v); }
  int storeInt64(int r, int64_t v) override { return put(int64s, r, v); }
  int storeText(int r, const string& v) override { return put(texts, r, v); }
  int storeUsage(int r, const rusage64& v) override { return put(usages, r, v); }
  int loadInt(int r, int* v) override { return get(ints, r, v); }
  int loadInt64(int r, int64_t* v) override { return get(int64s, r, v); }
  int loadText(int r, string* v) override { return get(texts, r, v); }
  int loadUsage(int r, rusage64* v) override { return get(usages, r, v); }

 private:
  template <class M, class V>
  int put(M& m, int r, const V& v) {
    // The refusal comes before the assignment, so a failed store leaves the earlier value in
    // place.
    if (r == failSave) return kCannotWrite;
    m[r] = v;
    return kWritten;
  }
  template <class M, class V>
  int get(M& m, int r, V* v) {
    // Checked before the lookup, so a record picked to fail reads as unreadable even when it was
    // never saved. The starter usage row of the restore test depends on this: its writer makes no
    // call that sets that usage, and a lookup first could answer kAbsent instead.
    if (r == failLoad) return 5;
    auto it = m.find(r);
    // Returns without touching *v, as the interface requires for any result but kRead.
    if (it == m.end()) return kAbsent;
    *v = it->second;
    return kRead;
  }
};

TEST(StatusRecords, EachChangeReportsWhetherItsRecordWasWritten) {
  using R = StatusRecordStore;
  Rusage usage;
  struct Case {
    const char* what;
    int record;
    // The lambdas capture nothing, so they convert to plain function pointers. The state and
    // previous rows make the same call because one state change has to report a failure of either
    // record.
    int (*change)(Status&, const Rusage&);
  } cases[] = {
      {"state", R::REC_STATE, [](Status& s, const Rusage&) { return s.state(Status::RUNNING); }},
      {"previous", R::REC_PREVIOUS_STATE, [](Status& s, const Rusage&) { return s.state(Status::RUNNING); }},
      {"exit status", R::REC_EXIT_STATUS, [](Status& s, const Rusage&) { return s.exitStatus(256); }},
      {"start time", R::REC_START_TIME, [](Status& s, const Rusage&) { return s.startTime(int64_t{1700000000}); }},
      {"message", R::REC_MESSAGES, [](Status& s, const Rusage&) { return s.setMessage("m", Status::MSG_INFO); }},
      {"pending", R::REC_PENDING_STORE, [](Status& s, const Rusage&) { return s.setPendingStore(1); }},
      {"task usage", R::REC_TASK_USAGE, [](Status& s, const Rusage& u) { return s.accumRusage(u); }},
      {"starter usage", R::REC_STARTER_USAGE, [](Status& s, const Rusage& u) { return s.setStarterRusage(u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status unattached;
    EXPECT_EQ(c.change(unattached, usage), Status::kSaved) << "no file: nothing to write";
    FakeStore store;
    Status s;
    s.setStatusFile(&store);
    EXPECT_EQ(c.change(s, usage), Status::kSaved);
    // The same change is repeated with the same value, so a setter that skipped the write when
    // nothing changed would answer kSaved and fail here.
    store.failSave = c.record;
    EXPECT_EQ(c.change(s, usage), Status::kNotWritten);
  }
  // The change itself is kept in memory even when the file missed it.
  FakeStore store;
  store.failSave = R::REC_STATE;
  Status s;
  s.setStatusFile(&store);
  EXPECT_EQ(s.state(Status::STARTING), Status::kNotWritten);
  EXPECT_EQ(s.state(), Status::STARTING);
}

TEST(StatusRecords, RestoreFailuresChangeNothing) {
  using R = StatusRecordStore;
  struct Case {
    const char* what;
    int failLoad;
    bool dropState;
    const char* messages;
    int want;
  } cases[] = {
      {"state never saved", -1, true, nullptr, Status::kStateAbsent},
      {"state unreadable", R::REC_STATE, false, nullptr, Status::kUnreadable},
      {"usage unreadable", R::REC_STARTER_USAGE, false, nullptr, Status::kUnreadable},
      {"messages unreadable", R::REC_MESSAGES, false, nullptr, Status::kUnreadable},
      {"messages garbled", -1, false, "2 9:short", Status::kUnreadable},
      {"messages without length", -1, false, "2 :x", Status::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore store;
    {
      // The writer is gone before the second Status is attached, so only the store carries its
      // values over.
      Status writer;
      writer.setStatusFile(&store);
      writer.state(Status::RUNNING);
      writer.exitStatus(9);
      writer.setMessage("saved", Status::MSG_ERROR);
    }
    if (c.dropState) store.ints.erase(R::REC_STATE);
    // In "2 9:short" the header promises 9 bytes but only 5 follow; "2 :x" has no length at all.
    if (c.messages) store.texts[R::REC_MESSAGES] = c.messages;
    store.failLoad = c.failLoad;
    Status s;
    // Set before the store is attached, so this call cannot overwrite the saved messages the row
    // is about.
    s.setMessage("mine", Status::MSG_INFO);
    s.setStatusFile(&store);
    EXPECT_EQ(s.restoreStatus(), c.want);
    // The writer saved RUNNING and 9. A restore that applied records while still reading others
    // would leave one of them behind when a different record failed.
    EXPECT_EQ(s.state(), Status::PENDING);
    EXPECT_EQ(s.exitStatus(), 0);
    ASSERT_EQ(s.messages().size(), 1u);
    EXPECT_EQ(s.messages()[0], "mine");
  }
  Status none;
  EXPECT_EQ(none.restoreStatus(), Status::kNoStatusFile);
}

TEST(StatusRecords, MessageTextsSurviveAnyByte) {
  // An empty list and a list holding one empty text must stay distinct, and a text that looks like
  // a header, "12 3:", must come back as text.
  const std::vector<std::vector<string>> lists = {
      {},
      {""},
      {"one"},
      {"The following machines failed while attempting to run the job step:\n\tm1\n\tm2\n", "12 3:not a header"},
  };
  for (const auto& texts : lists) {
    std::vector<int> levels(texts.size(), Status::MSG_ERROR);
    // The first level differs from the rest, so levels decoded in the wrong order show up in the
    // longer list.
    if (!levels.empty()) levels[0] = Status::MSG_INFO;
    const string packed = Status::encodeMessages(texts, levels);
    // Starts with stale contents to prove that decoding replaces both lists rather than appending
    // to them.
    std::vector<string> t{"old"};
    std::vector<int> l{7};
    ASSERT_TRUE(Status::decodeMessages(packed, t, l)) << packed.c_str();
    EXPECT_EQ(t, texts);
    EXPECT_EQ(l, levels);
  }
}

// The status a startd sends its schedd (JobStatus, AcctUpdate) carries the dispatch's usage
// record with its accounting events; without a record attached none arrives, and the status
// encodes exactly as before the record had a place on the wire.
TEST(StatusWire, TheDispatchUsageTravelsWithItsEventsOnlyWhenAttached) {
  constexpr unsigned kStartdToSchedd = routeWord(kOriginStartd, kOriginSchedd, tx::AcctUpdate);
  auto usage = [](int64_t utime) {
    rusage64 u{};
    u.utime_usec = utime;
    return u;
  };
  // The control: same machine, state and task usage as the status below, so any difference in
  // bytes comes from the dispatch usage record.
  Status bare("node1");
  bare.state(Status::RUNNING);
  bare.taskRusage().setUsage(usage(5));
  MemoryStream before;
  {
    RouteWordScope scope(before, kStartdToSchedd);
    Element* e = &bare;
    ASSERT_TRUE(before.route(e));
  }

  Status sent("node1");
  sent.state(Status::RUNNING);
  sent.taskRusage().setUsage(usage(5));
  auto* d = new DispatchUsage();
  // Holds the record while it is filled in and handed over.
  d->get_ref("test");
  d->stepUsage.setUsage(usage(2500000));
  d->starterUsage.setUsage(usage(30));
  const char* names[] = {"shift_end", "preempt_start", "completed"};
  for (int i = 0; i < 3; i++) {
    auto* ev = new EventUsage();
    ev->event = 1;
    ev->name = names[i];
    ev->time = 1700000000 + i;
    // Gives 1000, 2000 and 3000, so events that arrive swapped or merged are noticed.
    ev->stepUsage.setUsage(usage(1000 * (i + 1)));
    d->events.append(ev);
  }
  sent.setDispatchUsage(d);
  d->rel_ref("test");  // the status holds the record now

  MemoryStream with;
  {
    RouteWordScope scope(with, kStartdToSchedd);
    Element* e = &sent;
    ASSERT_TRUE(with.route(e));
  }
  EXPECT_GT(with.size(), before.size());

  Status* back = model_test::roundTrip(sent, kStartdToSchedd);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->state(), Status::RUNNING);
  EXPECT_EQ(back->taskRusage().usage().utime_usec, 5);
  DispatchUsage* got = back->dispatchUsage();
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got, sent.dispatchUsage()) << "the receiver decodes a record of its own";
  EXPECT_EQ(got->stepUsage.usage().utime_usec, 2500000);
  EXPECT_EQ(got->starterUsage.usage().utime_usec, 30);
  // Stops the test on a wrong count, before the loop indexes the events.
  ASSERT_EQ(got->events.count(), 3);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(got->events.at(i)->name, names[i]);
    EXPECT_EQ(got->events.at(i)->event, 1);
    EXPECT_EQ(got->events.at(i)->time, 1700000000 + i);
    EXPECT_EQ(got->events.at(i)->stepUsage.usage().utime_usec, 1000 * (i + 1));
  }
  // Drops the reference roundTrip handed over; got belongs to back and is not used after this.
  back->rel_ref("roundTrip");

  // Detached again: the same bytes as a status that never had one, and nothing decoded.
  sent.setDispatchUsage(nullptr);
  MemoryStream after;
  {
    RouteWordScope scope(after, kStartdToSchedd);
    Element* e = &sent;
    ASSERT_TRUE(after.route(e));
  }
  // Must stop the test on a mismatch, since memcmp reads before.size() bytes from both buffers.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(memcmp(after.bytes(), before.bytes(), before.size()), 0);
  Status* plain = model_test::roundTrip(bare, kStartdToSchedd);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->dispatchUsage(), nullptr);
  plain->rel_ref("roundTrip");
}

}  // namespace
