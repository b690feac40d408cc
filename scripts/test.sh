#!/usr/bin/env bash
# The one test command: installs what is missing, then configures, builds and runs every test
# in the normal build, the ASan/UBSan build, and the TSan build, and builds (without running its
# tests, to keep the time down) a clang tree whose thread-safety analysis stops the build on a
# lock breach.
# Usage: scripts/test.sh            everything
#        QV_BUILDS="default clang" scripts/test.sh   a subset of: default asan tsan clang
#        QV_BENCH=0 scripts/test.sh            without the benchmarks' smoke run
#        QV_PRUNE=1 scripts/test.sh            remove each build tree once its tests passed
#                                              (the disk then holds one tree at a time)
# What each tree runs (ctest labels: unit, e2e, e2e_hosts, e2e_hosts_threads, gui): the default
# and the ASan/UBSan trees every test; the TSan tree every unit test, the one-machine end-to-end
# cases, the front end's cases and the multi-host cases whose threads are the point
# (e2e_hosts_threads). The front end's screenshots (each tree's gui-shots) are copied to
# build/artifacts/<tree>/ before a tree is pruned, for CI to keep.
# ccache, when installed, keeps its cache in build/ccache, so a second run rebuilds only what
# changed. Each phase's wall time is printed at the end, one line each, with the total.
# After the test builds, as root, the benchmarks run at their smoke sizes (bench/run-all --quick,
# a Release tree of their own, a few minutes): only the exit status and the form of the lines
# are checked, never a figure. Not as root they are skipped (their clusters' masters run as root
# only); QV_BENCH=0 skips them too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Phase times: "name seconds" lines, printed at the end (also when a phase fails).
times=()
started=$SECONDS
phase_start=$SECONDS
phase_end() { times+=("$1 $((SECONDS - phase_start))"); phase_start=$SECONDS; }
print_times() {
  local t
  for t in "${times[@]}"; do echo "=== time ${t% *}: ${t##* } s"; done
  echo "=== time total: $((SECONDS - started)) s"
}
trap print_times EXIT

export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}

bash scripts/setup.sh
# The end-to-end tests run jobs as real unprivileged users and need a working munged.
if [ "$(id -u)" -eq 0 ]; then bash scripts/e2e_setup.sh; else sudo bash scripts/e2e_setup.sh; fi
bash scripts/check_sources.sh
phase_end setup

jobs=$(nproc)
builds=${QV_BUILDS:-"default asan tsan clang"}
export TZ=UTC LC_ALL=C
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

# The sanitizers' own advice, -O1, with line tables only: their reports name file and line,
# and the trees build in less than half the time of -O2 -g (the large test files most of all).
# The clang tree is only compiled for its analysis, so it is built without optimisation.
sanflags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
checkflags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG")

for b in $builds; do
  dir="$root/build/$b"
  extra=()
  case $b in
    default) san="" ;;
    asan)    san="address"; extra=("${sanflags[@]}") ;;
    tsan)    san="thread"; extra=("${sanflags[@]}") ;;
    clang)   san=""; extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_THREAD_SAFETY=ON
                            "${checkflags[@]}") ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
  echo "=== build $b ($(df -h --output=avail "$root" | tail -1 | tr -d ' ') free)"
  cmake -S "$root" -B "$dir" -G Ninja -DQV_SANITIZE="$san" "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  phase_end "build $b"
  if [ "$b" = "clang" ]; then
    echo "=== test $b skipped: the clang build checks the locks at compile time only"
    if [ "${QV_PRUNE:-0}" = "1" ]; then rm -rf "$dir"; fi
    continue
  fi
  select=()
  [ "$b" = "tsan" ] && select=(-LE '^e2e_hosts$')
  echo "=== test $b${select:+ (${select[*]})}"
  shots() { if [ -d "$dir/gui-shots" ]; then mkdir -p "$root/build/artifacts/$b" && cp -r "$dir/gui-shots" "$root/build/artifacts/$b/"; fi; }
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${select[@]}" || { shots; exit 1; }
  shots
  phase_end "test $b"
  if [ "${QV_PRUNE:-0}" = "1" ]; then rm -rf "$dir"; fi
done

if [ "${QV_BENCH:-1}" = "0" ]; then
  echo "=== bench --quick skipped (QV_BENCH=0)"
elif [ "$(id -u)" -eq 0 ]; then
  echo "=== bench --quick"
  rc=0
  out=$(QV_BENCH_JOBS=${QV_BENCH_JOBS:-$jobs} bash bench/run-all --quick) || rc=$?
  printf '%s\n' "$out"
  phase_end bench
  if [ $rc -ne 0 ]; then
    echo "bench: run-all exited $rc (the FAILED lines above name the benchmarks)" >&2
    exit 1
  fi
  # The line form of bench/README; run-all checks it too, this keeps CI honest about it.
  bad=$(printf '%s\n' "$out" | grep -Evc '^BENCH [a-z][a-z0-9_]*( [a-z][a-z0-9_]*=[A-Za-z0-9_.+-]+)+$' || true)
  if [ -z "$out" ] || [ "$bad" -ne 0 ]; then
    echo "bench: $bad line(s) do not match the documented form" >&2
    exit 1
  fi
else
  echo "=== bench --quick skipped: the benchmarks' masters run as root only"
fi
