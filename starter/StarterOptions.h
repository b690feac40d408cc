// The starter's command line: -p <protocol> (required, must be 132), -s <step id>, -c <comm
// directory>, -C <core directory>, -r (recovery), -v (version).
//
// Arguments not starting with "-" are ignored; an option longer than two characters or an
// unknown letter is a usage error; an option whose value would be missing (last argument) is
// ignored; a later occurrence replaces an earlier one.
//
// Thread safety: immutable after parsing.
#ifndef QV_STARTER_STARTEROPTIONS_H
#define QV_STARTER_STARTEROPTIONS_H

#include "lib/string.h"

// The starter's exit codes.
enum StarterExit {
  kExitDone = 0,
  kExitVersion = 1,
  kExitNoProtocol = 2,
  kExitProtocolNotNumeric = 3,
  kExitProtocolMismatch = 4,
  kExitUsage = 5,
  kExitEmptyStepId = 6,
  kExitNoJob = 7,
  kExitNotAnnounced = 8,
  kExitCommDir = 9,
};

constexpr int kStarterProtocol = 132;

struct StarterOptions {
  bool protocolGiven = false;
  string protocol;
  bool stepGiven = false;
  string stepId;
  bool commGiven = false;
  string commDir;
  bool coreGiven = false;
  string coreDir;
  bool recovery = false;
  bool version = false;
};

// Fills out. 0, or kExitUsage for a usage error.
int parseStarterOptions(int argc, char** argv, StarterOptions& out);

// The protocol check: 0 when it is 132; else kExitNoProtocol, kExitProtocolNotNumeric or
// kExitProtocolMismatch.
int checkStarterProtocol(const StarterOptions& o);

#endif
