#!/usr/bin/env bash
# Source rules a compiler cannot check.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
# Every "now" goes through the injectable clock (qv_time / qv_timeofday): only the clock
# itself may read the system time.
hits=$(grep -rnE '(^|[^_[:alnum:]:.>])(time|gettimeofday)[[:space:]]*\(' \
         --include='*.cpp' --include='*.h' lib qvapi cm schedd startd starter master commands qorva_monitor 2>/dev/null \
       | grep -v '^qvapi/base/Clock\.' | grep -vE '//.*\b(time|gettimeofday)\(' || true)
if [ -n "$hits" ]; then
  echo "check_sources: read the time through qv_time()/qv_timeofday(), not directly:" >&2
  echo "$hits" >&2
  status=1
fi
exit $status
