#include "starter/StatusMgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "qvapi/files/StatusFileStore.h"
#include "qvapi/machine/QvSwitchTable.h"

namespace {

class StatusMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_statusmgr.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = std::make_unique<StatusFileStore>(dir_.c_str(), "host.1.0");
    ASSERT_EQ(store_->file().create(), 0);
  }
  void TearDown() override {
    store_.reset();
    EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }
  // A fresh store on the same file, as a recovery starter opens it.
  std::unique_ptr<StatusFileStore> reopen() { return std::make_unique<StatusFileStore>(dir_.c_str(), "host.1.0"); }
  static QvSwitchTable table(std::vector<std::vector<int>> entries) {  // {window, logical id, network id}
    QvSwitchTable t;
    t.stepId = "host.1.0";
    for (const std::vector<int>& e : entries) {
      QvSwitchTable::Entry x;
      x.task = static_cast<int>(t.entries.size());
      x.window = e[0];
      x.logicalId = e[1];
      x.networkId = e[2];
      t.entries.push_back(x);
    }
    return t;
  }
  std::string dir_;
  std::unique_ptr<StatusFileStore> store_;
};

// What one starter recorded, a recovery starter reads back, whatever the order of the changes.
TEST_F(StatusMgrTest, ARecoveryStarterReadsBackWhatTheEarlierOneRecorded) {
  {
    StatusMgr m(&store_->file());
    m.prologProcessingStarted();
    m.uePrologProcessingStarted();
    m.kxAcctEnabled();
    m.switchTableLoaded(table({{3, 7, 1}, {4, 8, 1}, {5, 7, 1}, {6, 7, 2}}), 7, 1);
    m.rsetAllocated("host.1.0.0 host.1.0.1");
    m.runUeEpilog(false);
    EXPECT_EQ(m.adapterWindowList(7), (std::vector<int>{3, 5}));
    EXPECT_TRUE(m.adapterWindowList(8).empty());
    ASSERT_EQ(store_->file().flush(), 0);
  }
  auto again = reopen();
  StatusMgr r(&again->file());
  EXPECT_EQ(r.restore(), StatusMgr::NO_GAP);
  EXPECT_TRUE(r.epilogOwed());
  EXPECT_FALSE(r.ueEpilogOwed());
  EXPECT_TRUE(r.kxAcctOn());
  EXPECT_TRUE(r.switchTablesLoaded());
  EXPECT_EQ(r.adapterWindowList(7), (std::vector<int>{3, 5}));
  EXPECT_TRUE(r.rsetsAllocated());
  EXPECT_EQ(std::string(r.rsetList().c_str()), "host.1.0.0 host.1.0.1");
}

// A table with no entry for the adapter (another logical id, or the adapter's id on another
// network) still saves record 10 as 1, and no window; a recovery starter meets the mark
// without windows as the gap it is.
TEST_F(StatusMgrTest, ALoadOnAnAdapterWithoutEntriesMarksTablesLoadedAndRecordsNoWindow) {
  {
    StatusMgr m(&store_->file());
    m.switchTableLoaded(table({{3, 7, 1}, {4, 7, 1}}), 9, 1);
    m.switchTableLoaded(table({{5, 8, 1}}), 8, 2);
    EXPECT_TRUE(m.switchTablesLoaded());
    EXPECT_TRUE(m.adapterWindows().empty());
    ASSERT_EQ(store_->file().flush(), 0);
  }
  int loaded = -1;
  EXPECT_EQ(reopen()->file().restore(10, &loaded), 0);
  EXPECT_EQ(loaded, 1);
  auto again = reopen();
  StatusMgr r(&again->file());
  EXPECT_EQ(r.restore(), StatusMgr::NO_WINDOWS);
  EXPECT_TRUE(r.adapterWindows().empty());
  for (int lid : {7, 8, 9}) EXPECT_TRUE(r.adapterWindowList(lid).empty()) << lid;
}

