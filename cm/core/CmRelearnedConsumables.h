// The consumable resources of a step the negotiator learns again (a schedd reports it started
// or running after a negotiator restart): each node takes its requirements again for its share
// of tasks on each of its machines, as the placement took them, so the machine's free amounts are
// what they were before the restart and release_machines gives them back as usual.
//
// Thread safety: needs the Update Queues lock and the machine's lock (increment_count holds
// both).
#ifndef QV_CM_CMRELEARNEDCONSUMABLES_H
#define QV_CM_CMRELEARNEDCONSUMABLES_H

class cmMachine;
class cmStep;

// Takes the step's consumable resources on machine again: 0 done (or nothing asked), -1 when
// some no longer fit (logged; those that fit stay the step's, released with the others).
int retake_consumables(cmStep* step, cmMachine* machine);

#endif
