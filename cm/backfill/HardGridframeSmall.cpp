// Small Gridframe partitions: Hard::schedule_gridframe_by_small finds one node card (32
// compute nodes) or one quarter (128) inside one BP for a step and builds the candidate
// partition. The search packs small partitions together: BPs and quarters that already run
// small partitions come first, so that empty BPs stay whole for large partitions.
//
// Runs inside Hard::schedule_gridframe, which holds "gf_machine.lock" and
// "gf_part_manager.lock" for writing.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfQuarter.h"
#include "lib/ResourceAmount.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"

namespace {

constexpr const char* kSmallSignature = "int Hard::schedule_gridframe_by_small(cmStep*, int, Accumulator*)";

const char* quarterText(int q) { return enum_to_string(static_cast<gf_quarter_t>(q)); }
const char* cardStateText(int s) { return enum_to_string(static_cast<gf_node_card_state_t>(s)); }
const char* bpStateText(int s) { return enum_to_string(static_cast<gf_bp_state_t>(s)); }

// One search: the step, the size, the connection the partition gets, and whether a component
// in use counts as set aside for the top dog (decided once, at the start of the call).
struct SmallSearch {
  Hard& hard;
  cmStep* step;
  int size;
  int connection;
  bool topDogWindow;
  cmGfPartition* best = nullptr;
  bool done = false;  // a candidate comparison ended the search

  // A reason added once to the cycle's reasons and traced.
  void reason(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    hard.cycle().addReason(string(buf));
    dprintfx(D_FULLDEBUG, "GF: schedule_gridframe_by_small: %s", buf);
  }
  // "set aside for top-dog" for a component free now and booked only in the top dog's space.
  const char* inUseText(const UseCount& c) const {
    return topDogWindow && c.valueAt(0) == 0 ? "set aside for top-dog" : "busy";
  }

  std::vector<cmGfBP*> candidateBPs();
  void tryNodeCards(cmGfBP* bp);
  void tryQuarters(cmGfBP* bp);
  void candidate(cmGfBP* bp, const std::vector<cmGfNodeCard*>& cards);
};

// The BPs a small partition may go on, those running the most small partitions first.
std::vector<cmGfBP*> SmallSearch::candidateBPs() {
  cmGfMachine* m = hard.gridframe().machine;
  std::vector<cmGfBP*> out;
  std::vector<int> values;
  for (int i = 0; m->bps != nullptr && i < m->bpCount(); ++i) {
    cmGfBP* bp = m->bps[i];
    if (bp == nullptr) continue;
    if (bp->onDrainList) {
      reason("BP \"%s\" is on drain list.\n", bp->id.c_str());
      continue;
    }
    if (bp->exclusive.virt() != 0) {
      reason("BP \"%s\" is %s.\n", bp->id.c_str(), inUseText(bp->exclusive));
      continue;
    }
    const int v = bp->stepsRunning.virt();
    size_t at = out.size();
    if (v > 0)
      for (size_t k = 0; k < out.size(); ++k)
        if (values[k] < v) {
          at = k;
          break;
        }
    out.insert(out.begin() + at, bp);
    values.insert(values.begin() + at, v);
  }
  return out;
}

// Size 32: the quarters running the most small partitions first, each node card in turn.
void SmallSearch::tryNodeCards(cmGfBP* bp) {
  int order[cmGfBP::kQuarters] = {0, 1, 2, 3};
  std::stable_sort(order, order + cmGfBP::kQuarters, [bp](int a, int b) {
    return bp->quarters[a].stepsRunning.virt() > bp->quarters[b].stepsRunning.virt();
  });
  for (int q : order) {
    for (cmGfNodeCard* nc : bp->quarters[q].nodeCards) {
      const char* id = nc->id.c_str();
      if (nc->state != GF_NODE_CARD_UP) {
        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", id, quarterText(q),
               bp->id.c_str(), cardStateText(nc->state));
      } else if (nc->ioNodes == 0) {
        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", id, quarterText(q), bp->id.c_str());
      } else if (nc->exclusive.virt() != 0) {
        reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", id, quarterText(q), bp->id.c_str(),
               inUseText(nc->exclusive));
      } else {
        dprintfx(D_NEGOTIATE,
                 "GF: schedule_gridframe_by_small: NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is available!\n", id,
                 quarterText(q), bp->id.c_str());
        candidate(bp, {nc});
        if (done) return;
      }
    }
  }
}