// Absent records read as their defaults and the reading goes on to the later ones; a mark
// without its list is a gap.
TEST_F(StatusMgrTest, AbsentRecordsAreTheirDefaultsAndTheReadingGoesOn) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> flags;  // int records written
    bool windows;                            // record 104 written (window 9 on adapter 2)
    const char* list;                        // record 106 (nullptr absent)
    int gaps;
    bool epilog, ueEpilog, kx, loaded, allocated;
  } cases[] = {
      {"nothing written", {}, false, nullptr, StatusMgr::NO_GAP, false, false, false, false, false},
      {"only the later records", {{10, 1}, {25, 1}}, true, "s1", StatusMgr::NO_GAP, false, false, false, true, true},
      {"the epilogs without anything else",
       {{8, 1}, {9, 1}},
       false,
       nullptr,
       StatusMgr::NO_GAP,
       true,
       true,
       false,
       false,
       false},
      {"marks at 0 read nothing further",
       {{7, 0}, {10, 0}, {25, 0}},
       true,
       "s1",
       StatusMgr::NO_GAP,
       false,
       false,
       false,
       false,
       false},
      {"tables loaded without windows",
       {{10, 1}},
       false,
       nullptr,
       StatusMgr::NO_WINDOWS,
       false,
       false,
       false,
       false,
       false},
      {"sets allocated without their list",
       {{7, 1}, {25, 1}},
       false,
       nullptr,
       StatusMgr::NO_RSET_LIST,
       false,
       false,
       true,
       false,
       true},
      {"both gaps",
       {{10, 1}, {25, 1}},
       false,
       nullptr,
       StatusMgr::NO_WINDOWS | StatusMgr::NO_RSET_LIST,
       false,
       false,
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(TearDown());
    ASSERT_NO_FATAL_FAILURE(SetUp());
    StatusFile& f = store_->file();
    for (const auto& [record, value] : c.flags) ASSERT_EQ(f.save(record, &value), 0);
    if (c.windows) {
      StatusFile::_adapter_window w{9, 2};
      ASSERT_EQ(f.save(104, &w), 0);
    }
    if (c.list != nullptr) {
      const string list = c.list;
      ASSERT_EQ(f.save(106, &list), 0);
    }
    ASSERT_EQ(f.flush(), 0);
    auto again = reopen();
    StatusMgr r(&again->file());
    EXPECT_EQ(r.restore(), c.gaps);
    EXPECT_EQ(r.epilogOwed(), c.epilog);
    EXPECT_EQ(r.ueEpilogOwed(), c.ueEpilog);
    EXPECT_EQ(r.kxAcctOn(), c.kx);
    EXPECT_EQ(r.switchTablesLoaded(), c.loaded);
    EXPECT_EQ(r.adapterWindowList(2), c.loaded ? std::vector<int>{9} : std::vector<int>{});
    EXPECT_EQ(r.rsetsAllocated(), c.allocated);
    EXPECT_EQ(std::string(r.rsetList().c_str()), c.allocated && c.list ? c.list : "");
    if (c.gaps & StatusMgr::NO_WINDOWS) {
      // Tables without windows are written back as unloaded.
      ASSERT_EQ(again->file().flush(), 0);
      int loaded = -1;
      EXPECT_EQ(reopen()->file().restore(10, &loaded), 0);
      EXPECT_EQ(loaded, 0);
    }
  }
}

