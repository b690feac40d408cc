/*
 * Fills a node card record from the bridge in two steps: the first call sets its identity and the
 * second, repeatable one refreshes its state and partition. Both read everything into locals, add
 * up the return codes and assign fields after one check, so a failed read leaves no half-updated
 * record.
 */
#include "cm/gridframe/cmGfNodeCard.h"

#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfBridgeRead.h"
#include "qvapi/log/dprintf.h"

GfManager::return_codes cmGfNodeCard::initResources(cmGfBP* bp, rm_nodecard nodeCard) {
  gf_bridge::Text ncId;
  int q = 0;
  int io = 0;
  int rc = ncId.read(nodeCard, RM_NodeCardID);
  rc += gf_bridge::get(nodeCard, RM_NodeCardQuarter, &q);
  rc += gf_bridge::get(nodeCard, RM_NodeCardIONodes, &io);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s when initializing resources.\n",
             "GfManager::return_codes cmGfNodeCard::initResources(cmGfBP*, rm_nodecard_t*)");
    return GfManager::FAILURE;
  }
  id = ncId.str();
  // Without a BP the card gets an empty bpId; the read still succeeds.
  bpId = bp ? bp->id : string();
  gfNodeCardQuarter(q);
  ioNodes = io;
  dprintfx(D_FULLDEBUG, "GF: initResources() BP = %s NodeCard = %s Quarter = %d ioNodes = %d\n", bpId.c_str(),
           id.c_str(), quarter, ioNodes);
  return GfManager::SUCCESS;
}

int cmGfNodeCard::updateResources(rm_nodecard nodeCard) {
  gf_bridge::Text part;
  int partCode = 0;
  int stateCode = 0;
  int io = 0;
  int rc = part.read(nodeCard, RM_NodeCardPartID);
  rc += gf_bridge::get(nodeCard, RM_NodeCardPartState, &partCode);
  rc += gf_bridge::get(nodeCard, RM_NodeCardState, &stateCode);
  rc += gf_bridge::get(nodeCard, RM_NodeCardIONodes, &io);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to get node card state from the Bridge API.\n");
    return 1;
  }
  // The I/O node count is read again here, so a refresh replaces the value that initResources
  // stored.
  ioNodes = io;
  gfNodeCardState(stateCode);
  partId = part.str();
  currentPartitionState(partCode);
  return 0;
}
