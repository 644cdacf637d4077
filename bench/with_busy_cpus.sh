#!/usr/bin/env bash
# Runs a command on a set of processors that other work keeps busy: busy
# loops pinned to each processor of the set (one each, or KYR_BUSY_LOOPS
# each), and the command pinned to the whole set.  For the benchmarks'
# figures "on a busy machine", and to run the tests as a loaded machine
# runs them (KYR_BUSY_LOOPS=2 bench/with_busy_cpus.sh 0-7 ctest ...).
#   bench/with_busy_cpus.sh CPUS COMMAND [ARGS...]      (CPUS as for taskset, e.g. 4-7 or 0,2)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 CPUS COMMAND [ARGS...]" >&2; exit 2; }
cpus=$1
shift
per_cpu=${KYR_BUSY_LOOPS:-1}
[[ $per_cpu =~ ^[1-9][0-9]*$ ]] || { echo "$0: KYR_BUSY_LOOPS must be a positive whole number" >&2; exit 2; }
loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
IFS=, read -ra parts <<<"$cpus"
for part in "${parts[@]}"; do
  first=${part%-*}
  last=${part#*-}
  for cpu in $(seq "$first" "$last"); do
    for _ in $(seq "$per_cpu"); do
      taskset -c "$cpu" bash -c 'while :; do :; done' &
      loops+=($!)
    done
  done
done
taskset -c "$cpus" "$@"
