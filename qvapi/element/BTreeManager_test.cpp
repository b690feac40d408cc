/*
 * Exercises a sorted index of reference-counted records through a small record type ordered by an
 * integer key. The tests read each record's count after an operation to see who holds it: the
 * index keeps one reference per stored record, and lookups that hand a record out add one the
 * caller must release. Records start at count 0 and delete themselves when a release brings them
 * back to 0, so a test takes its own reference before it inspects a record the index has let go.
 */
#include "qvapi/element/BTreeManager.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvapi/element/Context.h"
#include "qvapi/element/ElementTestUtil.h"

using element_test::LogCapture;

namespace {

class Queued : public Context {
 public:
  explicit Queued(int k) : key(k) {}
  string id() const { return string(key); }
  int key;
};

// Only the key counts, so two different objects with equal keys are the same entry to the manager.
int byKey(void* a, void* b) { return static_cast<Queued*>(a)->key - static_cast<Queued*>(b)->key; }

using Manager = BTreeManager<Queued, Queued>;

TEST(BTreeManagerTest, EnqueueDequeueAndFindKeepReferencesStraight) {
  Manager m(&byKey);
  Queued* a = new Queued(5);
  // Keeps a alive past dequeue; without it the manager's release would reach 0 and delete a before
  // its count is read.
  a->get_ref("test");
  EXPECT_EQ(m.enqueue(a, nullptr), 1);
  EXPECT_EQ(m.enqueue(a, nullptr), 0);
  // Lives on the stack, so it serves only as a search key: a release that brought its count to 0
  // would delete it.
  Queued twin(5);
  EXPECT_EQ(m.enqueue(&twin, nullptr), 0);  // an equal key is refused
  EXPECT_EQ(a->display_ref(), 2);           // raised by one only

  Queued absent(9);
  EXPECT_EQ(m.dequeue(&absent), 0);
  EXPECT_EQ(absent.display_ref(), 0);
  EXPECT_EQ(m.find(&absent), nullptr);

  Queued* found = m.find(&twin);
  EXPECT_EQ(found, a);
  EXPECT_EQ(a->display_ref(), 3);
  found->rel_ref("test");

  EXPECT_EQ(m.dequeue(a), 1);
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(m.count(), 0);
  a->rel_ref("test");  // frees it
}

TEST(BTreeManagerTest, ScanVisitsInOrderAndLogsWithoutAFunction) {
  Manager m(&byKey);
  // No reference is taken here, so these records live only by the manager's.
  for (int k : {30, 10, 20}) m.enqueue(new Queued(k), nullptr);
  std::vector<int> seen;
  m.scan([](Queued* q, void* a, void*) { static_cast<std::vector<int>*>(a)->push_back(q->key); }, &seen, nullptr);
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));

  LogCapture log;
  m.scan(nullptr, nullptr, nullptr);
  std::vector<std::string> found;
  for (const std::string& l : log.lines()) {
    // Skips the five characters of "step ", so a line ending in "step 10\n" leaves "10\n".
    if (l.find("\t\t\tFound step ") != std::string::npos) found.push_back(l.substr(l.find("step ") + 5));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"10\n", "20\n", "30\n"}));
}

TEST(BTreeManagerTest, GetFindsOrMakesWithOneReferenceEach) {
  Manager m(&byKey);
  Queued key(4);
  Queued* made = m.get(&key, [](Queued* k) { return new Queued(k->key); });
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->display_ref(), 2);
  // This maker yields null, so a non-null result can only be the record already stored.
  Queued* again = m.get(&key, [](Queued*) -> Queued* { return nullptr; });
  EXPECT_EQ(again, made);
  EXPECT_EQ(made->display_ref(), 3);
  made->rel_ref("t");
  made->rel_ref("t");
  EXPECT_EQ(m.count(), 1);  // the manager's reference goes with the manager
}

TEST(BTreeManagerTest, PositionAndAtWalkBothWaysWithAReferenceEach) {
  Manager m(&byKey);
  std::vector<Queued*> q;
  for (int k : {40, 10, 30, 20}) {
    q.push_back(new Queued(k));
    q.back()->get_ref("test");
    m.enqueue(q.back(), nullptr);
  }
  // In order: 10, 20, 30, 40.
  struct Case {
    Queued* item;
    // q keeps insertion order 40, 10, 30, 20, so q[1] (key 10) sits at position 0.
    int position;
  } cases[] = {{q[1], 0}, {q[3], 1}, {q[2], 2}, {q[0], 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(m.position(c.item), c.position) << c.item->key;
    Queued* back = m.at(c.position, "test");
    EXPECT_EQ(back, c.item) << c.position;
    EXPECT_EQ(c.item->display_ref(), 3) << "the caller's, the manager's and at's";
    back->rel_ref("test");
  }
  // 25 would fall between 20 and 30; position must report -1, not the slot where it would go.
  Queued absent(25);
  EXPECT_EQ(m.position(&absent), -1);
  EXPECT_EQ(m.at(-1, "test"), nullptr);
  EXPECT_EQ(m.at(4, "test"), nullptr);
  for (Queued* x : q) {
    m.dequeue(x);
    x->rel_ref("test");
  }
}

TEST(BTreeManagerTest, WalkFromVisitsFromAPositionUntilTheFunctionSaysStop) {
  Manager m(&byKey);
  std::vector<Queued*> q;
  for (int k : {40, 10, 30, 20}) {
    q.push_back(new Queued(k));
    q.back()->get_ref("test");
    m.enqueue(q.back(), nullptr);
  }
  struct Case {
    int from;
    int stopAt;  // the key whose call returns false (0: none)
    std::vector<int> seen;
  } cases[] = {
      {0, 0, {10, 20, 30, 40}}, {2, 0, {30, 40}}, {1, 30, {20, 30}}, {3, 40, {40}}, {4, 0, {}}, {-1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<int> seen;
    m.walkFrom(c.from, [&](Queued* x) {
      // Recorded before the stop test, so the stopping key is seen too: from 1 with stopAt 30
      // gives 20, 30.
      seen.push_back(x->key);
      return x->key != c.stopAt;
    });
    EXPECT_EQ(seen, c.seen);
  }
  EXPECT_EQ(q[0]->display_ref(), 2) << "the walk takes no reference";
  for (Queued* x : q) {
    m.dequeue(x);
    x->rel_ref("test");
  }
}

}  // namespace

namespace {

// Records whose keys changed while they were in cannot be found by the order any more; clear
// empties the index all the same and gives every reference back.
TEST(BTreeManagerTest, ClearEmptiesTheIndexEvenAfterKeysChanged) {
  Manager m(&byKey);
  std::vector<Queued*> records;
  for (int k : {1, 2, 3}) {
    auto* q = new Queued(k);
    q->get_ref("test");
    ASSERT_EQ(m.enqueue(q, nullptr), 1);
    records.push_back(q);
  }
  // The keys now read 7, 2, -4 in stored order, so a search for 7 would look past 2 and miss it.
  records[0]->key = 7;  // now out of order
  records[2]->key = -4;
  m.clear();
  EXPECT_EQ(m.count(), 0);
  for (Queued* q : records) {
    EXPECT_EQ(q->display_ref(), 1);
    q->rel_ref("test");
  }
  m.clear();  // empty: nothing to do
  EXPECT_EQ(m.count(), 0);
}

}  // namespace
