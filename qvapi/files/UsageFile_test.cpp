/*
 * Exercises UsageFile against real files in a temporary directory: one test follows a record
 * through writing, replacing, reading and removal, the other feeds it broken files. Records are
 * reference counted, so each test takes a reference under the label "test" and gives it back at
 * the end.
 */
#include "qvapi/files/UsageFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qvapi/files/FilesTestUtil.h"
#include "qvapi/model/Usage.h"

using files_test::TempDir;

namespace {

// The result already carries one reference, which the caller must drop with rel_ref("test").
DispatchUsage* makeUsage(int dispatch) {
  auto* d = new DispatchUsage;
  d->get_ref("test");
  d->dispatchNumber = dispatch;
  struct rusage r {};
  // 12 s and 345678 microseconds read back as the single value 12345678.
  r.ru_utime.tv_sec = 12;
  r.ru_utime.tv_usec = 345678;
  r.ru_maxrss = 4096;
  d->stepUsage.update_rusage(r);
  auto* ev = new EventUsage;
  ev->name = "checkpoint";
  ev->time = 1700000000;
  d->events.append(ev);
  return d;
}

TEST(UsageFile, WriteReadReplaceAndRemove) {
  TempDir dir;
  UsageFile f(dir.path().c_str(), "sched.example.org.4.0");
  EXPECT_EQ(f.fileName(), string((dir.path() + "/job_usage.sched.example.org.4.0").c_str()));
  DispatchUsage* got = new DispatchUsage;
  got->get_ref("test");
  EXPECT_EQ(f.fileExists(), 0);
  EXPECT_EQ(f.fileRead(got), UsageFile::kAbsent);

  DispatchUsage* first = makeUsage(1);
  DispatchUsage* second = makeUsage(2);
  ASSERT_EQ(f.fileWrite(first), 0);
  ASSERT_EQ(f.fileWrite(second), 0);  // replaces, does not add
  EXPECT_EQ(f.fileExists(), 1);
  ASSERT_EQ(f.fileRead(got), UsageFile::kRead);
  EXPECT_EQ(got->dispatchNumber, 2);
  EXPECT_EQ(got->stepUsage.usage().utime_usec, 12345678);
  EXPECT_EQ(got->stepUsage.usage().maxrss, 4096);
  ASSERT_EQ(got->events.count(), 1);
  EXPECT_EQ(got->events.at(0)->name, "checkpoint");

  // Only the usage file itself is left in the directory: no temporary file stays behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);

  EXPECT_EQ(f.remove(), 0);
  EXPECT_EQ(f.fileExists(), 0);
  // Removing a file that is already gone still counts as success.
  EXPECT_EQ(f.remove(), 0);
  first->rel_ref("test");
  second->rel_ref("test");
  got->rel_ref("test");
}

TEST(UsageFile, DamagedFilesAreRefusedAndLeaveTheRecordAlone) {
  TempDir dir;
  UsageFile f(dir.path().c_str(), "s.1.0");
  DispatchUsage* d = makeUsage(3);
  ASSERT_EQ(f.fileWrite(d), 0);
  const std::string good = files_test::readFile(f.fileName().c_str());
  // Each case trips a different check: the empty file is shorter than the header, the cut one
  // disagrees with its length field, and the wrong magic fails at once. The flipped bit lies in
  // the value, so magic and length still hold and only the checksum catches it.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 3)},
      {"flipped byte", std::string(good).replace(good.size() - 5, 1, 1, char(good[good.size() - 5] ^ 1))},
      {"wrong magic", "XXXX" + good.substr(4)},
  };
  for (const Case& c : cases) {
    files_test::writeFile(f.fileName().c_str(), c.bytes);
    DispatchUsage* got = new DispatchUsage;
    got->get_ref("test");
    // A marker that no written record has (the file held 3), so any change by a refused read would
    // show.
    got->dispatchNumber = 77;
    EXPECT_EQ(f.fileRead(got), UsageFile::kDamaged) << c.what;
    EXPECT_EQ(got->dispatchNumber, 77) << c.what;
    got->rel_ref("test");
  }
  d->rel_ref("test");
}

}  // namespace
