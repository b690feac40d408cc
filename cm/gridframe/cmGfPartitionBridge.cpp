// The partition's operations in the bridge's database: writing a candidate, booting it and
// giving it to the step's owner, handing it to another user, removing and freeing it.
#include <stdlib.h>
#include <unistd.h>

#include "cm/core/CmStep.h"
#include "cm/gridframe/cmGfPartition.h"
#include "qvapi/base/UserDb.h"
#include "qvapi/log/dprintf.h"

namespace {

// These texts are printed inside the log lines, and the tests compare those lines whole. They
// spell the parameter as rm_partition_t* although the functions take rm_partition, so a text
// edited here has to be edited in the tests too.
const char* const kAddSignature = "GfManager::return_codes cmGfPartition::addPartition(cmStep*)";
const char* const kBPsSignature = "GfManager::return_codes cmGfPartition::addPartitionBPs(rm_partition_t*)";
const char* const kSwitchesSignature = "GfManager::return_codes cmGfPartition::addPartitionSwitches(rm_partition_t*)";

// rm_set_data takes every value by pointer: a text as the address of its char pointer.
int setText(rm_handle r, int spec, const string& s) {
  // The address handed over is that of this local pointer, so it is good only until the call
  // returns.
  const char* p = s.c_str();
  return rm_set_data_p(r, spec, &p);
}
// v and h are taken by value, which gives the call an address even when the caller passes a
// temporary such as a converted size.
int setInt(rm_handle r, int spec, int v) { return rm_set_data_p(r, spec, &v); }
int setHandle(rm_handle r, int spec, rm_handle h) { return rm_set_data_p(r, spec, &h); }

}  // namespace

// The steps have a fixed order: fill the record, store it, read the id from the same handle, free
// the handle, and only then reload by that id. The object must come in as a candidate with an
// empty id, because an id that is still empty is how a failed read is recognised below.
int cmGfPartition::addPartition(cmStep* /*step*/) {
  rm_partition p = nullptr;
  int rc = rm_new_partition_p(&p);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
    return 1;
  }
  // The owner is the account this program runs as; without its password entry there is no
  // owner to write, and a partition nobody owns is not made.
  UserAccount self;
  const uid_t uid = getuid();
  if (UserDb::accountByUid(uid, &self) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: no account for user id %d, so the partition has no owner\n", kAddSignature,
             static_cast<int>(uid));
    rm_free_partition_p(p);
    return 1;
  }
  // The return codes are added up so that one check covers owner, connection, images and
  // description. If only the description is refused with 1, rc is 1 and the record is freed
  // without having been sent.
  rc = setText(p, RM_PartitionUserName, self.name);
  rc += setInt(p, RM_PartitionConnection, GfConnection_t_to_rm(static_cast<gf_connection_t>(connection)));
  rc += setText(p, RM_PartitionMloaderImg, mloaderImage);
  rc += setText(p, RM_PartitionBlrtsImg, tavexImage);
  rc += setText(p, RM_PartitionLinuxImg, linuxImage);
  rc += setText(p, RM_PartitionRamdiskImg, ramDiskImage);
  rc += setText(p, RM_PartitionDescription, kOwnDescription);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: failure setting partition data\n", kAddSignature);
    rm_free_partition_p(p);
    return 1;
  }
  // BPs are written for both kinds of partition, and the node cards of a small one follow inside
  // addPartitionBPs. The helpers log their own failures, so this branch only frees the record and
  // returns.
  if (addPartitionBPs(p) != 0 || (!smallPartition && addPartitionSwitches(p) != 0)) {
    rm_free_partition_p(p);
    return 1;
  }
  rc = rm_add_partition_p(p);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
    rm_free_partition_p(p);
    return 1;
  }
  // Both start as null and are released with free, which accepts null, so a failed read needs no
  // branch of its own.
  char* newId = nullptr;
  char* newOwner = nullptr;
  rc = rm_get_data_p(p, RM_PartitionID, &newId);
  rc += rm_get_data_p(p, RM_PartitionUserName, &newOwner);
  // rc is the sum of both reads, so an unreadable owner keeps the id from being taken as well.
  // With the id read failing with 2, rc is 2, id stays empty and the call ends with 1 below.
  if (rc == 0 && newId != nullptr) {
    id = newId;
    dprintfx(D_FULLDEBUG, "GF: Partition %s owned by %s added to the database\n", id.c_str(), newOwner ? newOwner : "");
  }
  free(newId);
  free(newOwner);
  // The handle has to live until here because the id and the owner are read out of it.
  rm_free_partition_p(p);
  if (id.length() == 0) {
    // The bridge stored it but named it nowhere we can read: nothing can reach it again.
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to read the id of the new partition, rc=%d\n", rc);
    return 1;
  }
  // The reload replaces what the candidate was built from with what the bridge stored, and it is
  // what sets loaded and inDatabase.
  if (loadResources() != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to load resources for new partition\n");
    return 1;
  }
  return 0;
}

