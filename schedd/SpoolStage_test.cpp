#include "schedd/SpoolStage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every file below dir, as paths relative to it.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory()) out.insert(std::filesystem::relative(it->path(), dir).string());
  return out;
}

// Where a file is made: in its key's shard under its final base name, keys spread over the
// shards, and the final name itself while there are no shards.
TEST(SpoolStage, AFileIsMadeInItsKeysShardUnderItsFinalName) {
  ScratchDir spool;
  const std::string root = spool / "arriving";
  struct Case {
    const char* what;
    int key;
    const char* final;   // below the spool
    const char* staged;  // below the spool; null: the final name itself
  } cases[] = {
      {"an executable", 7, "job000007.ickpt.0", "arriving/07/job000007.ickpt.0"},
      {"the command file of the same key", 7, "job000007.jcf", "arriving/07/job000007.jcf"},
      {"the next key, the next shard", 8, "job000008.ickpt.0", "arriving/08/job000008.ickpt.0"},
      {"keys wrap around the shards", 16 + 3, "job000019.jcf", "arriving/03/job000019.jcf"},
      {"key 0", 0, "job000000.jcf", "arriving/00/job000000.jcf"},
      {"no key", -1, "job-00001.jcf", nullptr},
      {"a name outside the spool (a reread named another)", 9, "other/job000009.jcf", nullptr},
  };
  SpoolStage unprepared;
  SpoolStage stage;
  string why;
  ASSERT_EQ(stage.prepare(string(spool.path().c_str()), &why), 0) << why.c_str();
  for (int i = 0; i < SpoolStage::kShards; i++) {
    char shard[16];
    snprintf(shard, sizeof shard, "/%02d", i);
    struct stat st {};
    ASSERT_EQ(::stat((root + shard).c_str(), &st), 0) << shard;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the spool is the daemon's own";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const string final((spool / c.final).c_str());
    EXPECT_STREQ(unprepared.path(final, c.key).c_str(), final.c_str()) << "no shards: in place";
    const std::string want = c.staged != nullptr ? spool / c.staged : spool / c.final;
    EXPECT_STREQ(stage.path(final, c.key).c_str(), want.c_str());
  }
}

// At each start the shards lose whatever a crash left half received, and only that: the
// files in the spool directory itself stay.
TEST(SpoolStage, PrepareSweepsWhatACrashLeftInTheShards) {
  ScratchDir spool;
  SpoolStage first;
  string why;
  ASSERT_EQ(first.prepare(string(spool.path().c_str()), &why), 0) << why.c_str();
  writeFile(spool / "arriving/05/job000005.ickpt.0", "half an executable");
  writeFile(spool / "arriving/05/job000005.jcf", "half a command file");
  writeFile(spool / "arriving/15/job000015.ickpt.0", "another");
  writeFile(spool / "job000004.ickpt.0", "a queued job's executable");
  LogCapture log;
  SpoolStage next;
  ASSERT_EQ(next.prepare(string(spool.path().c_str()), &why), 0) << why.c_str();
  EXPECT_EQ(filesBelow(spool.path()), std::set<std::string>{"job000004.ickpt.0"});
  EXPECT_EQ(log.count("Found a job file that was not received whole, removing file"), 3) << log.text();
  EXPECT_EQ(fileText(spool / "job000004.ickpt.0"), "a queued job's executable");
}

// A spool where the shards cannot be made: prepare says why, and files are made in place.
TEST(SpoolStage, WithoutShardsFilesAreMadeInPlace) {
  ScratchDir spool;
  writeFile(spool / "arriving", "a file where the shards' directory would go");
  SpoolStage stage;
  string why;
  EXPECT_EQ(stage.prepare(string(spool.path().c_str()), &why), -1);
  EXPECT_NE(strstr(why.c_str(), "arriving"), nullptr) << why.c_str();
  const string final((spool / "job000001.jcf").c_str());
  EXPECT_STREQ(stage.path(final, 1).c_str(), final.c_str());
}

// place() gives the file its final name, and on failure leaves neither name behind.
TEST(SpoolStage, PlaceRenamesOrRemoves) {
  ScratchDir spool;
  SpoolStage stage;
  string why;
  ASSERT_EQ(stage.prepare(string(spool.path().c_str()), &why), 0) << why.c_str();
  struct Case {
    const char* what;
    const char* finalDir;  // below the spool; "" the spool itself
    int rc;
  } cases[] = {
      {"into the spool", "", 0},
      {"into a directory that is not there", "gone/", -1},
  };
  int key = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++key;
    char base[32];
    snprintf(base, sizeof base, "job%06d.ickpt.0", key);
    const string final((spool / (std::string(c.finalDir) + base)).c_str());
    const string staged = stage.path(string((spool / base).c_str()), key);
    ASSERT_STRNE(staged.c_str(), final.c_str()) << "made in a shard";
    writeFile(staged.c_str(), "the executable");
    why = "";
    EXPECT_EQ(SpoolStage::place(staged, final, &why), c.rc);
    EXPECT_FALSE(exists(staged.c_str())) << "the staged name is gone either way";
    EXPECT_EQ(exists(final.c_str()), c.rc == 0);
    if (c.rc == 0) {
      EXPECT_EQ(fileText(final.c_str()), "the executable");
    } else {
      EXPECT_NE(strstr(why.c_str(), "cannot rename"), nullptr) << why.c_str();
    }
  }
  const string same((spool / "job000099.jcf").c_str());
  EXPECT_EQ(SpoolStage::place(same, same, &why), 0) << "in place: nothing to move";
}

}  // namespace
