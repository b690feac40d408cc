// The cluster's floating consumable resources as the negotiator's placement sees them.
#ifndef QV_CM_CMFLOATING_H
#define QV_CM_CMFLOATING_H

#include "qvapi/machine/QvResource.h"

// The cluster's floating resources at their configured totals (the negotiator hands none
// out, so nothing of them is in use). Empty when none are configured or they do not parse
// (logged).
void floatingResources(QvResourceList& list);

#endif
