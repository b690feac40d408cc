#!/usr/bin/env bash
# Source rules a compiler cannot check.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
# Every "now" goes through the injectable clock (qv_time / qv_timeofday): only the clock itself
# may read the system time. Comments and string literals are stripped before looking; a call
# of time() is one with no argument, NULL, 0 or an address (a method named time is not).
dirs=$(ls -d lib qvapi cm schedd startd starter master commands qorva_monitor tests bench 2>/dev/null || true)
hits=$(find $dirs \( -name '*.cpp' -o -name '*.h' \) ! -path 'qvapi/base/Clock.*' -print0 \
       | xargs -0 -r awk '{ line=$0; gsub(/"([^"\\]|\\.)*"/, "\"\"", line); sub(/\/\/.*$/, "", line);
                            if (line ~ /(^|[^_[:alnum:]:.>])gettimeofday\(/ || line ~ /std::(time|gettimeofday)\(/ ||
                                line ~ /(^|[^_[:alnum:]:.>])time\([[:space:]]*(NULL|nullptr|0|&|\))/)
                              print FILENAME ":" FNR ": " $0 }')
if [ -n "$hits" ]; then
  echo "check_sources: read the time through qv_time()/qv_timeofday(), not directly:" >&2
  echo "$hits" >&2
  status=1
fi
# The negotiator's layers: cm/core below cm/reservations and cm/gridframe (the Gridframe machine
# model), which never include each other; both below the backfill scheduler cm/backfill; the gang
# scheduler cm/gang above cm/reservations only; the two schedulers never include each other. Only
# cm/ itself (the program and its assembly) sees every layer, and nothing outside cm/ includes the
# negotiator.
layer_hits=$(
  { grep -rnE '#include "cm/' --include='*.cpp' --include='*.h' lib qvapi schedd startd starter master commands 2>/dev/null || true
    grep -rnE '#include "cm/(reservations|gridframe|backfill|gang)/|#include "cm/[A-Za-z0-9_]+\.h"' --include='*.cpp' --include='*.h' cm/core || true
    grep -rnE '#include "cm/(gridframe|backfill|gang)/|#include "cm/[A-Za-z0-9_]+\.h"' --include='*.cpp' --include='*.h' cm/reservations || true
    grep -rnE '#include "cm/(reservations|backfill|gang)/|#include "cm/[A-Za-z0-9_]+\.h"' --include='*.cpp' --include='*.h' cm/gridframe 2>/dev/null || true
    grep -rnE '#include "cm/gang/|#include "cm/[A-Za-z0-9_]+\.h"' --include='*.cpp' --include='*.h' cm/backfill || true
    grep -rnE '#include "cm/(backfill|gridframe)/|#include "cm/[A-Za-z0-9_]+\.h"' --include='*.cpp' --include='*.h' cm/gang || true; })
if [ -n "$layer_hits" ]; then
  echo "check_sources: an include against the negotiator's layers (core < reservations, gridframe < backfill; reservations < gang):" >&2
  echo "$layer_hits" >&2
  status=1
fi
# A route word is written routeWord(from, to, tx::Name) (qvapi/base/RouteWord.h), never as a
# literal embedding a transaction number; only the wire table test spells words out.
rw_hits=$(find $dirs \( -name '*.cpp' -o -name '*.h' \) ! -path 'qvapi/transaction/TransAction_test.cpp' -print0 \
  | xargs -0 -r awk '{ line=$0; gsub(/"([^"\\]|\\.)*"/, "\"\"", line); sub(/\/\/.*$/, "", line);
                       if (line ~ /0x[1-9][1-9]0000([1-9a-fA-F][0-9a-fA-F]|0[1-9a-fA-F])/ ||
                           line ~ /0x[1-9][1-9]000000u?[[:space:]]*\|/ || line ~ /setRouteNibbles\([0-9]/)
                         print FILENAME ":" FNR ": " $0 }')
if [ -n "$rw_hits" ]; then
  echo "check_sources: write route words as routeWord(kOrigin..., kOrigin..., tx::Name):" >&2
  echo "$rw_hits" >&2
  status=1
fi
# Ratchets: counts that may fall but not rise. Lower a ceiling when a change lowers its count.
product_files() { git ls-files -z "$@" | xargs -0 -r grep -l '' 2>/dev/null | grep -v '_test\.cpp$' || true; }
ratchet() {  # name, ceiling, count
  if [ "$3" -gt "$2" ]; then
    echo "check_sources: $1: $3, more than the $2 allowed (see scripts/check_sources.sh)" >&2
    status=1
  fi
}
count_word() {  # word, pathspecs...: uses of the word in product sources
  local w=$1; shift
  product_files "$@" | xargs -r grep -wo "$w" | wc -l
}
product_dirs=(lib qvapi cm schedd startd starter master commands)
ratchet "uses of the negotiator's global cm::thecm" 257 "$(count_word thecm 'cm/*.cpp' 'cm/*.h')"
ratchet "uses of the startd's global theStartd" 112 "$(count_word theStartd 'startd/*.cpp' 'startd/*.h')"
ratchet "uses of the starter's global theStarter" 40 "$(count_word theStarter 'starter/*.cpp' 'starter/*.h')"
ratchet "uses of the schedd's global theQmDaemon" 39 "$(count_word theQmDaemon 'schedd/*.cpp' 'schedd/*.h')"
ratchet "product functions over 150 lines" 0 "$(python3 scripts/long_functions.py --max 150 | awk '{print $NF}')"
ratchet "public data members of cmStep" 48 "$(awk -v C=cmStep -f scripts/public_fields.awk cm/core/CmStep.h | awk '{print $NF}')"
ratchet "public data members of cmMachine" 44 "$(awk -v C=cmMachine -f scripts/public_fields.awk cm/core/CmMachine.h | awk '{print $NF}')"
ratchet "NO_THREAD_SAFETY_ANALYSIS opt-outs" 78 \
  "$(git ls-files -z '*.cpp' '*.h' | xargs -0 -r grep -o NO_THREAD_SAFETY_ANALYSIS -- 2>/dev/null | grep -E '^(lib|qvapi|cm|schedd|startd|starter|master|commands)/' | wc -l)"
# Elements released by hand in product code (a decoded element lives in an ElementPtr; what is
# left frees elements the code made itself).
ratchet "hand releases of elements in product code" 64 \
  "$(product_files 'lib/*' 'qvapi/*' 'cm/*' 'schedd/*' 'startd/*' 'starter/*' 'master/*' 'commands/*' \
     | grep -E '\.(cpp|h)$' | grep -Ev '/testing/|Fake|Fixture|TestUtil|TestPeers|ScriptedSchedd' \
     | xargs -r grep -oF -e '->deallocate()' -e 'delete e;' -e 'discardElement(' | wc -l)"
# "Update Queues" is taken through cm::QueuesHold (or a scoped holder), never by hand; the steps
# on a machine are let go by their HeldSteps range.
hand_hits=$(git ls-files 'cm/*.cpp' 'cm/*.h' | grep -Ev '_test\.cpp$|/testing/' \
  | xargs -r grep -nE '(\.|->|^[[:space:]]+)(un)?lockQueues\(' \
  | grep -vE 'c_(\.|->)(un)?lockQueues\(caller_\)|s_->(un)?lockQueues\(who_\)|CycleLocks|void (un)?lockQueues|^cm/core/CmStepQueues\.' || true)
hand_hits+=$(git ls-files 'cm/*.cpp' | grep -v 'cm/core/CmMachineSteps.cpp' | xargs -r grep -n 'rel_ref("cm_steps_on")' || true)
if [ -n "$hand_hits" ]; then
  echo "check_sources: take \"Update Queues\" with cm::QueuesHold and let HeldSteps release machine steps:" >&2
  echo "$hand_hits" >&2
  status=1
fi
# Test harness headers live in a testing/ folder (or tests/), not among a program's sources.
harness=$(git ls-files 'lib/*.h' 'qvapi/*.h' 'cm/*.h' 'schedd/*.h' 'startd/*.h' 'starter/*.h' 'master/*.h' 'commands/*.h' \
  | grep -v '/testing/' | xargs -r grep -lE '#include [<"](gtest/|gmock/|tests/)' || true)
if [ -n "$harness" ]; then
  echo "check_sources: move test harness headers into a testing/ folder:" >&2
  echo "$harness" >&2
  status=1
fi
# The house format (.clang-format): every tracked C++ file as clang-format writes it.
if command -v clang-format >/dev/null; then
  if ! git ls-files -z '*.cpp' '*.h' | xargs -0 -r -n 50 -P "$(nproc)" clang-format --dry-run -Werror 2>/tmp/qv_format.$$; then
    echo "check_sources: these files are not in the house format (run clang-format -i on them):" >&2
    grep -o '^[^:]*\.\(cpp\|h\)' /tmp/qv_format.$$ | sort -u >&2
    status=1
  fi
  rm -f /tmp/qv_format.$$
else
  echo "check_sources: clang-format is missing (scripts/setup.sh installs it)" >&2
  status=1
fi
exit $status
