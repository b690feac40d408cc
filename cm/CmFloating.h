// The cluster's floating consumable resources as the negotiator's placement sees them.
#ifndef QV_CM_CMFLOATING_H
#define QV_CM_CMFLOATING_H

#include "qvapi/machine/QvResource.h"

// The cluster's floating resources at their configured totals (the negotiator hands none
// out, so nothing of them is in use). Empty when none are configured or they do not parse
// (logged).
void floatingResources(QvResourceList& list);

class cmStep;

// The sum over the step's node requirements of resolving each against the cluster's floating
// resources at their totals, the nodes' tentative bookings adding up: negative when all of them
// together ask for more than the cluster has, which no choice of machines can change. Each
// node's running sum is traced under the consumables flag with caller's name.
int floatingTotalResolution(cmStep* step, const char* caller);

#endif
