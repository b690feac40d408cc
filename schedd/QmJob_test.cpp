// The schedd's job: its cluster-file flag word travels only to the job queue store, and the
// whole-job notification question.
#include "schedd/QmJob.h"

#include <gtest/gtest.h>

#include <memory>

#include "qvapi/element/Element.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/MemoryStream.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"

namespace {

// Encodes job under word and decodes it again (with the schedd's job builder installed).
QmJob* roundTrip(QmJob* job, unsigned word) {
  MemoryStream out;
  {
    RouteWordScope scope(out, word);
    Element* e = job;
    if (!out.route(e)) return nullptr;
  }
  MemoryStream in(out.bytes(), out.size());
  ElementPtr back = Element::route_decode(in);
  return element_cast<QmJob>(back).release();  // with no reference yet: the caller takes it
}

TEST(QmJob, ClusterFileFlagsTravelOnlyUnderTheStoreRouteWord) {
  QmDaemon daemon;  // installs QmJob as the job builder, as in the schedd
  struct {
    unsigned word;
    int64_t back;
  } cases[] = {{0x26000000u, 0x500000006LL}, {0u, 0}, {0x22000000u, 0}, {0x27000000u, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    auto* job = static_cast<QmJob*>(QmJob::createQmJob());
    job->get_ref("test");
    job->setScheddHost("alpha");
    job->setNumber(3);
    job->clusterFileFlags = 0x500000006LL;
    QmJob* back = roundTrip(job, c.word);
    ASSERT_NE(back, nullptr) << "decoded as the schedd's job";
    back->get_ref("test");
    EXPECT_EQ(back->id(), "alpha.3");
    EXPECT_EQ(back->clusterFileFlags, c.back);
    back->rel_ref("test");
    job->rel_ref("test");
  }
}

TEST(QmJob, NewJobFetchesZeroClusterFileFlags) {
  auto* job = static_cast<QmJob*>(QmJob::createQmJob());
  job->get_ref("test");
  Element* e = job->fetch(22022);
  ASSERT_NE(e, nullptr);
  int64_t v = -1;
  EXPECT_TRUE(e->to_int64(v));
  EXPECT_EQ(v, 0);
  e->deallocate();
  job->rel_ref("test");
}

TEST(QmJob, JobNotificationIsOneForAnyStepNotErrorOrNever) {
  struct {
    std::vector<int> notifications;
    int expected;
  } cases[] = {
      {{}, 0}, {{1}, 0}, {{3}, 0}, {{1, 3, 1}, 0}, {{0}, 1}, {{2}, 1}, {{4}, 1}, {{5}, 1}, {{1, 3, 4}, 1}, {{2, 1}, 1},
  };
  for (auto& c : cases) {
    auto* job = static_cast<QmJob*>(QmJob::createQmJob());
    job->get_ref("test");
    for (size_t i = 0; i < c.notifications.size(); i++) {
      auto* s = new Step;
      s->setNumber(static_cast<int>(i));
      s->stepVars().notification = c.notifications[i];
      job->addStep(s);
    }
    EXPECT_EQ(job->jobNotification(), c.expected) << testing::PrintToString(c.notifications);
    job->rel_ref("test");
  }
}

// A job that arrives from another cluster has its remote cluster file names resolved for its
// owner on this machine: "$(home)" from the password database, "$(user)" the owner's name.
TEST(QmJobClusterFiles, ResolvePathNamesResolvesForTheOwnerHere) {
  auto* job = static_cast<QmJob*>(QmJob::createQmJob());
  job->get_ref("test");
  auto* cred = new Credential;
  cred->userName = "root";
  job->setCredential(cred);
  auto* f = new ClusterFile;
  f->localFile = "/east/in";
  f->unresolvedRemote = "$(home)/$(user).in";
  job->clusterInputFiles.append(f);
  auto* record = new ScheddJob(job);
  record->get_ref("test");
  job->rel_ref("test");
  EXPECT_EQ(record->resolvePathNames(), 0);
  EXPECT_STREQ(f->resolvedRemote.c_str(), "/root/root.in");
  record->rel_ref("test");
}

}  // namespace
