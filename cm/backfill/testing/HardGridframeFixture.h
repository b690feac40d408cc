// Test support for the Gridframe placement of the backfill scheduler: a machine read from the
// bridge stand-in as a cycle reads it (the machine, the partitions, the bridge jobs, the
// partitions in use booked for real), a scheduler whose Gridframe resources point at it, steps
// that ask for a partition by name, size or shape, and the placement's partition slot.
//
// Thread safety: test-only, single-threaded.
#ifndef QV_CM_BACKFILL_TESTING_HARDGRIDFRAMEFIXTURE_H
#define QV_CM_BACKFILL_TESTING_HARDGRIDFRAMEFIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/core/Allocation.h"
#include "cm/core/CmJob.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfManager.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfPartitionManager.h"
#include "cm/gridframe/testing/GfTestBridge.h"
#include "lib/ResourceAmount.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/GfEnums.h"

namespace gf_place_test {

constexpr uint64_t kAllGf = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// What a step asks for.
struct Ask {
  int size = 0;
  Size3D shape{};
  int connection = GF_MESH;
  bool rotate = true;
  const char* partition = "";
  const char* owner = "bob";
};

class HardGridframeTest : public gf_test::GfBridgeTest {
 protected:
  void SetUp() override {
    gf_test::GfBridgeTest::SetUp();
    ResourceAmountTime::reset();
    ResourceAmountTime::get().numberVirtualSpaces = 2;
  }
  void TearDown() override {
    Hard::putGfPartition(&acc_, nullptr);
    for (cmJob* j : jobs_) j->rel_ref("test");
    jobs_.clear();
    ResourceAmountTime::reset();
    gf_test::GfBridgeTest::TearDown();
  }

  // Writes the description and reads it as a cycle does; the scheduler's Gridframe resources
  // then point at the machine and the partition manager, enabled and active, reuse off, and
  // the cycle's loads count as done.
  void load(const std::string& description) {
    describe(description);
    Hard::putGfPartition(&acc_, nullptr);
    m_.wipeResources();  // each description read afresh, components and all
    ASSERT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), 0);
    ASSERT_EQ(mgr_.cleanPartitionData(&m_), 0);
    {
      GfWriteHold hold(pm_.lock, cmGfPartitionManager::kLockName, "test");
      ASSERT_EQ(pm_.loadPartitions(), 0);
    }
    {
      GfWriteHold hold(mgr_.lock, cmGfManager::kLockName, "test");
      ASSERT_EQ(mgr_.loadJobs(), 0);
    }
    {
      GfReadHold hold(mgr_.lock, cmGfManager::kLockName, "test");
      GfReadHold parts(pm_.lock, cmGfPartitionManager::kLockName, "test");
      ASSERT_EQ(mgr_.setupPartitionData(&pm_), 0);
    }
    Hard::GridframeResources& gf = hard_.gridframe();
    gf.machine = &m_;
    gf.partitions = &pm_;
    gf.enabled = true;
    gf.active = true;
    gf.reuse = false;
    gf.minimumSize = 32;
    hard_.gridframeCycle().loaded = true;  // as a cycle whose loads all succeeded
  }

  // A step "h1.<n>.0" of a job of its own, owned by ask.owner, asking as ask says.
  cmStep* step(const Ask& ask) {
    auto* job = new cmJob();
    job->get_ref("test");
    jobs_.push_back(job);
    job->setScheddHost("h1");
    job->setNumber(static_cast<int>(jobs_.size()));
    auto* cred = new Credential();
    cred->userName = ask.owner;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setName("0");
    job->addStep(s);
    StepVars& v = s->stepVars();
    v.gfSize = ask.size;
    v.gfShape = ask.shape;
    v.gfConnection = ask.connection;
    if (ask.rotate)
      v.flags |= StepVars::GF_ROTATE;
    else
      v.flags &= ~StepVars::GF_ROTATE;
    v.setRareText(&StepVars::Rare::gfPartition, ask.partition);
    return s;
  }

  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const string& r : hard_.cycle().reasons()) out.push_back(r.c_str());
    return out;
  }
  bool hasReason(const std::string& text) {
    for (const std::string& r : reasons())
      if (r == text) return true;
    return false;
  }
  cmGfPartition* placed() const { return Hard::gfPartitionOf(&acc_); }
  static std::string joined(const std::vector<string>& v) {
    std::string out;
    for (const string& s : v) out += (out.empty() ? "" : ",") + std::string(s.c_str());
    return out;
  }

  cmGfBP* bp(const char* id) { return *m_.bpsByName.find(id); }
  cmGfNodeCard* card(const char* b, const char* n) { return *bp(b)->nodeCardsByName.find(n); }

  cmGfMachine m_;
  cmGfManager mgr_;
  cmGfPartitionManager pm_{&m_};
  Hard hard_;
  std::vector<cmJob*> jobs_;
  Accumulator acc_{1};
};

}  // namespace gf_place_test

#endif
