// cmGfPartition: the negotiator's record of one Gridframe partition, the block of the machine a
// Gridframe step runs on. A large partition is made of whole BPs joined by wires and switch
// settings; a small one of node cards of one BP. The library's GfPartition carries what the
// bridge stores (id, state, BP and node card ids, users, switch settings, connection, node mode,
// owner, images, description); this record adds the links into the machine model, the step it
// was dispatched for, the reuse weights the placement compares, and the use counter the
// accounting books.
//
// Two roads lead to a record. Read from the bridge: constructed (with the machine, or without
// one for a query), filled by initResources, refilled by loadResources. Built for a step: filled
// by setWiring (large) or by the small-partition placement, completed by setDefaultParameters;
// it is a candidate (inDatabase false, id "") until addPartition writes it into the bridge and
// createPartition boots it.
//
// A partition is reusable (isReusable) when it is booted (state 2), no bridge job runs on it,
// this program created it, no step holds it and it is still usable.
//
// It routes to query clients as the library's GfPartition does (no routing of its own).
//
// Ownership: reference-counted through Context (get_ref/rel_ref); the partition manager's table,
// a step (cmStep::gfPartition) and a placement each hold one reference. bps, wires and nodeCards
// point into the machine model and own nothing; switches owns its switch settings.
//
// Thread safety: none of its own. The callers serialise every operation: the cycle and the
// partition manager under "gf_part_manager.lock", bookings under "gf_machine.lock"; the bridge
// calls block on the caller's thread.
#ifndef QV_CM_GRIDFRAME_CMGFPARTITION_H
#define QV_CM_GRIDFRAME_CMGFPARTITION_H

#include <vector>

#include "cm/core/CmUseCount.h"
#include "lib/Size3D.h"
#include "lib/string.h"
#include "qvapi/model/GfPartition.h"
#include "qvapi/platform/GfBridge.h"

class CycleContext;
class cmGfBP;
class cmGfMachine;
class cmGfNodeCard;
class cmGfWire;
class cmGfWiring;
class cmStep;

class cmGfPartition : public GfPartition {
 public:
  // The description this program gives the partitions it creates, by which it knows them again.
  static constexpr const char* kOwnDescription = "Qorvane Partition";
  // Compute nodes of one node card.
  static constexpr int kNodeCardSize = 32;

  // An empty record on machine (null: a partition read only for a query).
  explicit cmGfPartition(cmGfMachine* machine);
  ~cmGfPartition() override;
  cmGfPartition(const cmGfPartition&) = delete;
  cmGfPartition& operator=(const cmGfPartition&) = delete;

  // ---- building a candidate -------------------------------------------------------------------
  // Fills bps, bpIds, wires and the switch settings from one wiring per dimension: the BPs of
  // every position the three bp_masks span (x outermost), and on every line the wires the
  // dimension's wireIndices name, with the switch connections that join consecutive ones.
  // Needs a machine with its topology tables.
  void setWiring(const cmGfWiring& wX, const cmGfWiring& wY, const cmGfWiring& wZ);
  // Adds the connection that joins w1 to the next wire w2 of the same line in the switch where
  // w1 arrives (creating that switch setting the first time); nothing when w1 ends at a BP or
  // w2 starts at one.
  void updateSwitches(cmGfWire* w1, cmGfWire* w2);
  // Owner "root", state 0, the machine's default images, the description of our own partitions.
  void setDefaultParameters();

  // ---- reading from the bridge ----------------------------------------------------------------
  // Fills the record from the bridge's partition record: identity, state, connection, node mode,
  // owner, images, description, the BPs, switch settings, wires, node cards and users (the id
  // lists replace what the record held). 0, or the failure sum (each failure logged once); a BP
  // or switch the machine does not know is logged and skipped, a node card it does not know
  // fails. Without failure loaded and inDatabase are set and, with a machine, size and shape.
  int initResources(rm_partition p);
  // Reads the partition by id and refills the record (wipeResources, then initResources). 0; 1
  // when the bridge does not give the partition; else initResources's result.
  int loadResources();
  // Forgets the components and switch settings and clears loaded; the ids, users and the rest
  // stay. 0.
  int wipeResources();