int cmGfPartition::addPartitionBPs(rm_partition p) {
  // The ids come from bpIds, not from bps, so a candidate must have both filled alike. For R000
  // and R100 the count 2 goes in first, then R000 as the first BP and R100 as the next.
  int rc = setInt(p, RM_PartitionBPNum, static_cast<int>(bpIds.size()));
  for (size_t i = 0; i < bpIds.size(); ++i) {
    rm_BP bp = nullptr;
    if (int r = rm_new_BP_p(&bp)) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to allocate new rm_bp, rc=%d\n", r);
      return 1;
    }
    rc += setText(bp, RM_BPID, bpIds[i]);
    dprintfx(D_FULLDEBUG, "GF: Adding BP=%s to partition\n", bpIds[i].c_str());
    rc += setHandle(p, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, bp);
    // Each BP record is freed in the pass that made it, so the early return on a failed allocation
    // has no earlier ones to release.
    rc += rm_free_BP_p(bp);
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: failure setting BP data\n", kBPsSignature);
    return 1;
  }
  // A large partition ends here. For a small one rc is known to be 0 now, so the second check
  // speaks for the node card part alone.
  if (smallPartition != 1) return 0;
  // The flag is passed as the address of an unsigned char, which is why it does not go through
  // setInt.
  unsigned char one = 1;
  rc += rm_set_data_p(p, RM_PartitionSmall, &one);
  rc += setInt(p, RM_PartitionNodeCardNum, static_cast<int>(nodeCardIds.size()));
  for (size_t i = 0; i < nodeCardIds.size(); ++i) {
    rm_nodecard nc = nullptr;
    if (int r = rm_new_nodecard_p(&nc)) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", r);
      return 1;
    }
    rc += setText(nc, RM_NodeCardID, nodeCardIds[i]);
    rc += setHandle(p, i == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, nc);
    rc += rm_free_nodecard_p(nc);
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: failure setting nodecard data\n", kBPsSignature);
    return 1;
  }
  return 0;
}

// A null cursor starts each walk. With no switch settings a count of 0 is written and the result
// is that of this one call.
int cmGfPartition::addPartitionSwitches(rm_partition p) {
  int rc = setInt(p, RM_PartitionSwitchNum, switches.count());
  bool firstSwitch = true;
  UiList<GfSwitch>::cursor_t c = nullptr;
  while (GfSwitch* s = switches.list().next(c)) {
    rm_switch sw = nullptr;
    if (int r = rm_new_switch_p(&sw)) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to allocate new rm_switch, rc=%d\n", r);
      return 1;
    }
    rc += setText(sw, RM_SwitchID, s->id);
    rc += setInt(sw, RM_SwitchConnNum, s->connections.count());
    // This starts anew for every switch, since each switch has its own first connection.
    bool firstConnection = true;
    UiList<GfPortConnection>::cursor_t cc = nullptr;
    while (GfPortConnection* pc = s->connections.list().next(cc)) {
      // The partition fields of the value are the bridge's to fill.
      rm_connection value{GfPort_t_to_rm(static_cast<gf_port_t>(pc->toPort)),
                          GfPort_t_to_rm(static_cast<gf_port_t>(pc->fromPort)), nullptr, 0};
      // The value holds the to port before the from port. A switch entered from the BP and left
      // along the ring is sent as to 4, from 1.
      rc += rm_set_data_p(sw, firstConnection ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &value);
      firstConnection = false;
    }
    rc += setHandle(p, firstSwitch ? RM_PartitionFirstSwitch : RM_PartitionNextSwitch, sw);
    firstSwitch = false;
    rc += rm_free_switch_p(sw);
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: failure setting switch data\n", kSwitchesSignature);
    return 1;
  }
  return 0;
}

