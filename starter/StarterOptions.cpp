/*
 * Parsing and judging are two steps: parseStarterOptions only records the protocol text, and
 * checkStarterProtocol later turns it into a number, so a parse that returns 0 says nothing about
 * the protocol.
 */
#include "starter/StarterOptions.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

int parseStarterOptions(int argc, char** argv, StarterOptions& out) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a == nullptr || a[0] != '-') continue;
    if (a[1] == '\0' || a[2] != '\0') return kExitUsage;
    bool hasValue = i + 1 < argc;
    switch (a[1]) {
      case 'p':
        // The ++i consumes the value unexamined, so "-s -r" stores "-r" as the step id and leaves
        // recovery off.
        if (hasValue) out.protocolGiven = true, out.protocol = argv[++i];
        break;
      case 's':
        if (hasValue) out.stepGiven = true, out.stepId = argv[++i];
        break;
      case 'c':
        if (hasValue) out.commGiven = true, out.commDir = argv[++i];
        break;
      case 'C':
        if (hasValue) out.coreGiven = true, out.coreDir = argv[++i];
        break;
      case 'r': out.recovery = true; break;
      case 'v': out.version = true; break;
      default: return kExitUsage;
    }
  }
  return 0;
}

int checkStarterProtocol(const StarterOptions& o) {
  if (!o.protocolGiven || o.protocol.length() == 0) return kExitNoProtocol;
  char* end = nullptr;
  errno = 0;
  long v = strtol(o.protocol.c_str(), &end, 10);
  // ERANGE matters because strtol clamps an overflowing number instead of failing.
  if (end == o.protocol.c_str() || *end != '\0' || errno == ERANGE) return kExitProtocolNotNumeric;
  return v == kStarterProtocol ? 0 : kExitProtocolMismatch;
}
