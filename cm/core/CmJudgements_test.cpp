// A verdict kept for a statement text gives every step what judging it alone would: the same
// cluster negotiated with the keeping on and off places the same steps on the same machines
// in the same order and logs the same judgement lines.
#include "cm/core/CmJudgements.h"

#include <map>
#include <string>
#include <vector>

#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"

namespace {

class CmJudgements : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return flags_; }
  std::string extraConfig() const override { return "NEGOTIATOR_RESCAN_QUEUE_INTERVAL = 30\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2) big(1)\n"
           "hostC: type = machine\n  class = No_Class(2) big(1)\n"
           "hostD: type = machine\n  class = No_Class(1)\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
    cm_judge::TEST_judgeEachPair(false);
  }

  struct Kind {
    const char* requirements;
    const char* cls;
    int age;  // seconds before now that the job was queued (its QDate)
  };
  // What a run leaves: each step's state and machines, and the cycle's judgement lines.
  struct Outcome {
    std::map<int, std::string> steps;
    std::vector<std::string> lines;
    int kept = 0;
  };

  Outcome run() {
    upMachine("hostA", 0);
    for (const char* name : {"hostB", "hostC", "hostD"}) {
      reportIdleStartd(name, 4);
      machine(name)->set_disk(1 << 20);
    }
    // Texts that only the machine decides, texts that ask the step (its QDate: the newer
    // steps, last in the queue, meet it), one that no record knows, and one whose machine
    // side decides on one machine only. None fits every machine, so a walk passes over
    // refused steps of a text before it reaches one of the same text that fits.
    const Kind kinds[] = {
        {"Machine == \"hostC\"", nullptr, 100},
        {"Machine == \"hostZ\"", nullptr, 100},
        {"QDate > -50", nullptr, 100},
        {"QDate > -50", nullptr, 10},
        {"NoSuchName == 1", nullptr, 100},
        {"(Machine == \"hostB\") || (QDate > -50)", nullptr, 100},
        {"(Machine == \"hostB\") || (QDate > -50)", nullptr, 10},
        {"Machine != \"hostB\"", "big", 100},
    };
    int number = 1;
    Outcome out;
    const int keptBefore = cm_judge::TEST_keptVerdicts();
    auto cycles = [&](int n) {
      for (int cycle = 0; cycle < n; cycle++) {
        clock_.advance(1);
        c_->negotiate_event.reset();
        c_->do_negotiations();
      }
    };
    // Three batches, each negotiated before the next arrives: the later ones find the run
    // classes scanned and flagged for rescan, so the earlier steps are bypassed.
    for (int copy = 0; copy < 3; copy++) {
      if (copy > 0) cycles(3);
      for (const Kind& k : kinds) {
        clock_.advance(1);
        step(number++, STATE_IDLE, {}, [&](cmJob* job, cmStep* s) {
          job->queueDate = now_ - k.age;
          if (k.cls != nullptr) s->stepVars().jobClass = k.cls;
          auto* n = new Node();
          n->requirements = k.requirements;
          n->minInstances = n->maxInstances = 1;
          n->initiatorCount = 1;
          s->nodes.append(n);
        });
      }
    }
    cycles(6);
    out.kept = cm_judge::TEST_keptVerdicts() - keptBefore;
    for (int i = 1; i < number; i++) {
      cmStep* s = c_->findStep(string("hostA.") + i + ".0");
      if (s == nullptr) {
        out.steps[i] = "gone";
        continue;
      }
      std::string where = std::to_string(s->state());
      for (int m = 0; m < s->run_mach_count; m++) where += std::string(" ") + s->run_mach[m]->name().c_str();
      out.steps[i] = where;
      s->rel_ref("test");
    }
    // The judgement and placement lines, without the time header (stamps and cycle times
    // differ from run to run).
    std::istringstream text(log());
    for (std::string line; std::getline(text, line);) {
      if (line.size() > 15) line = line.substr(15);
      for (const char* what : {"looking at step", "bypassed", "requirement str", "Requirements", "Start expression",
                               "assigned to step", "Looking for step", "RunClass done", "Checking class"}) {
        if (line.find(what) == std::string::npos) continue;
        const size_t stamp = line.find("run_stamp=");
        out.lines.push_back(stamp == std::string::npos ? line : line.substr(0, stamp));
        break;
      }
    }
    return out;
  }

  ManualClock clock_;
  std::string flags_ = "D_FULLDEBUG D_NEGOTIATE D_PROC";
};

TEST_F(CmJudgements, KeptVerdictsPlaceAndLogAsJudgingEachPair) {
  const Outcome kept = run();
  TearDown();
  SetUp();
  cm_judge::TEST_judgeEachPair(true);
  const Outcome each = run();

  EXPECT_GT(kept.kept, 0) << "texts only the machine decides are judged once per machine";
  EXPECT_EQ(each.kept, 0);
  EXPECT_EQ(kept.steps, each.steps);
  ASSERT_EQ(kept.lines.size(), each.lines.size());
  for (size_t i = 0; i < kept.lines.size(); i++) EXPECT_EQ(kept.lines[i], each.lines[i]) << "line " << i;
  // The run placed steps and refused others, so the comparison covers both.
  int placed = 0, waiting = 0;
  for (const auto& [number, where] : kept.steps) (where == std::to_string(STATE_IDLE) ? waiting : placed)++;
  EXPECT_GT(placed, 0);
  EXPECT_GT(waiting, 0);
}

// With the bypass trace off a rescan walks only the steps stamped since the class's scan;
// the steps it does not walk are the ones the walk would have bypassed, so the placements and
// every line outside that trace are the same as with the trace on.
TEST_F(CmJudgements, ARescanWithTheBypassTraceOffPlacesAsTheFullWalk) {
  const Outcome traced = run();
  TearDown();
  flags_ = "D_FULLDEBUG D_NEGOTIATE";
  SetUp();
  const Outcome untraced = run();
  EXPECT_EQ(traced.steps, untraced.steps);
  std::vector<std::string> shared;
  for (const std::string& line : traced.lines) {
    bool procOnly = false;
    for (const char* what : {"looking at step", "bypassed", "Requirements FALSE", "Start expression"})
      procOnly = procOnly || line.find(what) != std::string::npos;
    if (!procOnly) shared.push_back(line);
  }
  EXPECT_EQ(shared, untraced.lines);
  int bypassed = 0;
  for (const std::string& line : traced.lines) bypassed += line.find("bypassed") != std::string::npos;
  EXPECT_GT(bypassed, 0) << "the rescans passed over steps scanned before";
}

}  // namespace
