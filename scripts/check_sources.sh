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
