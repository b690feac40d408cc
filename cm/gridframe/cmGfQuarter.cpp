/*
 * Appends node cards to a quarter's list in call order.
 */
#include "cm/gridframe/cmGfQuarter.h"

void cmGfQuarter::addNodeCard(cmGfNodeCard* nodeCard) { nodeCards.push_back(nodeCard); }