// The last checkpoint: a start resets the end time and return code (a reader meanwhile sees
// 0 for both), an end keeps the start time; a recovery starter reads what was saved last, next
// to the other records, and a file without them reads 0 throughout.
TEST_F(StatusMgrTest, TheLastCheckpointIsReadBackAsItWasSavedLast) {
  auto readBack = [&](std::vector<int> expected) {
    ASSERT_EQ(store_->file().flush(), 0);
    auto again = reopen();
    StatusMgr r(&again->file());
    EXPECT_EQ(r.restore(), StatusMgr::NO_GAP);
    const StatusMgr::CkptRecord& c = r.ckptRecord();
    EXPECT_EQ((std::vector<int>{c.inProgress, c.start, c.end, c.rc}), expected);
    for (int i = 0; i < 4; i++) {
      int v = -7;
      EXPECT_EQ(again->file().restore(19 + i, &v), 0);
      EXPECT_EQ(v, expected[static_cast<size_t>(i)]) << "record " << 19 + i;
    }
    EXPECT_TRUE(r.kxAcctOn()) << "the other records are read as before";
  };
  StatusMgr m(&store_->file());
  m.kxAcctEnabled();
  m.saveCkptStartData(1, 1000);
  m.saveCkptEndData(0, 1010, 3);
  ASSERT_NO_FATAL_FAILURE(readBack({0, 1000, 1010, 3}));
  m.saveCkptStartData(1, 2000);
  ASSERT_NO_FATAL_FAILURE(readBack({1, 2000, 0, 0}));
  m.saveCkptEndData(0, 2050, -1);
  ASSERT_NO_FATAL_FAILURE(readBack({0, 2000, 2050, -1}));
  const StatusMgr::CkptRecord& c = m.ckptRecord();
  EXPECT_EQ((std::vector<int>{c.inProgress, c.start, c.end, c.rc}), (std::vector<int>{0, 2000, 2050, -1}));

  // A file that never saw a checkpoint.
  ASSERT_NO_FATAL_FAILURE(TearDown());
  ASSERT_NO_FATAL_FAILURE(SetUp());
  StatusMgr(&store_->file()).kxAcctEnabled();
  ASSERT_EQ(store_->file().flush(), 0);
  auto bare = reopen();
  StatusMgr r(&bare->file());
  EXPECT_EQ(r.restore(), StatusMgr::NO_GAP);
  const StatusMgr::CkptRecord& z = r.ckptRecord();
  EXPECT_EQ((std::vector<int>{z.inProgress, z.start, z.end, z.rc}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_TRUE(r.kxAcctOn());
}

// A manager made before the step had its file keeps what it knew (the task instances, the
// marks) when the file comes, and from then on writes to it; what it kept before is not
// written back.
TEST_F(StatusMgrTest, AFileAttachedLaterKeepsWhatWasKnownAndTakesTheLaterSaves) {
  StatusMgr m(nullptr);
  m.tasks().add(0);
  m.tasks().add(1);
  m.runEpilog(true);
  m.ckptMarks().endsStep = true;
  m.attachFile(&store_->file());
  EXPECT_EQ(m.tasks().instances().size(), 2u);
  EXPECT_TRUE(m.ckptMarks().endsStep);
  EXPECT_TRUE(m.epilogOwed());
  m.kxAcctEnabled();
  ASSERT_EQ(store_->file().flush(), 0);
  auto again = reopen();
  int v = -1;
  EXPECT_EQ(again->file().restore(7, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_NE(again->file().restore(8, &v), 0) << "the epilog mark was set before there was a file";
}

// Without a status file the facts are kept and nothing fails.
TEST_F(StatusMgrTest, WithoutAFileTheFactsAreKept) {
  StatusMgr m(nullptr);
  m.prologProcessingStarted();
  m.kxAcctEnabled();
  m.switchTableLoaded(table({{1, 4, 0}}), 4, 0);
  m.rsetAllocated("a");
  EXPECT_TRUE(m.epilogOwed());
  EXPECT_TRUE(m.kxAcctOn());
  EXPECT_EQ(m.adapterWindowList(4), std::vector<int>{1});
  EXPECT_EQ(std::string(m.rsetList().c_str()), "a");
  EXPECT_EQ(m.restore(), StatusMgr::NO_GAP);
  EXPECT_FALSE(m.epilogOwed());
}

}  // namespace
