// The adapter windows a step holds on its machines: booked when the step is placed on a
// machine (assign_step) or re-learned there (cmStep::increment_count), given back with its
// machines (cm::release_machines) or by a preemption that releases its resources.
//
// Thread safety: needs external locking ("Update Queues"; the adapters are the machine's,
// whose records are changed only under it by the negotiator's step operations).
#ifndef QV_CM_CMADAPTERWINDOWS_H
#define QV_CM_CMADAPTERWINDOWS_H

class cmMachine;
class cmStep;
class Node;
class QvAdapter;
class QvAdapterUsage;

// Books each adapter requirement of the step on the first usable adapter of machine that
// names it and can serve the step's tasks there now (the tasks of node when one is named,
// else of the first node; tasks above 0 names the step's share there), at the step's MPL. A
// requirement no adapter can take is logged with its reasons and left unbooked (the placement
// stands). A parallel step without adapter requirements takes a shared IP use of the adapter
// whose interface name is the machine's name, or, for a host-list step, the host-list entry of
// the node requirement it serves there: one use per task, up to the first refusal (logged); a
// machine without such an adapter books nothing. The number of requirements (or generated
// uses) booked.
int book_adapter_windows(cmStep* step, cmMachine* machine, const Node* node = nullptr, int tasks = 0);
// Plans what book_adapter_windows would book there, without booking it: each usage is added
// to the requirement of the adapter that would take it, the first of them on which it fits at
// moment FUTURE beside the requirements already there (for the backfill scheduler's spaces).
// A requirement none can take is left out. The number of requirements (or generated uses)
// planned.
int plan_adapter_windows(const cmStep* step, cmMachine* machine, const Node* node = nullptr, int tasks = 0);
// Books again what the step's status on machine records it holds there (the usages a
// placement or an external start wrote there, which its schedd reports back to a negotiator
// that restarted): each recorded window on the adapter named, as recorded, replacing what the
// step held on machine. A window that is no longer free is logged and left out. -1 when the
// status records no usage (the caller books by requirement), else the windows booked.
int rebook_recorded_windows(cmStep* step, cmMachine* machine);
// Records a booking in the step's status on machine (switch usages only; others hold no
// window), for the schedd's switch tables and for a later rebook_recorded_windows.
void note_window_usage(cmStep* step, cmMachine* machine, QvAdapter* adapter, const QvAdapterUsage& usage);
// Gives back the step's windows on machine (on every machine when machine is null). The
// number of bookings given back.
int release_adapter_windows(cmStep* step, cmMachine* machine);
// Moves the step's window bookings on machine that count at level from to level to (the
// window ids stay the same, so the switch tables built from them hold). The number moved.
int move_adapter_windows(cmStep* step, cmMachine* machine, int from, int to);
// The step's windows booked on machine.
int adapter_windows_on(const cmStep* step, const cmMachine* machine);

#endif
