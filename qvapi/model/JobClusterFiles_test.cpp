// A job's cluster input and output files: the two ClusterFile lists through the job queue
// store and the transaction routes, a record stored before the lists existed, and the
// resolution of remote names for the job's local user on the receiving cluster.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qvapi/base/RouteWord.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

constexpr unsigned kStore = 0x26000000u;
constexpr unsigned kDispatch = 0x22000000u;

ClusterFile* file(const char* local, const char* remote, const char* resolved = "") {
  auto* f = new ClusterFile;
  f->localFile = local;
  f->unresolvedRemote = remote;
  f->resolvedRemote = resolved;
  return f;
}

Job* jobWithFiles() {
  auto* job = new Job;
  job->get_ref("test");
  job->setScheddHost("e1");
  job->setNumber(1);
  job->clusterInputFiles.append(file("/x/east/in.txt", "$(home)/in.txt", "/home/qvtest/in.txt"));
  job->clusterInputFiles.append(file("/x/east/in2.txt", "/x/west/in2.txt"));
  job->clusterOutputFiles.append(file("/x/east/out.txt", "/x/west/out.txt"));
  return job;
}

std::vector<std::string> names(RefList<ClusterFile>& l) {
  std::vector<std::string> out;
  for (int i = 0; i < l.count(); i++) {
    ClusterFile* f = l.at(i);
    out.push_back(std::string(f->localFile.c_str()) + "|" + f->unresolvedRemote.c_str() + "|" +
                  f->resolvedRemote.c_str());
  }
  return out;
}

// Both lists keep their order and every name in the store, as on the wire between schedds.
TEST(JobClusterFiles, ListsSurviveTheStoreAndTheTransactionRoute) {
  Job* job = jobWithFiles();
  const std::vector<std::string> in = {"/x/east/in.txt|$(home)/in.txt|/home/qvtest/in.txt",
                                       "/x/east/in2.txt|/x/west/in2.txt|"};
  const std::vector<std::string> out = {"/x/east/out.txt|/x/west/out.txt|"};
  ASSERT_EQ(names(job->clusterInputFiles), in);
  for (unsigned word : {kStore, kDispatch}) {
    SCOPED_TRACE(word);
    Job* back = model_test::roundTrip(*job, word);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(names(back->clusterInputFiles), in);
    EXPECT_EQ(names(back->clusterOutputFiles), out);
    EXPECT_TRUE(back->hasClusterFiles());
    back->rel_ref("roundTrip");
  }
  job->rel_ref("test");
}

// Only a list with files is sent: a job without cluster files is encoded as it was before the
// job had the lists (22018 and 22019 are the lists' attribute numbers).
TEST(JobClusterFiles, EmptyListsAreNotSent) {
  Job* job = jobWithFiles();
  auto* plain = new Job;
  plain->get_ref("test");
  for (unsigned word : {kStore, kDispatch}) {
    SCOPED_TRACE(word);
    const std::string a = model_test::encodedBytes(*job, word), b = model_test::encodedBytes(*plain, word);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string with = element_test::hex(a.data(), static_cast<int>(a.size()));
    const std::string without = element_test::hex(b.data(), static_cast<int>(b.size()));
    EXPECT_NE(with.find("00005602"), std::string::npos) << with;
    EXPECT_NE(with.find("00005603"), std::string::npos) << with;
    EXPECT_EQ(without.find("00005602"), std::string::npos) << without;
    EXPECT_EQ(without.find("00005603"), std::string::npos) << without;
  }
  plain->rel_ref("test");
  job->rel_ref("test");
}

// A job queue record written before the job carried cluster file lists still loads, with
// none and no leftover texts.
TEST(JobClusterFiles, AStoredRecordFromBeforeTheListsLoadsWithoutClusterFiles) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/qvapi/model/testdata/gridframe_job_before_allocation.hex");
  std::string line, hex;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') hex += line;
  std::vector<char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  ASSERT_GT(bytes.size(), 100u);
  MemoryStream s(bytes.data(), static_cast<int>(bytes.size()));
  ElementPtr e = Element::route_decode(s);
  Job* job = element_cast<Job>(e).release();
  ASSERT_NE(job, nullptr);
  job->get_ref("test");
  EXPECT_EQ(job->stepList().size(), 1);
  EXPECT_FALSE(job->hasClusterFiles());
  EXPECT_TRUE(job->legacyClusterFiles().empty());

  // Given files, it stores them from then on.
  job->clusterOutputFiles.append(file("/a/out", "/b/out"));
  Job* again = model_test::roundTrip(*job, kStore);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(names(again->clusterOutputFiles), std::vector<std::string>{"/a/out|/b/out|"});
  again->rel_ref("roundTrip");
  job->rel_ref("test");
}

// "$(home)" and "$(user)" are the job's local user's; a resolved name that is still not
// absolute fails the whole job and is the one named, while the others are still resolved.
TEST(JobClusterFiles, RemoteNamesResolveForTheLocalUser) {
  struct Case {
    const char* name;
    const char* remote;
    const char* home;  // null: the user has no home here
    int rc;
    const char* resolved;
  };
  const Case cases[] = {
      {"home", "$(home)/in.txt", "/home/ann", 0, "/home/ann/in.txt"},
      {"user, twice", "/scratch/$(user)/$(user).out", "/home/ann", 0, "/scratch/ann/ann.out"},
      {"plain full name", "/x/west/in.txt", "/home/ann", 0, "/x/west/in.txt"},
      {"relative after expansion", "data/$(user)", "/home/ann", -1, "data/ann"},
      {"home unknown", "$(home)/in.txt", nullptr, -1, "$(home)/in.txt"},
      {"empty home", "$(home)in.txt", "", -1, "in.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* job = new Job;
    job->get_ref("test");
    job->clusterOutputFiles.append(file("/e/out", "/w/out"));
    job->clusterInputFiles.append(file("/e/in", c.remote));
    string bad;
    EXPECT_EQ(job->resolveRemoteClusterFiles("ann", c.home, &bad), c.rc);
    EXPECT_STREQ(job->clusterInputFiles.at(0)->resolvedRemote.c_str(), c.resolved);
    EXPECT_STREQ(job->clusterOutputFiles.at(0)->resolvedRemote.c_str(), "/w/out");
    EXPECT_STREQ(bad.c_str(), c.rc == 0 ? "" : c.resolved);
    job->rel_ref("test");
  }
}

// Without arguments the owner comes from the job's credential and the home from this
// machine's password database; without a credential "$(home)" stays and fails.
TEST(JobClusterFiles, TheOwnersHomeComesFromThePasswordDatabase) {
  for (bool withOwner : {true, false}) {
    SCOPED_TRACE(withOwner);
    auto* job = new Job;
    job->get_ref("test");
    job->clusterInputFiles.append(file("/e/in", "$(home)/$(user).in"));
    if (withOwner) {
      auto* c = new Credential;
      c->userName = "root";
      job->setCredential(c);
    }
    string bad;
    EXPECT_EQ(job->resolveRemoteClusterFiles(&bad), withOwner ? 0 : -1);
    EXPECT_STREQ(job->clusterInputFiles.at(0)->resolvedRemote.c_str(),
                 withOwner ? "/root/root.in" : "$(home)/$(user).in");
    job->rel_ref("test");
  }
}

}  // namespace
