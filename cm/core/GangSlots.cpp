/*
 * Keeps a grid of step pointers, one row per CPU and one cell per time slice, where a null cell is
 * free and a filled one holds a reference on its step. Changes go to the cells first, then raise a
 * counter shared by all grids, and are then mirrored as step ids into a schedule record. That
 * record is built from the cells on the first request.
 */
#include "cm/core/GangSlots.h"

#include <atomic>

#include "cm/core/CmStep.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/model/GangSchedulingMatrix.h"

namespace {

std::atomic<uint64_t> cellChanges{0};

}  // namespace

uint64_t GangSlots::changes() { return cellChanges.load(std::memory_order_acquire); }

void GangSlots::noteChange() { cellChanges.fetch_add(1, std::memory_order_acq_rel); }

GangSlots::~GangSlots() {
  for (auto& cpu : cells_)
    for (cmStep* s : cpu)
      if (s != nullptr) s->rel_ref(QV_FUNC_NAME);
  if (ns_ != nullptr) ns_->rel_ref(QV_FUNC_NAME);
}

NodeSchedule* GangSlots::schedule(const string& node) {
  // The node name counts only when the record is made; later calls return the existing record
  // unchanged.
  if (ns_ == nullptr) {
    ns_ = new NodeSchedule(node);
    ns_->get_ref(QV_FUNC_NAME);
    for (const auto& cpu : cells_) ns_->addCpu(std::vector<string>(cpu.size()));
    for (int c = 0; c < cpuCount(); c++)
      for (int i = 0; i < sliceCount(c); i++) writeThrough(c, i);
  }
  return ns_;
}

void GangSlots::reset(const string& node, int cpus) {
  for (auto& cpu : cells_)
    for (cmStep* s : cpu)
      if (s != nullptr) s->rel_ref(QV_FUNC_NAME);
  cells_.assign(cpus > 0 ? cpus : 0, std::vector<cmStep*>(1, nullptr));
  noteChange();
  NodeSchedule* s = schedule(node);
  s->nodeName = node;
  s->sliceCounts.assign(cells_.size(), 1);
  s->steps.assign(cells_.size(), string());
}

int GangSlots::sliceCount(int cpu) const {
  // An unknown CPU has 0 slices, so the callers' slice check also refuses a bad CPU: for CPU -1,
  // slice 0, 0 >= 0 fails it.
  if (cpu < 0 || cpu >= cpuCount()) return 0;
  return static_cast<int>(cells_[cpu].size());
}

void GangSlots::writeThrough(int cpu, int slice) {
  if (ns_ == nullptr) return;
  cmStep* s = cells_[cpu][slice];
  ns_->setSlice(cpu, slice, s != nullptr ? s->id() : string());
}

int GangSlots::consume(int cpu, int slice, cmStep* step) {
  if (slice < 0 || slice >= sliceCount(cpu)) return -1;
  // Referenced before the old step is let go, so rebooking the same step cannot drop its last
  // reference.
  if (step != nullptr) step->get_ref(QV_FUNC_NAME);
  cmStep*& cell = cells_[cpu][slice];
  if (cell != nullptr) cell->rel_ref(QV_FUNC_NAME);
  cell = step;
  noteChange();
  writeThrough(cpu, slice);
  return 0;
}

int GangSlots::release(int cpu, int slice) { return consume(cpu, slice, nullptr); }

cmStep* GangSlots::query(int cpu, int slice) const {
  if (slice < 0 || slice >= sliceCount(cpu)) return nullptr;
  return cells_[cpu][slice];
}

void GangSlots::addSlice(int cpu) {
  if (cpu < 0) return;
  while (cpuCount() <= cpu) {
    cells_.emplace_back();
    if (ns_ != nullptr) ns_->addCpu({});
  }
  cells_[cpu].push_back(nullptr);
  noteChange();
  if (ns_ == nullptr) return;
  // The schedule keeps every CPU's slices in one row, CPU after CPU.
  size_t at = 0;
  // With counts 2,1,1 and CPU 1, the new slice goes in at 3, just before CPU 2's first.
  for (int c = 0; c <= cpu; c++) at += ns_->sliceCounts[c];
  ns_->steps.insert(ns_->steps.begin() + static_cast<long>(at), string());
  ns_->sliceCounts[cpu]++;
}
