// The Gridframe placement of the backfill scheduler: Hard::schedule_gridframe and the searches
// by partition, shape and size it chooses between, and the comparison of candidate partitions.
// Small partitions are in cm/backfill/HardGridframeSmall.cpp.
//
// Candidates built during a search hold one reference of the search's until one is put into
// the placement (whose slot takes its own) or dropped (the reference goes, which deletes it).
//
// Runs on the negotiation thread; schedule_gridframe holds "gf_machine.lock" and then
// "gf_part_manager.lock" for writing for the whole search.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/core/Allocation.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfPartitionManager.h"
#include "cm/gridframe/cmGfWiring.h"
#include "lib/ResourceAmount.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"

namespace {

// The tag passed to get_ref must be passed to the matching rel_ref. References tagged kSearchRef
// are given back through dropCandidate, and those tagged kPlacementRef are taken and given back
// only in putGfPartition.
constexpr const char* kSearchRef = "gridframe search";
constexpr const char* kPlacementRef = "gridframe placement";
constexpr const char* kScheduleSignature = "int Hard::schedule_gridframe(cmStep*, Accumulator*)";
// The largest side a shape may have (the size of the lookup tables of the wiring search).
constexpr int kMaxSide = 11;

const char* connText(int c) { return enum_to_string(static_cast<gf_connection_t>(c)); }

// A reason in printf form, added to the cycle's reasons once; the text is returned for the log.
string addReason(Hard& h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf cuts a text longer than 1023 characters. The returned text carries the newline of its
// format, so callers log it through "%s" without adding another. Passing it as an argument also
// keeps a percent sign in a partition name from being read as a conversion.
string addReason(Hard& h, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  string text(buf);
  h.cycle().addReason(text);
  return text;
}

// The pointer is taken by reference and cleared because rel_ref may delete the partition. A second
// variable holding the same address is not cleared, so code with two such variables must compare
// them before dropping one.
void dropCandidate(cmGfPartition*& p) {
  if (p != nullptr) p->rel_ref(kSearchRef);
  p = nullptr;
}

// The BP size in compute nodes: the product of the machine's three bpSize values.
int64_t bpNodes(const cmGfMachine* m) { return static_cast<int64_t>(m->bpSize.x) * m->bpSize.y * m->bpSize.z; }

}  // namespace

// The new reference is taken before the old one goes: putting the partition already in the slot
// would otherwise delete it when the slot held its last reference. A null p empties the slot.
void Hard::putGfPartition(Accumulator* acc, cmGfPartition* p) {
  if (acc == nullptr) return;
  if (p != nullptr) p->get_ref(kPlacementRef);
  if (acc->partition != nullptr) acc->partition->rel_ref(kPlacementRef);
  acc->partition = p;
}

// The result is borrowed, with no reference taken for the caller. Anyone who wants it to outlive
// the slot must call get_ref before the slot is emptied or refilled.
cmGfPartition* Hard::gfPartitionOf(const Accumulator* acc) {
  return acc == nullptr ? nullptr : static_cast<cmGfPartition*>(acc->partition);
}

// Rounds a request up to a size that can be placed: 32, 128 or whole BPs. With a minimum of 32, a
// request of 20 gives 32 and one of 100 gives 128. With BPs of 512 nodes, 1200 is first cut to
// 1024 and then raised to 1536, while 1024 stays as it is.
int64_t Hard::gfAllowedSize(int64_t requested, int64_t minimum, int64_t bpSize) {
  const int64_t effective = requested > minimum ? requested : minimum;
  if (effective <= 32) return 32;
  if (effective <= 128) return 128;
  // Keeps the division below from dividing by zero; the request then comes back unrounded.
  if (bpSize <= 0) return requested;
  int64_t allowed = bpSize * (requested / bpSize);
  if (allowed < requested) allowed += bpSize;
  return allowed;
}

// Returns true when the search can stop with best, false when it should go on. The call takes over
// the caller's search reference to cur: it either passes to best or is dropped. After a call that
// keeps cur, both variables name one partition with one reference, so the caller may drop only
// best.
bool Hard::evaluate_and_compare_gridframe_solutions(cmGfPartition*& cur, cmGfPartition*& best, const char* caller) {
  // Without reuse nothing ranks the candidates, so the first that fits wins and the order of the
  // search decides the result.
  if (!gf_.reuse) {
    if (best != cur) dropCandidate(best);
    best = cur;
    dprintfx(D_FULLDEBUG, "GF: %s: solution found!\n", caller);
    return true;
  }
  // An empty weight vector means that cur disturbs no reusable partition. No later candidate can
  // do better, so the search ends here even if an interfering one was remembered before.
  if (cur->reuse_weight_vector.empty()) {
    dprintfx(D_FULLDEBUG, "GF: %s: cur solution not interfering with reusable partitions! Will use it.\n", caller);
    if (best != cur) dropCandidate(best);
    best = cur;
    return true;
  }
  // The first interfering candidate is remembered, but false is returned so that the search goes
  // on looking for one that disturbs less.
  if (best == nullptr) {
    dprintfx(D_FULLDEBUG, "GF: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller,
             cur->reuse_weight_vector_string().c_str());
    best = cur;
    return false;
  }
  const string c = cur->reuse_weight_vector_string(), b = best->reuse_weight_vector_string();
  // The question is put to best about cur: true means cur is preferred and replaces it, false
  // means best stays and cur is dropped.
  if (!best->compare_reuse_weight_vector(cur)) {
    dprintfx(D_FULLDEBUG, "GF: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", caller, c.c_str(),
             b.c_str());
    dropCandidate(cur);
    return false;
  }
  dprintfx(D_FULLDEBUG, "GF: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller, c.c_str(),
           b.c_str());
  dropCandidate(best);
  best = cur;
  return false;
}

// Checks a partition named by the step and places it: 0 with p in the slot, or -1 with a reason
// added and the slot untouched. The search did not build p, so it holds no search reference here;
// putGfPartition takes the only one this method adds.
int Hard::schedule_gridframe_by_partition(cmStep* step, Accumulator* acc, cmGfPartition* p) {
  static const char* fn = "schedule_gridframe_by_partition";
  const char* name = p->id.c_str();
  if (p->isReusable()) {
    dprintfx(D_NEGOTIATE, "GF: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n", fn,
             step->id().c_str(), name);
    addReason(*this, "Explicitly requested reusable partition %s. Not allowed.\n", name);
    return -1;
  }
  const string owner = step->owner();
  if (!p->checkUser(owner)) {
    dprintfx(D_NEGOTIATE, "GF: %s: User \"%s\" is not allowed to use requested partition \"%s\".\n", fn, owner.c_str(),
             name);
    addReason(*this, "User not allowed to use requested partition %s.\n", name);
    return -1;
  }
  if (p->smallPartition) {
    if (p->nodeCards.empty()) {
      addReason(*this, "Requested small partition %s has no nodecards assigned.\n", name);
      return -1;
    }
    if (p->bps.size() != 1) {
      addReason(*this, "Requested small partition %s has %d BP assigned (must have 1).\n", name,
                static_cast<int>(p->bps.size()));
      return -1;
    }
  }
  // The requirements of p have to be set up before the test below, which judges the machine by
  // them.
  gf_.machine->initializeRequirementsOnResources(p);
  if (gf_.machine->test_schedule_with_requirements(step, p, false, &cycle_) != 0) {
    dprintfx(D_NEGOTIATE, "GF: %s: partition \"%s\" needs component that is not usable at the moment.\n", fn, name);
    addReason(*this, "Partition \"%s\" needs component that is not usable at the moment.\n", name);
    return -1;
  }
  if (gf_.reuse) p->compute_reuse_weight_vector();
  putGfPartition(acc, p);
  dprintfx(D_NEGOTIATE, "GF: %s: partition \"%s\" is available for step \"%s\".\n", fn, name, step->id().c_str());
  return 0;
}

// Tries the shapes in the order given, which therefore ranks them when reuse is off. With reuse
// on, a shape that interferes with reusable partitions is remembered while the later ones are
// tried.
int Hard::schedule_gridframe_by_shapes(cmStep* step, const std::vector<Size3D>& shapes, Accumulator* acc) {
  const int requested = step->stepVars().gfConnection;
  // GF_PREFER_TORUS becomes two passes, so each shape is tried as a torus before the first is
  // tried as a mesh. schedule_gridframe_by_shape accepts only the two plain connections.
  std::vector<int> passes;
  if (requested == GF_PREFER_TORUS)
    passes = {GF_TORUS, GF_MESH};
  else
    passes = {requested};
  cmGfPartition* best = nullptr;
  int result = -1;
  for (int conn : passes) {
    for (const Size3D& shape : shapes) {
      if (result != -1) break;
      if (schedule_gridframe_by_shape(step, shape, conn, acc) != 0) continue;
      // The candidate comes back through the slot, so acc must not be null here, although
      // putGfPartition itself accepts null.
      cmGfPartition* cur = gfPartitionOf(acc);
      // The search takes its own reference before the slot is emptied, because the slot may hold
      // the only one. From then on a candidate that loses the comparison can be deleted at once.
      cur->get_ref(kSearchRef);
      putGfPartition(acc, nullptr);
      if (evaluate_and_compare_gridframe_solutions(cur, best, "schedule_gridframe_by_shapes")) result = 0;
    }
    // A torus that interferes with reusable partitions still ends the search here: the preferred
    // connection counts for more than finding a mesh that disturbs nothing.
    if (best != nullptr || result != -1) break;  // the second pass only when the first found nothing
  }
  if (best != nullptr) {
    // The slot takes its reference before the search's is dropped; the other way round the
    // partition could be deleted before it is placed.
    putGfPartition(acc, best);
    dropCandidate(best);
    return 0;
  }
  dprintfx(D_NEGOTIATE, "GF: schedule_gridframe_by_shapes: no free resources available for step %s\n",
           step->id().c_str());
  return -1;
}

// Builds a partition of exactly this shape by combining one wiring per axis. With 3, 2 and 4
// wirings for the three sides, up to 24 combinations are checked. The result goes into the slot of
// acc, which is left alone when nothing fits.
int Hard::schedule_gridframe_by_shape(cmStep* step, const Size3D& shape, int connection, Accumulator* acc) {
  static const char* fn = "schedule_gridframe_by_shape";
  cmGfMachine* m = gf_.machine;
  dprintfx(D_NEGOTIATE, "GF: %s(%s, shape=%dx%dx%d, conn=%s)\n", fn, step->id().c_str(), shape.x, shape.y, shape.z,
           connText(connection));
  if (shape.x > kMaxSide || shape.y > kMaxSide || shape.z > kMaxSide) {
    dprintfx(D_NEGOTIATE, "GF: %s: shape %dx%dx%d does not fit maximal QV lookup table size %d\n", fn, shape.x, shape.y,
             shape.z, kMaxSide);
    addReason(*this, "Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", shape.x, shape.y,
              shape.z, kMaxSide);
    return -1;
  }
  // The connection is used below as an index into sizeToWirings, so a value such as
  // GF_PREFER_TORUS must have been resolved by the caller.
  if (connection != GF_MESH && connection != GF_TORUS) {
    dprintfx(D_NEGOTIATE, "GF: %s: don't know how to handle connection %s in this method\n", fn, connText(connection));
    addReason(*this, "Requested connection %s can not be handled (internal error).\n", connText(connection));
    return -1;
  }
  // This check has to come before the lookups below, which use each side less one as an index.
  const Size3D& ms = m->machineSize;
  if (!gfHasShape(shape) || shape.x > ms.x || shape.y > ms.y || shape.z > ms.z) {
    const string r = addReason(*this, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", shape.x, shape.y, shape.z,
                               ms.x, ms.y, ms.z);
    dprintfx(D_NEGOTIATE, "GF: %s: %s", fn, r.c_str());
    return -1;
  }
  if (m->sizeToWirings[connection][0] == nullptr || m->sizeToWirings[connection][1] == nullptr ||
      m->sizeToWirings[connection][2] == nullptr)
    return -1;  // a machine without its topology tables has no wirings to build from
  // The tables are indexed from zero: the wirings for a side of 4 are in entry 3.
  const std::vector<cmGfWiring>& solX = m->sizeToWirings[connection][0][shape.x - 1];
  const std::vector<cmGfWiring>& solY = m->sizeToWirings[connection][1][shape.y - 1];
  const std::vector<cmGfWiring>& solZ = m->sizeToWirings[connection][2][shape.z - 1];
  if (dprintf_flag_is_set(D_FULLDEBUG)) {
    for (size_t i = 0; i < solX.size(); ++i)
      dprintfx(D_FULLDEBUG, "GF: solX[%d]=%s\n", static_cast<int>(i), solX[i].toString().c_str());
    for (size_t i = 0; i < solY.size(); ++i)
      dprintfx(D_FULLDEBUG, "GF: solY[%d]=%s\n", static_cast<int>(i), solY[i].toString().c_str());
    for (size_t i = 0; i < solZ.size(); ++i)
      dprintfx(D_FULLDEBUG, "GF: solZ[%d]=%s\n", static_cast<int>(i), solZ[i].toString().c_str());
  }
  // The shape counts BPs, the partition's size compute nodes. A 2x2x1 shape on a machine with BPs
  // of 8x8x8 nodes gives 4 * 512 = 2048.
  const int64_t size = shape.volume() * bpNodes(m);
  cmGfPartition* best = nullptr;
  bool done = false;
  // All three loops test done, so a final solution leaves them together. The Z wiring changes
  // fastest and the X wiring slowest, which fixes which combination comes first.
  for (size_t i = 0; i < solX.size() && !done; ++i)
    for (size_t j = 0; j < solY.size() && !done; ++j)
      for (size_t k = 0; k < solZ.size() && !done; ++k) {
        // The wirings are checked before a partition is built, so a rejected combination allocates
        // nothing and leaves no reference to drop.
        if (m->check_solution(solX[i], solY[j], solZ[k], &cycle_) != 0) continue;
        cmGfPartition* cur = new cmGfPartition(m);
        cur->get_ref(kSearchRef);
        cur->setWiring(solX[i], solY[j], solZ[k]);
        cur->id = "";
        cur->connection = connection;
        cur->nodeMode = step->stepVars().gfNodeMode;
        cur->smallPartition = 0;
        cur->setDefaultParameters();
        cur->shape = shape;
        cur->size = static_cast<int>(size);
        // Must come after the wiring is set and before the comparison: an empty vector is taken
        // there as no interference and would end the search.
        if (gf_.reuse) cur->compute_reuse_weight_vector();
        done = evaluate_and_compare_gridframe_solutions(cur, best, fn);
      }
  // best may be set although done is false: the loops then ran out with only interfering
  // candidates, and the best of those is placed.
  if (best == nullptr) return -1;
  putGfPartition(acc, best);
  dropCandidate(best);
  return 0;
}

// Turns a number of compute nodes into a small partition or a list of shapes. With BPs of 512
// nodes, a request of 100 is allowed 128, less than one BP, and goes to the small search. A
// request of 600 is allowed 1024, so the shapes of 2 BPs are tried.
int Hard::schedule_gridframe_by_size(cmStep* step, Accumulator* acc) {
  static const char* fn = "schedule_gridframe_by_size";
  cmGfMachine* m = gf_.machine;
  const int64_t B = bpNodes(m);
  const int64_t requested = step->stepVars().gfSize;
  // R is only for the log and the refusal text; the size to place is worked out in A.
  const int64_t R = requested > gf_.minimumSize ? requested : gf_.minimumSize;
  const int64_t machineNodes = static_cast<int64_t>(m->bpCount()) * B;
  // Refused before any rounding: a request beyond the machine cannot be rounded into its tables.
  int64_t A = requested > machineNodes ? 0 : gfAllowedSize(requested, gf_.minimumSize, B);
  const int64_t N = B > 0 ? A / B : 0;
  // N is also 0 for a request that is too large or a BP size of zero, so these are refused before
  // N == 0 is read as a small partition. The bound on N also limits the index into sizeToShapes.
  if (requested > machineNodes || B <= 0 || N > m->bpCount()) {
    const string r =
        addReason(*this, "request more c-nodes than this machine physically contains (step req %lld, gf has %lld).\n",
                  static_cast<long long>(R), static_cast<long long>(machineNodes));
    dprintfx(D_NEGOTIATE, "GF: %s: step %s %s", fn, step->id().c_str(), r.c_str());
    return -1;
  }
  if (N == 0) {
    dprintfx(D_NEGOTIATE, "GF: %s: step = %s, size req = %lld, actual = %lld c-nodes (small partition)\n", fn,
             step->id().c_str(), static_cast<long long>(R), static_cast<long long>(A));
    return schedule_gridframe_by_small(step, static_cast<int>(A), acc);
  }
  std::vector<Size3D> shapes;
  // Without a table, or with an empty entry for N, the list of shapes stays empty and the search
  // by shapes returns -1.
  const std::vector<Size3D>* table = m->sizeToShapes == nullptr ? nullptr : &m->sizeToShapes[N];
  if (table != nullptr)
    for (const Size3D& s : *table) m->addValidRotationsOf(s, shapes, &cycle_);
  // The order matters beyond appearance: with reuse off, the first shape that fits is the one
  // placed.
  m->sortShapesByRotationPreference(shapes);
  const long long rep = table != nullptr && !table->empty() ? table->front().volume() * B : 0;
  dprintfx(D_NEGOTIATE, "GF: %s: step %s, size req=%lld, allowed=%lld, rep=%lld c-nodes\n", fn, step->id().c_str(),
           static_cast<long long>(R), static_cast<long long>(A), rep);
  return schedule_gridframe_by_shapes(step, shapes, acc);
}

namespace {

// Step 6 of the placement: by the partition the step names, by size, or by shape.
int placeByRequest(Hard& h, cmStep* step, Accumulator* acc) {
  Hard::GridframeResources& gf = h.gridframe();
  StepVars& v = step->stepVars();
  const string sid = step->id();
  const string& name = v.rare().gfPartition;
  // A step may carry more than one kind of request. The partition name takes precedence over the
  // size, and the size over the shape.
  if (name.length() > 0) {
    dprintfx(D_FULLDEBUG, "GF: Scheduling gridframe step %s by Partition = \"%s\"\n", sid.c_str(), name.c_str());
    cmGfPartition* p = gf.partitions->getPartition(name);
    // The manager can hand out an entry whose resources are not loaded yet. It is loaded here on
    // first use, under the write locks that schedule_gridframe holds.
    if (p->loaded) {
      dprintfx(D_FULLDEBUG, "GF: Partition \"%s\" is found in cmGfPartitionManager.\n", name.c_str());
    } else if (p->loadResources() == 0) {
      dprintfx(D_FULLDEBUG, "GF: Partition \"%s\" successfully loaded from database.\n", name.c_str());
    } else {
      dprintfx(D_ALWAYS, "GF: ERROR in %s: step %s requests partition %s but it is not found.\n", kScheduleSignature,
               sid.c_str(), name.c_str());
      addReason(h, "Requested partition %s not in Ostrel\n", name.c_str());
      return -1;
    }
    return h.schedule_gridframe_by_partition(step, acc, p);
  }
  if (v.gfSize > 0) {
    dprintfx(D_FULLDEBUG, "GF: Scheduling gridframe step %s by size = %d c-nodes\n", sid.c_str(), v.gfSize);
    return h.schedule_gridframe_by_size(step, acc);
  }
  if (!Hard::gfHasShape(v.gfShape)) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
             kScheduleSignature, sid.c_str());
    addReason(h, "Job did not request partition/size/shape\n");
    return -1;
  }
  // Without the flag only the shape as written is tried: 1x2x4 is not tried as 4x2x1.
  const bool rotate = (v.flags & StepVars::GF_ROTATE) != 0;
  std::vector<Size3D> shapes;
  if (rotate) {
    gf.machine->addValidRotationsOf(v.gfShape, shapes, &h.cycle());
    gf.machine->sortShapesByRotationPreference(shapes);
  } else {
    shapes.push_back(v.gfShape);
  }
  dprintfx(D_FULLDEBUG, "GF: Scheduling gridframe step %s by shape = %dx%dx%d BPs, rotate = %s\n", sid.c_str(),
           v.gfShape.x, v.gfShape.y, v.gfShape.z, rotate ? "YES" : "NO");
  return h.schedule_gridframe_by_shapes(step, shapes, acc);
}

