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
exit $status
