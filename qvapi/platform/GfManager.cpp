/*
 * Connects the process to the bridge library by filling a set of global function pointers from it.
 * initializeGf checks the configuration, then either loads the library through loadBridge or
 * accepts the one already loaded, and last marks the cluster active. loadBridge takes its symbol
 * list from slots and writes the pointers only when the whole list has resolved. The loaded handle
 * and its path are shared under loadLock; the pointers themselves are read without it, so callers
 * need a successful initializeGf first.
 */
#include "qvapi/platform/GfManager.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/base/Mutex.h"

rm_get_GFK_t rm_get_GFK_p = nullptr;
rm_free_GFK_t rm_free_GFK_p = nullptr;
rm_get_data_t rm_get_data_p = nullptr;
rm_set_data_t rm_set_data_p = nullptr;
rm_get_partition_t rm_get_partition_p = nullptr;
rm_free_partition_t rm_free_partition_p = nullptr;
rm_get_partitions_t rm_get_partitions_p = nullptr;
rm_free_partition_list_t rm_free_partition_list_p = nullptr;
rm_get_nodecards_t rm_get_nodecards_p = nullptr;
rm_free_nodecard_list_t rm_free_nodecard_list_p = nullptr;
rm_get_job_t rm_get_job_p = nullptr;
rm_free_job_t rm_free_job_p = nullptr;
rm_get_jobs_t rm_get_jobs_p = nullptr;
rm_free_job_list_t rm_free_job_list_p = nullptr;
rm_new_record_t rm_new_partition_p = nullptr;
rm_new_record_t rm_new_BP_p = nullptr;
rm_new_record_t rm_new_nodecard_p = nullptr;
rm_new_record_t rm_new_switch_p = nullptr;
rm_free_record_t rm_free_BP_p = nullptr;
rm_free_record_t rm_free_nodecard_p = nullptr;
rm_free_record_t rm_free_switch_p = nullptr;
rm_add_partition_t rm_add_partition_p = nullptr;
rm_partition_id_call_t rm_remove_partition_p = nullptr;
rm_partition_id_call_t pm_create_partition_p = nullptr;
rm_partition_id_call_t pm_destroy_partition_p = nullptr;
rm_part_user_call_t rm_add_part_user_p = nullptr;
rm_part_user_call_t rm_remove_part_user_p = nullptr;
setSayMessageParams_t setSayMessageParams_p = nullptr;

namespace {

Mutex loadLock;
void* bridgeHandle GUARDED_BY(loadLock) = nullptr;  // never closed once set
string loadedPath GUARDED_BY(loadLock);

// One bridge symbol and the pointer it sets.
struct Slot {
  const char* symbol;
  // Address of one of the global pointers above, viewed as void** so that a single loop can fill
  // pointers of different function types.
  void** pointer;
};

template <class F>
Slot slot(const char* symbol, F& p) {
  return Slot{symbol, reinterpret_cast<void**>(&p)};
}

// A new bridge call needs both a global pointer and a row here; without the row its pointer stays
// null even after a successful load.
std::vector<Slot> slots() {
  return {
      slot("rm_get_GFK", rm_get_GFK_p),
      slot("rm_free_GFK", rm_free_GFK_p),
      slot("rm_get_data", rm_get_data_p),
      slot("rm_set_data", rm_set_data_p),
      slot("rm_get_partition", rm_get_partition_p),
      slot("rm_free_partition", rm_free_partition_p),
      slot("rm_get_partitions", rm_get_partitions_p),
      slot("rm_free_partition_list", rm_free_partition_list_p),
      slot("rm_get_nodecards", rm_get_nodecards_p),
      slot("rm_free_nodecard_list", rm_free_nodecard_list_p),
      slot("rm_get_job", rm_get_job_p),
      slot("rm_free_job", rm_free_job_p),
      slot("rm_get_jobs", rm_get_jobs_p),
      slot("rm_free_job_list", rm_free_job_list_p),
      slot("rm_new_partition", rm_new_partition_p),
      slot("rm_new_BP", rm_new_BP_p),
      slot("rm_new_nodecard", rm_new_nodecard_p),
      slot("rm_new_switch", rm_new_switch_p),
      slot("rm_free_BP", rm_free_BP_p),
      slot("rm_free_nodecard", rm_free_nodecard_p),
      slot("rm_free_switch", rm_free_switch_p),
      slot("rm_add_partition", rm_add_partition_p),
      slot("rm_remove_partition", rm_remove_partition_p),
      slot("pm_create_partition", pm_create_partition_p),
      slot("pm_destroy_partition", pm_destroy_partition_p),
      slot("rm_add_part_user", rm_add_part_user_p),
      slot("rm_remove_part_user", rm_remove_part_user_p),
      slot("setSayMessageParams", setSayMessageParams_p),
  };
}

// Opens path and resolves every symbol; on success sets the pointers. Returns 0 or 3. caller
// names the caller in the messages.
int loadBridge(const string& path, const char* caller) REQUIRES(loadLock) {
  // RTLD_NOW makes unresolved functions fail here rather than at their first call, and RTLD_LOCAL
  // keeps the bridge's symbols from being used to resolve libraries loaded later.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* err = dlerror();
    dprintfx(D_ALWAYS, "GF: ERROR in %s: cannot load the bridge library %s: %s\n", caller, path.c_str(),
             err ? err : "unknown error");
    return GfManager::LIBRARY_LOAD_FAILED;
  }
  std::vector<Slot> all = slots();
  // Addresses are gathered first and stored afterwards, so a library that lacks the last symbol
  // leaves the pointers as untouched as one that lacks the first.
  std::vector<void*> found;
  for (const Slot& s : all) {
    dlerror();
    void* sym = dlsym(h, s.symbol);
    if (sym == nullptr) {
      dprintfx(D_ALWAYS, "GF: ERROR in %s: bridge library %s has no symbol %s\n", caller, path.c_str(), s.symbol);
      dlclose(h);
      return GfManager::LIBRARY_LOAD_FAILED;
    }
    found.push_back(sym);
  }
  for (size_t i = 0; i < all.size(); i++) *all[i].pointer = found[i];
  // Set only after the pointers are filled: a non-null handle is what bridgeLoaded and later
  // initializeGf calls take as proof that they are usable.
  bridgeHandle = h;
  loadedPath = path;
  return GfManager::SUCCESS;
}

}  // namespace