int cmGfPartition::createPartition(cmStep* s) {
  dprintfx(D_FULLDEBUG, "GF: Creating partition %s.\n", id.c_str());
  int rc = pm_create_partition_p(id.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - pm_create_partition failed for partition %s, rc=%d\n", id.c_str(), rc);
    // The result of the removal is not looked at: the caller gets 1 for the failed boot either
    // way.
    rm_remove_partition_p(id.c_str());
    return 1;
  }
  const string user = s != nullptr ? s->owner() : string("");
  dprintfx(D_FULLDEBUG, "GF: Adding user %s to partition %s.\n", user.c_str(), id.c_str());
  rc = rm_add_part_user_p(id.c_str(), user.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.c_str(),
             id.c_str(), rc);
    rm_remove_partition_p(id.c_str());
    return 1;
  }
  return 0;
}

int cmGfPartition::removePartition() {
  // Cleared before the bridge is asked, so isReusable turns the partition down even if the bridge
  // keeps it.
  usable = false;
  int rc = rm_remove_partition_p(id.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - rm_remove_partition failed for partition %s, rc=%d\n", id.c_str(), rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GF: Partition %s has been removed.\n", id.c_str());
  return 0;
}

int cmGfPartition::destroyPartition() {
  usable = false;
  int rc = pm_destroy_partition_p(id.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n", id.c_str(), rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GF: Partition %s has been destroyed.\n", id.c_str());
  // Set only after the bridge agreed; after a failed free usable is false while destroyed stays
  // false.
  destroyed = true;
  return 0;
}

// The rules are tried in order and the first that holds decides. For a ready partition with owner
// O and user A, O and A pass and B does not; an owner without any users is enough to keep B out.
bool cmGfPartition::checkUser(const string& user) const {
  if (owner.length() == 0 && users.empty()) return true;
  if (state == GF_PARTITION_FREE) return true;
  if (owner == user) return true;
  for (const string& u : users)
    if (u == user) return true;
  return false;
}

int cmGfPartition::addUser(const string& user) {
  // Past this line user equals no entry of users, so the reference cannot point into the list that
  // is cleared below.
  if (checkUser(user)) return 0;
  for (const string& u : users) {
    dprintfx(D_FULLDEBUG, "GF: Removing user %s from partition %s.\n", u.c_str(), id.c_str());
    if (int rc = rm_remove_part_user_p(id.c_str(), u.c_str()))
      dprintfx(D_ALWAYS, "GF: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n", u.c_str(),
               id.c_str(), rc);
  }
  dprintfx(D_FULLDEBUG, "GF: Adding user %s to partition %s.\n", user.c_str(), id.c_str());
  if (int rc = rm_add_part_user_p(id.c_str(), user.c_str())) {
    dprintfx(D_ALWAYS, "GF: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.c_str(),
             id.c_str(), rc);
    // Some users may be gone in the bridge already: read the record again so that users says
    // what the bridge holds, not what it held before.
    loadResources();
    return 1;
  }
  // The record changes only after the add succeeded, and without another read from the bridge.
  users.clear();
  users.push_back(user);
  return 0;
}