// Size 128: each quarter in quarter order, whole.
void SmallSearch::tryQuarters(cmGfBP* bp) {
  for (int q = 0; q < cmGfBP::kQuarters && !done; ++q) {
    cmGfQuarter& quarter = bp->quarters[q];
    const cmGfNodeCard* down = nullptr;
    int ioNodes = 0;
    for (const cmGfNodeCard* nc : quarter.nodeCards) {
      if (nc->state != GF_NODE_CARD_UP && down == nullptr) down = nc;
      ioNodes += nc->ioNodes;
    }
    if (down != nullptr) {
      reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", down->id.c_str(),
             quarterText(q), bp->id.c_str(), cardStateText(down->state));
    } else if (ioNodes <= 0) {
      reason("Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n", quarterText(q),
             bp->id.c_str());
    } else if (quarter.stepsRunning.virt() != 0) {
      reason("Quarter \"%s\" of BP \"%s\" is %s.\n", quarterText(q), bp->id.c_str(), inUseText(quarter.stepsRunning));
    } else {
      dprintfx(D_NEGOTIATE, "GF: schedule_gridframe_by_small: Quarter \"%s\" of BP \"%s\" is available!\n",
               quarterText(q), bp->id.c_str());
      candidate(bp, quarter.nodeCards);
    }
  }
}

// A candidate of the BP and its node cards, compared with the best so far.
void SmallSearch::candidate(cmGfBP* bp, const std::vector<cmGfNodeCard*>& cards) {
  cmGfPartition* p = new cmGfPartition(hard.gridframe().machine);
  p->get_ref("schedule_gridframe_by_small");
  p->id = "";
  p->connection = connection;
  p->bps.push_back(bp);
  p->bpIds.push_back(bp->id);
  for (cmGfNodeCard* nc : cards) {
    p->nodeCards.push_back(nc);
    p->nodeCardIds.push_back(nc->id);
  }
  p->shape = Size3D{0, 0, 0};
  p->size = size;
  // Marked small before its weights are taken: a large partition's weights count every node
  // card of its BPs, and every candidate of one BP would weigh the same.
  p->smallPartition = 1;
  if (hard.gridframe().reuse) p->compute_reuse_weight_vector();
  done = hard.evaluate_and_compare_gridframe_solutions(p, best, "schedule_gridframe_by_small");
}

}  // namespace

int Hard::schedule_gridframe_by_small(cmStep* step, int size, Accumulator* acc) {
  if (size != 32 && size != 128) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: invoked with size = %d; valid sizes are 32 or 128 only\n", kSmallSignature,
             size);
    return -1;
  }
  const int requested = step->stepVars().gfConnection;
  const ResourceAmountTime& rt = ResourceAmountTime::get();
  SmallSearch s{*this, step, size, requested == GF_PREFER_TORUS ? static_cast<int>(GF_MESH) : requested,
                rt.currentVirtualSpace == 0 && rt.lastInterferingVirtualSpace > 0};
  if (requested == GF_TORUS) {
    s.reason("gf_connection=TORUS not supported for small partitions.\n");
    return -1;
  }
  const std::vector<cmGfBP*> bps = s.candidateBPs();
  if (bps.empty()) {
    dprintfx(D_NEGOTIATE, "GF: schedule_gridframe_by_small: all BPs are busy/drained; no solution for step %s\n",
             step->id().c_str());
    s.reason("All BPs are busy and/or drained.\n");
    return -1;
  }
  for (cmGfBP* bp : bps) {
    if (dprintf_flag_is_set(D_FULLDEBUG))
      dprintfx(D_FULLDEBUG,
               "GF: schedule_gridframe_by_small: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, Q4=%d\n",
               bp->id.c_str(), bp->quarters[0].stepsRunning.virt(), bp->quarters[1].stepsRunning.virt(),
               bp->quarters[2].stepsRunning.virt(), bp->quarters[3].stepsRunning.virt());
    if (bp->state != GF_BP_UP) {
      dprintfx(D_FULLDEBUG, "GF: schedule_gridframe_by_small: BP \"%s\" is not UP (state=\"%s\")\n", bp->id.c_str(),
               bpStateText(bp->state));
      s.reason("BP \"%s\" is not UP (state = %s).\n", bp->id.c_str(), bpStateText(bp->state));
      continue;
    }
    if (size == 32)
      s.tryNodeCards(bp);
    else
      s.tryQuarters(bp);
    if (s.done) break;
  }
  if (s.best == nullptr) return -1;
  s.best->connection = s.connection;
  s.best->nodeMode = step->stepVars().gfNodeMode;
  s.best->smallPartition = 1;
  s.best->setDefaultParameters();
  putGfPartition(acc, s.best);
  s.best->rel_ref("schedule_gridframe_by_small");
  return 0;
}