  // ---- reuse weights --------------------------------------------------------------------------
  // Copies reuseWeight onto the components: the node cards of a small partition, the BPs and
  // wires of a large one.
  void update_reuse_weights();
  // Rebuilds reuse_weight_vector, w1Partitions and w2Partitions from the weights the partition's
  // components carry (a large partition's BPs with their node cards, its wires, a small one's
  // node cards).
  void compute_reuse_weight_vector();
  // One component's weight: 0 ignored; 1 and 2 note the partition name once; the weight enters
  // the ascending vector once.
  void reuse_weight_vector_insert(int weight, const string& partition);
  // Whether other is preferable to this partition: a smaller largest weight, then fewer distinct
  // weights, then fewer weight-1 partitions and, ten thousand times more, fewer weight-2 ones.
  bool compare_reuse_weight_vector(const cmGfPartition* other) const;
  // "{w1, w2, ...},|W2|=n2,|W1|=n1".
  string reuse_weight_vector_string() const;
  // Appends to out, each once, the partitions on the components that carry a reuse weight
  // above 0 (logged one by one, then the whole list).
  void get_interfering_partitions(std::vector<string>& out) const;
  // Appends s to v unless v holds an equal string.
  static void insert_unique(const string& s, std::vector<string>& v);

  // Whether a BP of the partition is on the drain list (false without a machine).
  bool isOnDrain() const;
  // The reusable rule: state 2, no bridge job, created by this program, no step, usable.
  bool isReusable() const;

  // ---- operations in the bridge ---------------------------------------------------------------
  // Each returns 0 on success, 1 on failure after one line under D_ALWAYS.
  //
  // Writes the candidate into the bridge (owner: the account this program runs as; the images,
  // connection, BPs, the node cards of a small partition, the switch settings of a large one,
  // the description of our own partitions), takes the id the bridge gives it and reloads the
  // record. Nothing is written before rm_add_partition; the bridge record is freed on every
  // road. step is not used.
  int addPartition(cmStep* step);
  // The BP ids (and for a small partition the node card ids) into the new bridge record.
  int addPartitionBPs(rm_partition p);
  // The switch settings with their connections into the new bridge record.
  int addPartitionSwitches(rm_partition p);
  // Boots the partition and adds the step's job owner as its user; on a failure of either the
  // partition is removed from the bridge again (the record keeps its id). users is not changed.
  int createPartition(cmStep* step);
  // Removes the partition from the bridge's database; usable is cleared either way.
  int removePartition();
  // Frees the partition in the bridge and sets destroyed; usable is cleared either way.
  int destroyPartition();
  // Whether user may use the partition as it stands: nobody owns or uses it, or it is free, or
  // user is its owner or one of its users.
  bool checkUser(const string& user) const;
  // Makes user the partition's only user (nothing when checkUser allows user already): every
  // listed user is removed in the bridge (a failure is logged and the next one tried), then user
  // is added. When the add fails the record is read again, so users is what the bridge holds.
  int addUser(const string& user);

  // ---- resource accounting --------------------------------------------------------------------
  // The exclusive counter's forms: requirement to 0, +1, -1; the required amount taken or given
  // back in the virtual spaces or for real; the changes cleared from space on.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources();
  void decreaseRequirementsOnResources();
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void initializeVirtualResourcesFromVirtualSpace(int space);
  // 0 when the partition itself is free for a step (have: the step holds it already), else 1
  // with the busy or top-dog reason added to cycle (may be null).
  int test_schedule_with_requirements(bool have, CycleContext* cycle);

  cmStep* step = nullptr;  // the step the partition was dispatched for; not referenced
  string bridgeJobId;      // the bridge job running on it (the partition manager fills it)
  cmGfMachine* machine;    // the machine model; null for a query partition
  std::vector<cmGfBP*> bps;
  std::vector<cmGfWire*> wires;          // large partitions
  std::vector<cmGfNodeCard*> nodeCards;  // small partitions
  bool loaded = false;                   // filled from the bridge and not wiped since
  bool inDatabase = false;               // the partition exists in the bridge
  bool createdByCm = false;              // its description is kOwnDescription
  bool usable = true;                    // cleared when this program removes or frees it
  bool topDogInterference = false;       // reusable, but the top-dog step would disturb it
  int reuseWeight = 0;                   // 0 none, 1 being freed, 2 no idle step fits, 3+ one does
  int size = 0;                          // compute nodes
  Size3D shape;                          // extent in BPs
  bool destroyed = false;                // destroyPartition succeeded
  UseCount exclusive;                    // uses of the partition by a step
  std::vector<int> reuse_weight_vector;  // distinct non-zero weights of its components, ascending
  std::vector<string> w1Partitions;      // partitions behind weight 1, each once
  std::vector<string> w2Partitions;      // partitions behind weight 2, each once
};

#endif