int GfManager::initializeGf(GfMachine* machine) {
  const char* const kSig = QV_FUNC;
  QvCluster* cluster = QvConfig::this_cluster;
  // This return leaves the active flag alone, unlike the refusals below; there may be no cluster
  // to set it on.
  if (cluster == nullptr || !cluster->gridframe_enabled()) {
    dprintfx(D_FULLDEBUG, "GF: %s: Gridframe is not enabled\n", kSig);
    return NOT_SUPPORTED;
  }
  string path = param("GRIDFRAME_BRIDGE_LIBRARY");
  if (path.length() == 0 || path[0] != '/') {
    dprintfx(D_ALWAYS,
             "GF: ERROR in %s: GRIDFRAME_BRIDGE_LIBRARY must name the bridge library by an "
             "absolute path (is \"%s\")\n",
             kSig, path.c_str());
    cluster->set_gridframe_active(false);
    return LIBRARY_LOAD_FAILED;
  }
  {
    MutexLock g(loadLock);
    if (bridgeHandle != nullptr) {
      // The paths are compared as text, so another spelling of the same file, such as a symbolic
      // link to it, counts as a different library.
      if (strcmp(loadedPath.c_str(), path.c_str()) != 0) {
        // The pointers are in use by other threads; a different bridge needs a restart.
        dprintfx(D_ALWAYS,
                 "GF: ERROR in %s: bridge library %s is loaded; %s takes effect only after a "
                 "restart\n",
                 kSig, loadedPath.c_str(), path.c_str());
        cluster->set_gridframe_active(false);
        return LIBRARY_LOAD_FAILED;
      }
    } else {
      int rc = loadBridge(path, kSig);
      if (rc != SUCCESS) {
        cluster->set_gridframe_active(false);
        return rc;
      }
      dprintfx(D_FULLDEBUG, "GF: %s: loaded bridge library %s\n", kSig, path.c_str());
    }
  }
  // The machine is written only after every refusal is behind, so a failed call leaves it
  // unchanged; null is accepted from callers that only want the bridge loaded.
  if (machine != nullptr) {
    machine->bridgeVersion = path;
    const char* server = getenv("VXCS_SERVER_IP");
    if (server != nullptr) machine->controlHost = server;
  }
  cluster->set_gridframe_active(true);
  return SUCCESS;
}

bool GfManager::bridgeLoaded() {
  MutexLock g(loadLock);
  return bridgeHandle != nullptr;
}

string GfManager::bridgePath() {
  MutexLock g(loadLock);
  return loadedPath;
}
