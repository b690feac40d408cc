// ResourceResolver: the consumable-resource arithmetic of placement — whether a node's
// per-task requirements fit a machine's resources or the cluster's floating resources at a
// moment, how many tasks would fit, and the booking and release of what a step uses.
//
// Which resource a requirement draws on: a name among the floating resources draws on the
// cluster's; any other name on the machine's resource of that name. A requirement of amount
// 0, or one not in the schedule-by list (when the resolver has one), takes no part. A
// requirement the machine does not define cannot be met on that machine.
//
// The requirements are those of the node's first task that is not its master task (all
// tasks of a node ask the same), each counted once per task on the machine: the node's
// initiatorCount. Beside them a node may hold requirements of its own (Node::resourceReqs),
// each counted once per machine of the node whatever its task count; they draw on machine
// resources only (a floating name among them takes no part) and are resolved, booked,
// undone and used together with the task requirements on every machine target.
//
// Moments: NOW judges total - used now; IDEAL the totals alone (an empty machine); FUTURE
// the worst amount in use over the backfill window of virtual spaces (after initFuture and
// the releases of running steps). Any other moment is judged as NOW.
//
// A resolution pass: initializeResourceReqState (requirements unresolved), initResolve-
// Resources (tentative bookings forgotten), then resolveResources per node and target. Each
// resolved requirement books its amount tentatively, so two nodes on one machine add up;
// undoResolveResources takes a node's bookings back. Nothing real changes until
// useResources.
//
// Thread safety: needs external locking (the negotiator's cycle; the machines' locks).
#ifndef QV_MACHINE_RESOURCERESOLVER_H
#define QV_MACHINE_RESOURCERESOLVER_H

#include <climits>
#include <vector>

#include "lib/string.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Node.h"

class ResourceResolver {
 public:
  enum When { NOW = 0, IDEAL = 1, FUTURE = 2 };

  // machines and floating are not owned and must outlive the resolver; floating may be
  // null (no floating resources). scheduleBy, when given, limits the requirements that
  // take part to those names (copied).
  ResourceResolver(const std::vector<QvMachine*>& machines, QvResourceList* floating,
                   const std::vector<string>* scheduleBy = nullptr);

  // Parses FLOATING_RESOURCES' words into list. -1 with error on a bad entry (list
  // unchanged), else the number of resources.
  static int configureFloating(const std::vector<string>& words, QvResourceList& list, string& error);

  // Every requirement of the node: unresolved at every level.
  void initializeResourceReqState(Node& node);
  // Forgets the tentative bookings of machine's resources, or the floating ones for null.
  void initResolveResources(QvMachine* machine);
  // The future view of every machine's and the floating resources starts equal to now.
  void initFuture();

  // Resolves the node's requirements on machine (null: the floating ones) at level mpl.
  // 0 every requirement resolved, -1 not (those that fit stay booked: undo them).
  int resolveResources(Node& node, int when, QvMachine* machine, int mpl);
  // The first level of machine (0 up to its resources' levels) at which the node resolves;
  // -1 when none.
  int resolveResourcesAllMpls(Node& node, int when, QvMachine* machine);
  // Tasks of the node that the resources allow at the moment, after the tentative bookings;
  // INT_MAX when no requirement limits; 0 when one cannot be met at all.
  int resolveHowManyResources(const Node& node, int when, QvMachine* machine, int mpl) const;
  // Takes back what resolveResources booked for the node at mpl on that target.
  void undoResolveResources(Node& node, QvMachine* machine, int mpl);
  // 0 when every requirement that draws on the floating resources / on machines is
  // resolved at mpl; -1 otherwise.
  int floatingResourceReqSatisfied(const Node& node, int mpl = 0) const;
  int machineResourceReqSatisfied(const Node& node, int mpl) const;

  // The step takes the node's requirements on machine (null: the floating ones) at mpl for
  // real. Refused with -1 and nothing taken when they do not fit now; else 0.
  int useResources(const Node& node, const string& stepId, QvMachine* machine, int mpl);
  // The same for tasks of the node's tasks on that target (a share other than the node's
  // tasks per machine).
  int useResources(const Node& node, int tasks, const string& stepId, QvMachine* machine, int mpl);
  // The same for tasks tasks of task, without the test: a step that is already running
  // (learned from a startd) holds what it holds. Returns 0.
  int mustUseResources(const Task& task, int tasks, const string& stepId, QvMachine* machine, int mpl);
  // The node's own requirements alone, without booking: true when machine (not null) holds
  // every one at the moment after the tentative bookings of others (those this node booked
  // already count as met). A machine that lacks one fails.
  bool nodeResourcesFit(const Node& node, int when, QvMachine* machine, int mpl) const;
  // Takes the node's own requirements on machine without the test (see mustUseResources).
  // Returns 0.
  int mustUseNodeResources(const Node& node, const string& stepId, QvMachine* machine, int mpl);
  // Gives back everything the step holds on machine (null: the floating resources).
  // Returns the number of resources that held some.
  int releaseResources(const string& stepId, QvMachine* machine);

  const std::vector<QvMachine*>& machines() const { return machines_; }
  QvResourceList* floating() const { return floating_; }

 private:
  // The node's requirement list (see the class comment); null when it has none.
  static const Task* requirementTask(const Node& node);
  bool takesPart(const QvResourceReq& req) const;
  bool isFloating(const string& name) const;
  // The resource the requirement draws on for that target; null when the requirement draws
  // on the other target, *missing set when it draws on machine and the machine lacks it.
  QvResource* target(const QvResourceReq& req, QvMachine* machine, bool* missing) const;
  static uint64_t available(const QvResource& r, int when, int mpl);
  // The node's own requirements on a machine target; see the class comment.
  int resolveNodeResources(Node& node, int when, QvMachine* machine, int mpl);
  void undoNodeResources(Node& node, QvMachine* machine, int mpl);
  bool nodeResourcesResolved(const Node& node, int mpl) const;

  std::vector<QvMachine*> machines_;
  QvResourceList* floating_;
  bool filtered_ = false;
  std::vector<string> scheduleBy_;
};

#endif
