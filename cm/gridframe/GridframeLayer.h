// GridframeLayer: the Gridframe layer's part of the process object (cm/core/CmGridframe.h). It
// owns the Gridframe objects of the negotiator: the bridge manager, the scheduling machine
// (guarded by "gf_machine.lock"), the query machine (the machine the Gridframe query answers
// from) and the partition manager over the scheduling machine. configure makes them the first
// time the cluster is configured with Gridframe enabled, loads the bridge into the scheduling
// machine and gives the query machine the bridge's identity and both machines the configured
// name (GRIDFRAME_MACHINE_NAME); they live as long as the process object.
//
// The layers above (the backfill scheduler) reach the objects through of(), which finds the
// layer in the process object's hooks.
//
// Thread safety: configure serializes itself; the objects, once made, are never replaced, so
// the accessors may be called from any thread once hasManager() is true; each object then says
// what locks its users hold.
#ifndef QV_CM_GRIDFRAME_GRIDFRAMELAYER_H
#define QV_CM_GRIDFRAME_GRIDFRAMELAYER_H

#include <atomic>
#include <memory>
#include <mutex>

#include "cm/core/CmGridframe.h"
#include "cm/core/CmLayers.h"
#include "qvapi/thread/Semaphore.h"

class cm;
class cmGfMachine;
class cmGfManager;
class cmGfPartitionManager;

class GridframeLayer : public CmGridframe {
 public:
  static constexpr const char* kMachineLockName = "gf_machine.lock";

  GridframeLayer();
  ~GridframeLayer() override;
  GridframeLayer(const GridframeLayer&) = delete;
  GridframeLayer& operator=(const GridframeLayer&) = delete;

  // The layer of c's hooks, or null when c has no Gridframe layer.
  static GridframeLayer* of(const cm& c);

  void configure() override;
  bool hasManager() const override { return made_.load(std::memory_order_acquire); }
  int cleanupIntervalMs() const override;
  void stepFiled(int state) override;
  void stepUnfiled(int state) override;
  bool collectPartitions() override;
  bool interferingPartitionsAreFree(const cmStep& step) const override;
  void releasePartition(cmStep& step) override;
  void readJobStatus(cmStep& step) override;
  bool answerQuery(int option, const std::vector<string>& names, const char* caller,
                   const std::function<void(GfMachine&)>& route) override;

  // The query words of the Gridframe query.
  static constexpr int kQueryMachine = 0x1;
  static constexpr int kQueryMachineBPs = 0x4000;
  static constexpr int kQueryPartitions = 0x8000;
  static constexpr const char* kQueryMachineLockName = "gf_query_machine.lock";

  // The objects; null until configure made them.
  cmGfManager* manager() const { return hasManager() ? manager_.get() : nullptr; }
  cmGfMachine* machine() const { return hasManager() ? machine_.get() : nullptr; }
  cmGfMachine* queryMachine() const { return hasManager() ? queryMachine_.get() : nullptr; }
  cmGfPartitionManager* partitions() const { return hasManager() ? partitions_.get() : nullptr; }
  // The code of the bridge load at the first configuration (GfManager::return_codes; -1 before).
  int loadCode() const { return loadCode_; }

  // "gf_machine.lock": guards the scheduling machine.
  Semaphore machineLock;
  // "gf_query_machine.lock": guards the query machine for a query's load and answer.
  Semaphore queryMachineLock;

 private:
  std::mutex configureLock_;
  std::atomic<bool> made_{false};
  int loadCode_ = -1;
  std::unique_ptr<cmGfManager> manager_;
  std::unique_ptr<cmGfMachine> machine_;
  std::unique_ptr<cmGfMachine> queryMachine_;
  std::unique_ptr<cmGfPartitionManager> partitions_;
};

// Adds the Gridframe layer to layers (cm/CmAssembly.cpp, before the backfill layer).
void addGridframeLayer(CmLayers& layers);

#endif