// Step 3: the request, traced.
void traceRequest(cmStep* step) {
  if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
  const StepVars& v = step->stepVars();
  dprintfx(D_FULLDEBUG, "GF: schedule_gridframe(%s) step requests the following:\n", step->id().c_str());
  dprintfx(D_FULLDEBUG, "GF:    - Partition : \"%s\"\n", v.rare().gfPartition.c_str());
  dprintfx(D_FULLDEBUG, "GF:    - Size      : %d compute nodes\n", v.gfSize);
  dprintfx(D_FULLDEBUG, "GF:    - Shape     : %dx%dx%d BPs\n", v.gfShape.x, v.gfShape.y, v.gfShape.z);
  dprintfx(D_FULLDEBUG, "GF:    - Connection: %s\n", connText(v.gfConnection));
  dprintfx(D_FULLDEBUG, "GF:    - Rotate    : %s\n", (v.flags & StepVars::GF_ROTATE) ? "TRUE" : "FALSE");
}

}  // namespace

// Returns 0 with the chosen partition in the slot of acc, or -1. The checks that need no lock come
// first; then a reusable partition is tried, and after it the step's own request.
int Hard::schedule_gridframe(cmStep* step, Accumulator* acc) {
  const string sid = step->id();
  if (!gf_.enabled || gf_.machine == nullptr || gf_.partitions == nullptr) {
    dprintfx(D_NEGOTIATE, "GF: schedule_gridframe(%s) - No resource available. Gridframe is not configured.\n",
             sid.c_str());
    cycle_.addReason("No resource available. Gridframe is not configured.\n");
    return -1;
  }
  // Relies on the test above: the machine pointer may be read only once it is known not to be
  // null.
  if (!gf_.active || !gf_.machine->initialized) {
    dprintfx(D_NEGOTIATE,
             "GF: schedule_gridframe(%s) - No resource available. Gridframe is configured but not active.\n",
             sid.c_str());
    cycle_.addReason("No resource available. Gridframe is configured but not active.\n");
    return -1;
  }
  // A cycle whose loads failed places nothing on the picture they left (the reason is added).
  if (!gridframeResourcesUsable(&cycle_)) {
    dprintfx(D_NEGOTIATE, "GF: schedule_gridframe(%s) - %s\n", sid.c_str(), kGfNotLoaded);
    return -1;
  }
  traceRequest(step);
  // The hold is a pointer because the machine may have no lock set. It is declared outside the if
  // so that it lasts to the end of the method, and before partHold so that it is released after
  // it.
  std::unique_ptr<GfWriteHold> machineHold;
  if (gf_.machineLock != nullptr)
    machineHold = std::make_unique<GfWriteHold>(*gf_.machineLock, "gf_machine.lock", QV_FUNC);
  GfWriteHold partHold(gf_.partitions->lock, cmGfPartitionManager::kLockName, QV_FUNC);

  int result = -1;
  cmGfPartition* keptMesh = nullptr;  // a reusable MESH partition kept aside for a PREFER_TORUS step
  const StepVars& v = step->stepVars();
  if (gf_.reuse) {
    // Clears the marks so that interference found in an earlier search of this step is not carried
    // into this one.
    step->gridframeMarks().interfering_partitions.clear();
    // Reusable partitions are tried only for a start now, which is space 0, and only when the step
    // names no partition. A reusableSearch that is set takes the place of the built-in search.
    if (ResourceAmountTime::get().currentVirtualSpace == 0 && v.rare().gfPartition.length() == 0)
      result = gf_.reusableSearch ? gf_.reusableSearch(step, acc) : schedule_gridframe_by_reusable_partition(step, acc);
    cmGfPartition* found = result == 0 ? gfPartitionOf(acc) : nullptr;
    // A reusable mesh of more than 128 nodes does not settle a step that prefers a torus. One of
    // 512 nodes is set aside and result goes back to -1, so the step's own request is searched
    // too; one of 128 is used at once.
    if (found != nullptr && v.gfConnection == GF_PREFER_TORUS && found->size > 128 && found->connection == GF_MESH) {
      keptMesh = found;
      keptMesh->get_ref(kSearchRef);
      putGfPartition(acc, nullptr);
      result = -1;
    }
  }
  if (result != 0) result = placeByRequest(*this, step, acc);
  if (keptMesh != nullptr) {
    cmGfPartition* placed = result == 0 ? gfPartitionOf(acc) : nullptr;
    // The kept mesh wins when the search failed or found just another mesh; only a newly found
    // torus displaces it.
    if (result != 0 || (placed != nullptr && placed->connection == GF_MESH)) {
      dprintfx(D_FULLDEBUG, "GF: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n",
               sid.c_str(), keptMesh->id.c_str());
      // Putting the kept mesh in the slot also releases the new mesh the search may have left
      // there.
      putGfPartition(acc, keptMesh);
    }
    dropCandidate(keptMesh);
    // Whichever partition won, the step has a placement, so a -1 from the search must not be
    // returned.
    result = 0;
  }
  return result;
}
