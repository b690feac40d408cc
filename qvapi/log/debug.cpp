/*
 * Translates debug names to mask bits and back by scanning one constant table from the top. Both
 * look-ups only read that table, so they need no lock.
 */
#include "qvapi/log/debug.h"

#include <strings.h>

namespace {
struct FlagName {
  // Must begin with a two-character prefix, because the look-up by name also compares from the
  // third character on.
  const char* name;
  uint64_t mask;
};

// The first entry of a bit is its canonical name; the aliases of bit 20 follow it.
constexpr FlagName kFlags[] = {
    {"D_ALWAYS", D_ALWAYS},
    {"D_NOHEADER", D_NOHEADER},
    {"D_TERMLOG", D_TERMLOG},
    {"D_DAEMON", D_DAEMON},
    {"D_THREAD", D_THREAD},
    {"D_LOCKING", D_LOCKING},
    {"D_STREAM", D_STREAM},
    {"D_NLS", D_NLS},
    {"D_SYSCALLS", D_SYSCALLS},
    {"D_CKPT", D_CKPT},
    {"D_XDR", D_XDR},
    {"D_MALLOC", D_MALLOC},
    {"D_LOAD", D_LOAD},
    {"D_EXPR", D_EXPR},
    {"D_PROC", D_PROC},
    {"D_JOB", D_JOB},
    {"D_MACHINE", D_MACHINE},
    {"D_FULLDEBUG", D_FULLDEBUG},
    {"D_FILES", D_FILES},
    {"D_STANZAS", D_STANZAS},
    {"D_NEGOTIATE", D_NEGOTIATE},
    {"D_SCHEDD", D_SCHEDD},
    {"D_STARTD", D_STARTD},
    {"D_STARTER", D_STARTER},
    {"D_GUI_DEBUG", D_GUI_DEBUG},
    {"D_HIERARCHICAL", D_HIERARCHICAL},
    {"D_DEVELOPMENT", D_DEVELOPMENT},
    {"D_SWITCH", D_SWITCH},
    {"D_NQS", D_NQS},
    {"D_ADAPTER", D_ADAPTER},
    {"D_QUEUE", D_QUEUE},
    {"D_KERNEL", D_KERNEL},
    {"D_KVT", D_KVT},
    {"D_ACCOUNT", D_ACCOUNT},
    {"D_DCE", D_DCE},
    {"D_SEVERE", D_SEVERE},
    {"D_RESERVATION", D_RESERVATION},
    {"D_REFCOUNT", D_REFCOUNT},
    {"D_RESOURCE", D_RESOURCE},
    {"D_CONVOY", D_CONVOY},
    {"D_PCRED", D_PCRED},
    {"D_FAIRSHARE", D_FAIRSHARE},
    {"D_AFFINITY", D_AFFINITY},
    {"D_ACCOUNT_DETAIL", D_ACCOUNT_DETAIL},
    {"D_SECURITY", D_SECURITY},
    {"D_SDO", D_SDO},
};
}  // namespace

uint64_t debug_flag_by_name(const char* name) {
  // strcasecmp must not be given a null pointer.
  if (!name || !*name) return 0;
  for (const FlagName& f : kFlags) {
    // Both "d_locking" and "Locking" match the D_LOCKING entry and give 1 << 5, which is 32.
    if (strcasecmp(name, f.name) == 0 || strcasecmp(name, f.name + 2) == 0) return f.mask;
  }
  // No entry has the mask 0, so a caller can tell an unknown name from every flag.
  return 0;
}

const char* debug_flag_name(uint64_t bit) {
  for (const FlagName& f : kFlags) {
    // Equality, not overlap: D_SCHEDD yields "D_NEGOTIATE", the earlier entry with its bit, while
    // D_THREAD | D_LOCKING (48) matches no entry.
    if (f.mask == bit) return f.name;
  }
  return nullptr;
}
