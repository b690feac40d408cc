// GfManager: loads the Gridframe bridge and sets the bridge pointers of GfBridge.h. The
// negotiator's bridge manager derives from it.
//
// initializeGf loads only when the cluster in force has Gridframe enabled, and only the file
// GRIDFRAME_BRIDGE_LIBRARY names by an absolute path (no search path, so no other library of
// that name can be slipped in). Every bridge symbol must resolve, else nothing is set. The
// first successful load sets the pointers for the life of the process; a later call (after
// the negotiator cleared the Gridframe-active flag) finds the same file loaded and only sets
// the flag again. A successful call sets the cluster's Gridframe-active flag and records in
// the machine which bridge it reads (bridgeVersion = the library path, controlHost =
// VXCS_SERVER_IP when set).
//
// Thread safety: thread-safe (initializeGf serializes itself); the pointers are written only
// by the first successful load, before any caller can use them.
#ifndef QV_PLATFORM_GFMANAGER_H
#define QV_PLATFORM_GFMANAGER_H

#include "lib/string.h"
#include "qvapi/platform/GfBridge.h"

class GfMachine;

class GfManager {
 public:
  enum return_codes {
    SUCCESS = 0,
    FAILURE = 1,
    NOT_SUPPORTED = 2,
    LIBRARY_LOAD_FAILED = 3,
    MACHINE_CHANGED = 5,
  };

  GfManager() = default;
  virtual ~GfManager() = default;
  GfManager(const GfManager&) = delete;
  GfManager& operator=(const GfManager&) = delete;

  // 0 loaded; 2 Gridframe not enabled (or no configuration in force); 3 the library could not
  // be loaded (not configured, not absolute, not loadable, a symbol missing, or a different
  // file than the one already loaded); a refused load clears the Gridframe-active flag, so
  // the next load tries again.
  static int initializeGf(GfMachine* machine);
  // Whether the bridge pointers are set.
  static bool bridgeLoaded();
  // The path of the loaded bridge ("" before the first load).
  static string bridgePath();
};

#endif
