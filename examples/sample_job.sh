#!/bin/sh
# The sample job: says it started, waits until the file named by its first argument exists
# (at most two minutes; none or "-": no wait), then reports who ran it, its step id and where,
# and exits with the status given as second argument (default 0).
echo started
marker=${1:-}
n=0
while [ -n "$marker" ] && [ "$marker" != "-" ] && [ ! -e "$marker" ] && [ "$n" -lt 1200 ]; do
  sleep 0.1
  n=$((n + 1))
done
id -un
echo "QORVA_STEP_ID=$QORVA_STEP_ID"
pwd
exit "${2:-0}"
